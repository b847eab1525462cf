// Opens a generated review page from disk in the system chromium and checks
// what a reviewer relies on: every detection listed with its picture at full
// size and its axes, marks by keyboard that survive a reload, the focused
// card never hidden, filters and orders, the three clocks, the measures, the
// exported CSV and an imported one. review-server.test.mjs covers the page
// served by a review server.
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
import { launch, waitReady, same, rowState, focusBox, assertWhole } from './browser.mjs';

const fixtureDir = process.env.QV_REVIEW_FIXTURE;
const bigDir = process.env.QV_REVIEW_BIG;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fixtureDir) throw new Error('QV_REVIEW_FIXTURE is not set');
const fixture = JSON.parse(fs.readFileSync(path.join(fixtureDir, 'fixture.json'), 'utf8'));
const pageUrl = pathToFileURL(path.join(fixtureDir, 'index.html')).href;

let browser;
let profile;
before(async () => {
  ({ browser, profile } = await launch(puppeteer, chromium));
});
after(async () => {
  if (browser) await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
});

// A page with its errors and any request that leaves the disk recorded.
// A fresh page starts with no marks or settings kept from an earlier test.
async function open(url, { zone = 'UTC', width = 1280, height = 900, fresh = true } = {}) {
  const page = await browser.newPage();
  page.errors = [];
  page.remote = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  page.on('request', (r) => { if (!/^(file|blob|data):/.test(r.url())) page.remote.push(r.url()); });
  await page.emulateTimezone(zone);
  await page.setViewport({ width, height });
  await page.goto(url, { waitUntil: 'load' });
  await waitReady(page);
  if (fresh) {
    await page.evaluate(() => localStorage.clear());
    await page.reload({ waitUntil: 'load' });
    await waitReady(page);
  }
  return page;
}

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
  await waitReady(page);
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
  // Nights by UTC, then by each site's own clock: one site runs nine hours
  // behind, so some of its detections fall in the night before.
  for (const [zone, key] of [['utc', 'night'], ['site', 'site_night']]) {
    await page.select('#tz', zone);
    const nights = [...new Set(fixture.detections.map((d) => d[key] || '-'))].sort();
    same(await page.$$eval('#f-night option', (os) => os.slice(1).map((o) => o.value)), nights, `nights by ${zone}`);
    for (const night of nights) {
      await page.select('#f-night', night);
      rows = await rowState(page);
      const want = fixture.detections.map((d, i) => ((d[key] || '-') === night ? i : -1)).filter((i) => i >= 0);
      same(rows.map((r) => r.i), want, `night ${night} by ${zone}`);
    }
    await page.select('#f-night', '');
  }
  assert.notDeepEqual(fixture.detections.map((d) => d.night), fixture.detections.map((d) => d.site_night));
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
  // By time (untimed last), by recording then offset.
  const t = (i) => (fixture.detections[i].begin_time ? Date.parse(fixture.detections[i].begin_time) : Infinity);
  await page.select('#f-order', 'time');
  same((await rowState(page)).map((r) => r.i), [...all].sort((a, b) => (t(a) - t(b)) || a - b), 'by time');
  const byRec = [...all].sort((a, b) => {
    const x = fixture.detections[a], y = fixture.detections[b];
    return x.recording < y.recording ? -1 : x.recording > y.recording ? 1 : x.begin_s - y.begin_s;
  });
  await page.select('#f-order', 'recording');
  same((await rowState(page)).map((r) => r.i), byRec, 'by recording');
  assert.notDeepEqual(byRec, all);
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

test('pictures at full size with kHz and ms axes and the band outlined', async () => {
  const page = await open(pageUrl);
  const figs = await page.$$eval('.det', async (cards) => {
    const out = [];
    for (const card of cards) {
      const img = card.querySelector('.sgram img');
      img.scrollIntoView();
      const until = Date.now() + 10000;
      while (!(img.complete && img.naturalWidth > 0) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      const ir = img.getBoundingClientRect();
      const band = card.querySelector('.sgram rect.band-dark');
      const br = band.getBoundingClientRect();
      const labels = [...card.querySelectorAll('.sgram text')].map((t) => t.textContent);
      // Where the axis puts 4 kHz and 500 ms, against the picture.
      const at = (text) => [...card.querySelectorAll('.sgram text')].find((t) => t.textContent === text).getBoundingClientRect();
      const k4 = at('4'), ms500 = labels.includes('500') ? at('500') : null;
      out.push({ natural: [img.naturalWidth, img.naturalHeight], shown: [ir.width, ir.height], labels,
                 band: band.dataset.band, bandTop: br.top - ir.top, bandBottom: br.bottom - ir.top, bandLeft: br.left - ir.left,
                 k4: (k4.top + k4.bottom) / 2 - ir.top, ms500: ms500 && (ms500.left + ms500.right) / 2 - ir.left });
    }
    return out;
  });
  assert.equal(figs.length, fixture.detections.length);
  for (const f of figs) {
    same(f.shown, f.natural, 'picture shown pixel for pixel');
    assert.equal(f.natural[1], 257);
    for (const k of ['0', '2', '4', '6', '8', '10', 'kHz', 'ms']) assert.ok(f.labels.includes(k), `axis label ${k} in ${f.labels}`);
    // Rows: 257 bins, 0 Hz at the bottom row; bin b is row 256 - b, 43.07 Hz a bin.
    assert.equal(f.band, '4000-5500');
    assert.ok(Math.abs(f.bandTop - (256.5 - 5500 / 22050 * 512)) < 2, `band top at ${f.bandTop}`);
    assert.ok(Math.abs(f.bandBottom - (256.5 - 4000 / 22050 * 512)) < 2, `band bottom at ${f.bandBottom}`);
    assert.ok(Math.abs(f.k4 - (256.5 - 4000 / 22050 * 512)) < 2, `4 kHz label at ${f.k4}`);
    assert.ok(Math.abs(f.bandLeft - 6) < 2, 'band starts after the strip');
    // Columns: 6 strip columns, then one per 128 samples, each showing the
    // middle of its 512-sample frame.
    if (f.ms500 !== null) assert.ok(Math.abs(f.ms500 - (6 + (0.5 * 22050 - 256) / 128 + 0.5)) < 1.5, `500 ms at ${f.ms500}`);
  }
  assert.ok(figs.some((f) => f.ms500 !== null));
  same(page.errors, [], 'page errors');
  await page.close();
});

test('grid: several cards a row when wide, one when narrow; the focused card never under the header', async () => {
  for (const [width, height] of [[1280, 800], [480, 900]]) {
    const page = await open(pageUrl, { width, height });
    const tops = await page.$$eval('.det', (rs) => rs.map((r) => Math.round(r.getBoundingClientRect().top)));
    const perRow = tops.filter((t) => t === tops[0]).length;
    if (width > 1000) assert.ok(perRow >= 3, `${perRow} cards in the first row at ${width} px`);
    else assert.equal(perRow, 1, `one card a row at ${width} px`);
    const n = fixture.detections.length;
    // Down to the bottom and back to the top, in list order, each step whole.
    for (let k = 1; k < n; k++) {
      await page.keyboard.press(k % 2 ? 'j' : 'ArrowRight');
      const box = await focusBox(page);
      assert.equal(box.i, k);
      assertWhole(box, `${width} px, down to ${k}`);
    }
    assert.ok((await focusBox(page)).scrollY > 0, 'the page scrolled');
    for (let k = n - 2; k >= 0; k--) {
      await page.keyboard.press(k % 2 ? 'k' : 'ArrowUp');
      const box = await focusBox(page);
      assert.equal(box.i, k);
      assertWhole(box, `${width} px, up to ${k}`);
    }
    await page.keyboard.press('End');
    assertWhole(await focusBox(page), `${width} px, End`);
    await page.keyboard.press('Home');
    assertWhole(await focusBox(page), `${width} px, Home`);
    same(page.errors, [], 'page errors');
    await page.close();
  }
});

test('times at the site, in UTC and in the viewer\'s zone, any one first', async () => {
  const page = await open(pageUrl, { zone: 'Asia/Tokyo' });
  const d = fixture.detections.findIndex((x) => x.zone === 'Europe/Berlin');
  const text = () => page.$eval(`.det[data-i="${d}"]`, (r) => [r.querySelector('.when').textContent,
    (r.querySelector('.when2') || { textContent: '' }).textContent, r.querySelector('.when').title]);
  const local = fixture.detections[d].begin_local;  // e.g. 2026-06-01T22:10:00.250+02:00
  const siteClock = local.slice(0, 10) + ' ' + local.slice(11, 19);
  const utc = new Date(Date.parse(fixture.detections[d].begin_time));
  const utcClock = utc.toISOString().slice(0, 10) + ' ' + utc.toISOString().slice(11, 19);
  const tokyo = new Date(utc.getTime() + 9 * 3600e3);
  const tokyoClock = tokyo.toISOString().slice(0, 10) + ' ' + tokyo.toISOString().slice(11, 19);
  const want = { site: `${siteClock} +02:00 (Europe/Berlin) at the site`, utc: `${utcClock} UTC`, viewer: `${tokyoClock} Asia/Tokyo` };
  for (const zone of ['site', 'utc', 'viewer']) {
    await page.select('#tz', zone);
    const [first, second, title] = await text();
    assert.equal(first, want[zone]);
    for (const other of Object.keys(want).filter((z) => z !== zone)) {
      assert.ok(second.includes(want[other]) && title.includes(want[other]), `${zone} first: ${other} in "${second}"`);
    }
  }
  // A detection without any time says so.
  const untimed = fixture.detections.findIndex((x) => !x.begin_time);
  assert.equal(await page.$eval(`.det[data-i="${untimed}"] .when`, (e) => e.textContent), 'no absolute time');
  same(page.errors, [], 'page errors');
  await page.close();
});

test('measures: share marked call per site with its Wilson interval, live; evaluation curve and table', async () => {
  const page = await open(pageUrl);
  const site = async (name) => page.$$eval('#measures tbody tr', (trs, name) => {
    const tr = trs.find((t) => t.firstChild.textContent === name);
    return tr ? [...tr.children].map((c) => c.textContent) : null;
  }, name);
  const ridge = fixture.detections[0].site;
  same(await site(ridge), [ridge, '0', '0', '0', '4', '\u2014', '\u2014'], 'nothing reviewed');
  // 3 call, 1 not a call at the first site: 75.0 %, interval 30.1 % - 95.4 %.
  for (const k of ['c', 'c', 'u', 'n']) await page.keyboard.press(k);
  await page.keyboard.press('Home');
  await page.keyboard.press('c');
  same(await site(ridge), [ridge, '2', '1', '1', '0', '66.7 %', '20.8 % \u2013 93.9 %'], 'after marks');
  await page.keyboard.press('Home');
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  await page.keyboard.press('c');
  same(await site(ridge), [ridge, '3', '1', '0', '0', '75.0 %', '30.1 % \u2013 95.4 %'], 'after more marks');
  same((await site('all sites')).slice(1), ['3', '1', '0', String(fixture.detections.length - 4), '75.0 %', '30.1 % \u2013 95.4 %'], 'all sites');

  // Evaluation: the overall rows with a threshold as a curve, the others as a table.
  assert.equal(await page.$$eval('#pr-curve circle', (c) => c.length), 10);
  const table = await page.$$eval('#evaluation tbody tr', (trs) => trs.map((t) => [...t.children].map((c) => c.textContent)));
  same(table.map((r) => r.slice(0, 2)), [['overall', ''], ['site', 'north'], ['site', ridge]], 'evaluation rows');
  same(table[2].slice(5), ['\u2014', '0.000', '\u2014'], 'undefined precision and F1');
  assert.equal(fixture.evaluation, 13);
  same(page.errors, [], 'page errors');
  await page.close();
});

test('import of a review.csv and of the page\'s own export: last line wins, empty takes back, bad lines counted', async () => {
  const page = await open(pageUrl);
  const c = (i) => fixture.detections[i].clip;
  const q = (s) => '"' + s.replace(/"/g, '""') + '"';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-import-'));
  const file = path.join(dir, 'review.csv');
  fs.writeFileSync(file, '\ufeffclip,mark,reviewer,time\r\n' +
    `${q(c(0))},call,alice,2026-06-02T08:00:00.000Z\n` +
    `${q(c(1))},not_call,alice,2026-06-02T08:00:01.000Z\n` +
    `${q(c(0))},unsure,bob,2026-06-02T08:00:02.000Z\n` +
    `${q(c(2))},call,bob,2026-06-02T08:00:03.000Z\n` +
    `${q(c(2))},,bob,2026-06-02T08:00:04.000Z\n` +
    `clips/elsewhere.wav,call,bob,2026-06-02T08:00:05.000Z\n` +
    `${q(c(3))},maybe,bob,2026-06-02T08:00:06.000Z\n` +
    `${q(c(3))},call,bob,2026-06-02T08:0\n` +
    `${q(c(4))},call,bob\n` +
    `${q(c(5))},call,bob,2026-06-02T08:00:07.000Z`);
  const input = await page.$('#import');
  await input.uploadFile(file);
  await page.waitForFunction(() => /review\.csv: read/.test(document.getElementById('status-text').textContent));
  const status = await page.$eval('#status-text', (e) => e.textContent);
  let marks = (await rowState(page)).sort((a, b) => a.i - b.i).map((r) => r.mark);
  same(marks.slice(0, 6), ['unsure', 'not_call', '', '', '', ''], 'imported marks');
  assert.match(status, /read the marks of 3 detections; 1 clip is not on this page; 4 lines passed over/);
  // Kept as if marked here: they survive a reload.
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  marks = (await rowState(page)).sort((a, b) => a.i - b.i).map((r) => r.mark);
  same(marks.slice(0, 3), ['unsure', 'not_call', ''], 'after reload');

  // The page's export, one mark changed, read back into a fresh browser profile's page.
  const exported = (await page.evaluate(() => window.qvReview.exportCsv())).replace(/,unsure\n/, ',call\n');
  fs.writeFileSync(file, exported);
  await page.evaluate(() => localStorage.clear());
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  assert.equal((await rowState(page)).filter((r) => r.mark).length, 0);
  await (await page.$('#import')).uploadFile(file);
  await page.waitForFunction(() => /review\.csv: read/.test(document.getElementById('status-text').textContent));
  marks = (await rowState(page)).sort((a, b) => a.i - b.i).map((r) => r.mark);
  same(marks.slice(0, 3), ['call', 'not_call', ''], 'from the export');
  assert.equal(await page.evaluate(() => window.qvReview.exportCsv()), exported);
  // A file that is no review file changes nothing and says so.
  fs.writeFileSync(file, 'a,b\n1,2\n');
  await (await page.$('#import')).uploadFile(file);
  await page.waitForFunction(() => /not a review file/.test(document.getElementById('status-text').textContent));
  same((await rowState(page)).sort((a, b) => a.i - b.i).map((r) => r.mark).slice(0, 3), ['call', 'not_call', ''], 'kept');
  fs.rmSync(dir, { recursive: true, force: true });
  same(page.errors, [], 'page errors');
  same(page.remote, [], 'requests off disk');
  await page.close();
});

test('half speed drops the pitch, loop repeats; both stay on for the next clip', async () => {
  const page = await open(pageUrl);
  await page.keyboard.press('s');
  await page.keyboard.press('l');
  await page.keyboard.press('j');
  await page.keyboard.press(' ');
  const state = await page.waitForFunction(() => {
    const p = document.getElementById('player');
    return !p.paused && p.currentTime > 0 && p.closest('.det.focus') &&
      { rate: p.playbackRate, pitch: p.preservesPitch, loop: p.loop, i: p.closest('.det').dataset.i };
  }, { timeout: 10000 }).then((h) => h.jsonValue());
  same(state, { rate: 0.5, pitch: false, loop: true, i: '1' }, 'player');
  assert.equal(await page.$eval('#speed', (e) => e.value), '0.5');
  await page.keyboard.press('s');
  assert.equal(await page.$eval('#player', (p) => p.playbackRate), 1);
  same(page.errors, [], 'page errors');
  await page.close();
});

test('large scan: every detection listed page by page, load time reported', { skip: !bigDir && 'QV_REVIEW_BIG not set' }, async (t) => {
  const big = JSON.parse(fs.readFileSync(path.join(bigDir, 'fixture.json'), 'utf8'));
  const url = pathToFileURL(path.join(bigDir, 'index.html')).href;
  const figures = [];
  for (let run = 0; run < 3; run++) {
    const t0 = Date.now();
    const page = await open(url, { fresh: false });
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
