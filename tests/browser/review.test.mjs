// Opens a generated review page from disk in the system chromium and checks
// what a reviewer relies on: every detection listed with its picture, marks
// by keyboard that survive a reload, filters, and the exported CSV.
//
// QV_REVIEW_FIXTURE: a scan output directory with fixture.json (written by
// the review_fixture tool). QV_REVIEW_BIG: optionally, a large one whose
// load time is reported.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const fixtureDir = process.env.QV_REVIEW_FIXTURE;
const bigDir = process.env.QV_REVIEW_BIG;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fixtureDir) throw new Error('QV_REVIEW_FIXTURE is not set');
const fixture = JSON.parse(fs.readFileSync(path.join(fixtureDir, 'fixture.json'), 'utf8'));
const pageUrl = pathToFileURL(path.join(fixtureDir, 'index.html')).href;

let browser;
let profile;
before(async () => {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
});
after(async () => {
  if (browser) await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
});

// A page with its errors and any request that leaves the disk recorded.
async function open(url) {
  const page = await browser.newPage();
  page.errors = [];
  page.remote = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  page.on('request', (r) => { if (!/^(file|blob|data):/.test(r.url())) page.remote.push(r.url()); });
  await page.emulateTimezone('UTC');
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.qvReview && window.qvReview.readyAt >= 0);
  return page;
}

// deepEqual that says what was compared and what came.
function same(actual, expected, what) {
  assert.deepEqual(actual, expected, `${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
}

const rowState = (page) => page.$$eval('.det', (rs) => rs.map((r) => ({
  i: Number(r.dataset.i), mark: r.dataset.mark || '', focus: r.classList.contains('focus'),
  rec: r.querySelector('.rec').textContent, clip: r.querySelector('.clip').textContent,
})));

test('lists every detection with its picture decoded, names shown as text', async () => {
  const page = await open(pageUrl);
  const rows = await rowState(page);
  assert.equal(rows.length, fixture.detections.length);
  same(rows.map((r) => [r.rec, r.clip]), fixture.detections.map((d) => [d.recording, d.clip]), 'rows');
  // Each picture, brought into view (they load lazily), decodes.
  const widths = await page.$$eval('.det img', async (imgs) => {
    const out = [];
    for (const img of imgs) {
      img.scrollIntoView();
      const until = Date.now() + 10000;
      while (!(img.complete && img.naturalWidth > 0) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      out.push(img.naturalWidth);
    }
    return out;
  });
  assert.equal(widths.length, fixture.detections.length);
  for (const w of widths) assert.ok(w > 0, `picture not decoded: ${widths}`);
  // A name made of markup stays text: no element came from it.
  assert.equal(await page.$$eval('b', (bs) => bs.length), 0);
  const svgs = await page.$$eval('#hours svg, #levels svg', (s) => s.length);
  assert.equal(svgs, 2);
  same(page.errors, [], 'page errors');
  same(page.remote, [], 'requests off disk');
  await page.close();
});

test('keyboard marks, moves on, plays, survives a reload, filters and exports', async () => {
  const page = await open(pageUrl);
  const n = fixture.detections.length;
  let rows = await rowState(page);
  assert.ok(rows[0].focus, 'first detection focused at start');

  for (const key of ['c', 'n', 'u', '2']) await page.keyboard.press(key);
  rows = await rowState(page);
  same(rows.slice(0, 5).map((r) => r.mark), ['call', 'not_call', 'unsure', 'not_call', ''], 'marks by key');
  assert.ok(rows[4].focus, 'focus moved past the marked ones');
  // Back up one and clear; then j moves down without marking.
  await page.keyboard.press('k');
  await page.keyboard.press('0');
  await page.keyboard.press('j');
  await page.keyboard.press('ArrowDown');
  rows = await rowState(page);
  assert.equal(rows[3].mark, '');
  assert.ok(rows[5].focus);

  // Space plays the focused clip through the one player, moved into its row.
  await page.keyboard.press(' ');
  const playing = await page.waitForFunction(() => {
    const p = document.getElementById('player');
    return p.closest('.det.focus') && !p.paused && p.currentTime > 0 && p.src;
  }, { timeout: 10000 }).then((h) => h.jsonValue());
  assert.ok(decodeURIComponent(playing).endsWith(fixture.detections[5].clip));
  await page.keyboard.press(' ');
  assert.ok(await page.$eval('#player', (p) => p.paused));

  // Marks come back after a reload.
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.qvReview && window.qvReview.readyAt >= 0);
  rows = await rowState(page);
  same(rows.slice(0, 5).map((r) => r.mark), ['call', 'not_call', 'unsure', '', ''], 'marks after reload');

  // Filters: by recording, by night, by mark; marking in "unmarked" view
  // drops the row from view and focuses the next.
  const recs = [...new Set(fixture.detections.map((d) => d.recording))];
  for (const rec of recs) {
    const value = await page.$$eval('#f-rec option', (os, name) => os.find((o) => o.textContent === name).value, rec);
    await page.select('#f-rec', value);
    rows = await rowState(page);
    same(rows.map((r) => r.rec), fixture.detections.filter((d) => d.recording === rec).map((d) => d.recording), `recording ${rec}`);
  }
  await page.select('#f-rec', '');
  const nights = [...new Set(fixture.detections.map((d) => d.night || '-'))];
  assert.ok(nights.length >= 3);
  for (const night of nights) {
    await page.select('#f-night', night);
    rows = await rowState(page);
    const want = fixture.detections.map((d, i) => ((d.night || '-') === night ? i : -1)).filter((i) => i >= 0);
    same(rows.map((r) => r.i), want, `night ${night}`);
  }
  await page.select('#f-night', '');
  await page.select('#f-mark', 'none');
  rows = await rowState(page);
  assert.equal(rows.length, n - 3);
  const focused = rows.find((r) => r.focus).i;
  await page.keyboard.press('u');
  rows = await rowState(page);
  assert.equal(rows.length, n - 4);
  assert.ok(!rows.some((r) => r.i === focused));
  assert.ok(rows.find((r) => r.focus).i > focused);
  await page.select('#f-mark', '');
  assert.equal((await rowState(page))[focused].mark, 'unsure');

  // Highest score first (unscored last); a minimum score leaves out the
  // lower ones and keeps the unscored.
  const score = (i) => (fixture.detections[i].score === null ? -1 : fixture.detections[i].score);
  const all = fixture.detections.map((d, i) => i);
  await page.select('#f-order', 'score');
  same((await rowState(page)).map((r) => r.i), [...all].sort((a, b) => score(b) - score(a) || a - b), 'by score');
  await page.select('#f-order', '');
  const setMin = (v) => page.$eval('#f-score', (e, v) => { e.value = v; e.dispatchEvent(new Event('change')); }, v);
  await setMin('0.5');
  same((await rowState(page)).map((r) => r.i),
    all.filter((i) => fixture.detections[i].score === null || fixture.detections[i].score >= 0.5), 'score at least 0.5');
  await setMin('');
  assert.equal((await rowState(page)).length, n);

  // Export: the rows of detections.csv as they were, plus the marks.
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-download-'));
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.click('#export');
  const file = path.join(downloads, 'review.csv');
  for (let t = 0; t < 200 && !fs.existsSync(file); t++) await new Promise((r) => setTimeout(r, 50));
  const csv = fs.readFileSync(file, 'utf8');
  fs.rmSync(downloads, { recursive: true, force: true });
  const marks = (await rowState(page)).map((r) => r.mark);
  assert.equal(marks.filter((m) => m).length, 4);
  const want = [fixture.header + ',review', ...fixture.detections.map((d, i) => d.row + ',' + marks[i])].join('\n') + '\n';
  assert.equal(csv, want);
  same(page.errors, [], 'page errors');
  same(page.remote, [], 'requests off disk');
  await page.close();
});

test('large scan: every detection listed page by page, load time reported', { skip: !bigDir && 'QV_REVIEW_BIG not set' }, async (t) => {
  const big = JSON.parse(fs.readFileSync(path.join(bigDir, 'fixture.json'), 'utf8'));
  const url = pathToFileURL(path.join(bigDir, 'index.html')).href;
  const figures = [];
  for (let run = 0; run < 3; run++) {
    const t0 = Date.now();
    const page = await open(url);
    const wall = Date.now() - t0;
    const m = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return { ready: window.qvReview.readyAt, load: nav.loadEventEnd };
    });
    // Main-thread work in the renderer, less bent by a busy machine than wall time.
    const pm = await page.metrics();
    figures.push({ wall, ...m, task: pm.TaskDuration * 1000 });
    if (run === 0) {
      // Page through everything: each detection once, in order, pictures on.
      const seen = await page.evaluate((n) => {
        const out = [];
        const next = document.querySelector('#pager-top .next');
        for (let turns = 0; turns <= n; turns++) {
          for (const r of document.querySelectorAll('.det')) out.push(Number(r.dataset.i));
          if (next.disabled) break;
          next.click();
        }
        return out;
      }, big.detections.length);
      assert.ok(seen.length === big.detections.length && seen.every((v, i) => v === i), 'pages list each detection once, in order');
      await page.keyboard.press('Home');
      await page.waitForFunction(() => { const i = document.querySelector('.det.focus img'); return i && i.naturalWidth > 0; });
      // The last detection is one key away and can be marked.
      await page.keyboard.press('End');
      await page.keyboard.press('c');
      assert.equal(await page.$eval('.det.focus', (r) => [r.dataset.i, r.dataset.mark].join()), `${big.detections.length - 1},call`);
      same(page.errors, [], 'page errors');
    }
    await page.close();
  }
  const line = figures.map((f) => `wall ${f.wall} ms, script done ${f.ready.toFixed(0)} ms, load event ${f.load.toFixed(0)} ms, main-thread work ${f.task.toFixed(0)} ms`).join('; ');
  const msg = `review page with ${big.detections.length} detections: ${line}`;
  t.diagnostic(msg);
  console.log(msg);
});
