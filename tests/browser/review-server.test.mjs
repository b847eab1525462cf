// The review page served by a review server (a stand-in here,
// stand-in-server.mjs): marks read from and posted to it, a refused mark
// shown as not saved until sent again, another tab's marks seen by polling,
// and the context of a detection drawn and played. Without the server's
// API the page falls back to keeping marks in the browser.
//
// QV_REVIEW_FIXTURE: a scan output directory made by review_fixture.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { launch, waitReady, same, rowState } from './browser.mjs';
import { startStandIn } from './stand-in-server.mjs';

const fixtureDir = process.env.QV_REVIEW_FIXTURE;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fixtureDir) throw new Error('QV_REVIEW_FIXTURE is not set');
const fixture = JSON.parse(fs.readFileSync(path.join(fixtureDir, 'fixture.json'), 'utf8'));
const clip = (i) => fixture.detections[i].clip;

let browser, profile, server, plain;
before(async () => {
  ({ browser, profile } = await launch(puppeteer, chromium));
  server = await startStandIn(fixtureDir, fixture.detections);
  plain = await startStandIn(fixtureDir, fixture.detections, { api: false });
});
after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
  if (plain) await plain.close();
  fs.rmSync(profile, { recursive: true, force: true });
});
beforeEach(() => {
  server.state.lines.length = 0;
  server.state.posts.length = 0;
  server.state.fail = '';
  server.state.noContext.clear();
});

async function open(url) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // A refused mark is the page's business to show, not an error.
  page.on('console', (m) => { if (m.type() === 'error' && !/status of (500|404)/.test(m.text())) page.errors.push(m.text()); });
  await page.emulateTimezone('UTC');
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(url, { waitUntil: 'load' });
  await waitReady(page);
  return page;
}
const markOf = (page, i) => page.$eval(`.det[data-i="${i}"]`, (r) => [r.dataset.mark || '', r.classList.contains('unsaved')]);
const saved = (i, mark) => server.state.lines.some((l) => l.clip === clip(i) && l.mark === mark);
async function until(what, cond, ms = 8000) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('served: marks come from the server and go to it, none kept in the browser', async () => {
  const n = fixture.detections.length;
  server.state.lines.push({ clip: clip(n - 1), mark: 'unsure', reviewer: 'bob', time: '2026-06-02T08:00:00.000Z' },
                          { clip: clip(n - 2), mark: 'call', reviewer: 'bob', time: '2026-06-02T08:00:01.000Z' },
                          { clip: clip(n - 2), mark: '', reviewer: 'bob', time: '2026-06-02T08:00:02.000Z' },
                          { clip: 'clips/not/on/this/page.wav', mark: 'call', reviewer: 'bob', time: '2026-06-02T08:00:03.000Z' });
  const page = await open(server.url);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), 'server');
  same(await markOf(page, n - 1), ['unsure', false], 'mark from the server');
  same(await markOf(page, n - 2), ['', false], 'mark taken back on the server');
  assert.equal(await page.$eval('#import-label', (e) => e.hidden), true);
  assert.equal(await page.$$eval('.det button.ctx', (b) => b.length), n);
  assert.match(await page.$eval('#where-marks', (e) => e.textContent), /saved on the review server as alice/);

  await page.keyboard.press('c');
  await page.keyboard.press('n');
  // Marks of one clip not yet sent are sent as the last one alone: wait
  // for the first before taking it back, so that both reach the server.
  await until('marks saved', () => saved(0, 'call') && saved(1, 'not_call'));
  await page.keyboard.press('k');
  await page.keyboard.press('0');
  await until('mark taken back', () => saved(1, ''));
  same(server.state.posts.map((p) => [p.type, p.clip, p.mark]), [
    ['application/x-www-form-urlencoded', clip(0), 'call'], ['application/x-www-form-urlencoded', clip(1), 'not_call'],
    ['application/x-www-form-urlencoded', clip(1), '']], 'posts');
  await page.waitForFunction(() => !document.querySelector('.det.unsaved'));
  same(await markOf(page, 0), ['call', false], 'saved mark');
  const kept = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.includes(':mark:')));
  same(kept, [], 'marks in local storage');
  // After a reload the marks come back from the server.
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  same((await rowState(page)).slice(0, 2).map((r) => r.mark), ['call', ''], 'after reload');
  same(page.errors, [], 'page errors');
  await page.close();
});

test('a mark the server refuses stays shown as not saved and is sent again', async () => {
  const page = await open(server.url);
  server.state.fail = 'disk full';
  await page.keyboard.press('n');
  await page.waitForFunction(() => document.getElementById('status').className === 'unsaved');
  assert.match(await page.$eval('#status-text', (e) => e.textContent), /1 mark is NOT saved: disk full/);
  assert.equal(await page.$eval('#retry', (b) => b.hidden), false);
  same(await markOf(page, 0), ['not_call', true], 'refused mark');
  assert.match(await page.$eval('.det[data-i="0"] .mark', (e) => getComputedStyle(e, '::after').content), /not saved/);
  // A later poll does not undo what the reviewer meant.
  await new Promise((r) => setTimeout(r, 2500));
  same(await markOf(page, 0), ['not_call', true], 'after a poll');
  // Retry button.
  server.state.fail = '';
  await page.click('#retry');
  await until('retried mark saved', () => saved(0, 'not_call'));
  await page.waitForFunction(() => !document.querySelector('.det.unsaved') && document.getElementById('status').className === 'quiet');
  // The next mark sends the ones still waiting, oldest first.
  server.state.fail = 'disk full';
  await page.keyboard.press('c');
  await page.waitForFunction(() => document.querySelectorAll('.det.unsaved').length === 1);
  server.state.fail = '';
  await page.keyboard.press('u');
  await until('both saved', () => saved(1, 'call') && saved(2, 'unsure'));
  assert.ok(server.state.lines.findIndex((l) => l.clip === clip(1)) < server.state.lines.findIndex((l) => l.clip === clip(2)));
  await page.waitForFunction(() => !document.querySelector('.det.unsaved'));
  same(page.errors, [], 'page errors');
  await page.close();
});

test('a second tab sees marks made in the first, and another reviewer\'s, by polling', async () => {
  const first = await open(server.url);
  const second = await open(server.url);
  await first.bringToFront();
  await first.keyboard.press('j');
  await first.keyboard.press('c');
  await until('mark saved', () => saved(1, 'call'));
  server.state.lines.push({ clip: clip(3), mark: 'not_call', reviewer: 'bob', time: new Date().toISOString() });
  await second.bringToFront();
  await second.waitForFunction(() => {
    const m = (i) => (document.querySelector(`.det[data-i="${i}"]`) || {}).dataset;
    return m(1).mark === 'call' && m(3).mark === 'not_call';
  }, { timeout: 8000 });
  // A hidden tab does not poll; shown again, it catches up.
  await first.bringToFront();
  await first.waitForFunction(() => document.querySelector('.det[data-i="3"]').dataset.mark === 'not_call', { timeout: 8000 });
  same([...first.errors, ...second.errors], [], 'page errors');
  await first.close();
  await second.close();
});

test('context: fetched for the focused detection, drawn with the call\'s span, played at half speed', async () => {
  const page = await open(server.url);
  await page.keyboard.press('j');
  await page.keyboard.press('s');
  await page.keyboard.press('x');
  await page.waitForFunction(() => {
    const img = document.querySelector('.context .sgram img');
    return img && img.complete && img.naturalWidth > 0;
  });
  const c = await page.evaluate(() => {
    const box = document.querySelector('.context');
    const card = document.querySelector('.det.focus');
    const img = box.querySelector('img');
    return { after: box.previousElementSibling === card, i: box.dataset.i, picture: img.getAttribute('src'),
             shown: [img.getBoundingClientRect().width, img.naturalWidth],
             spans: [...box.querySelectorAll('line.span-dark')].map((l) => Number(l.getAttribute('x1')) - 36),
             band: !!box.querySelector('rect.band-dark'), labels: [...box.querySelectorAll('text')].map((t) => t.textContent),
             audio: box.querySelector('audio').getAttribute('src') };
  });
  assert.ok(c.after, 'the context follows its card');
  assert.equal(c.i, '1');
  assert.equal(c.picture, 'api/context.png?clip=' + encodeURIComponent(clip(1)));
  assert.equal(c.audio, 'api/context.wav?clip=' + encodeURIComponent(clip(1)));
  assert.equal(c.shown[0], c.shown[1]);
  assert.ok(c.band);
  // The call from 0.2 s to 0.5 s into the context: columns 6 + (t * 22050 - 256) / 128.
  same(c.spans.map((x) => Math.round(x - 0.5)), [0.2, 0.5].map((t) => Math.round(6 + (t * 22050 - 256) / 128)), 'call span');
  for (const k of ['0 s', 's from the call', 'kHz', '10']) assert.ok(c.labels.includes(k), `label ${k} in ${c.labels}`);
  const audio = await page.waitForFunction(() => {
    const a = document.querySelector('.context audio');
    return a && !a.paused && a.currentTime > 0 && { rate: a.playbackRate, pitch: a.preservesPitch };
  }, { timeout: 10000 }).then((h) => h.jsonValue());
  same(audio, { rate: 0.5, pitch: false }, 'context playback');
  // Space now plays and pauses the context; moving on closes it.
  await page.keyboard.press(' ');
  assert.ok(await page.$eval('.context audio', (a) => a.paused));
  await page.keyboard.press('j');
  assert.equal(await page.$$eval('.context', (b) => b.length), 0);
  // A refused context says why.
  server.state.noContext.add(clip(2));
  await page.keyboard.press('x');
  await page.waitForFunction(() => document.querySelector('.context .error'));
  assert.match(await page.$eval('.context .error', (e) => e.textContent), /no context for this clip/);
  same(page.errors, [], 'page errors');
  await page.close();
});

test('served without the review API: marks stay in the browser, no context', async () => {
  const page = await open(plain.url);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), 'static');
  assert.equal(await page.$$eval('.det button.ctx', (b) => b.length), 0);
  assert.equal(await page.$eval('#import-label', (e) => e.hidden), false);
  await page.keyboard.press('c');
  await page.reload({ waitUntil: 'load' });
  await waitReady(page);
  assert.equal((await rowState(page))[0].mark, 'call');
  same(page.errors, [], 'page errors');
  await page.close();
});
