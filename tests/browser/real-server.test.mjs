// Drives the real review server (quelvarn5-scan --review) from the system
// chromium: marks reach review.csv, survive a restart and a kill -9 in the
// middle of writing, show in a second tab, and make the verified table;
// requests from elsewhere and paths out of the folder are refused.
//
// QV_SCAN_BIN: the quelvarn5-scan program. QV_SCAN_DIR: the output folder of
// a scan of a few calls (made by browser-test.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const scanBin = process.env.QV_SCAN_BIN;
const scanDir = process.env.QV_SCAN_DIR;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
if (!scanBin || !scanDir) throw new Error('QV_SCAN_BIN and QV_SCAN_DIR must be set');
const reviewCsv = path.join(scanDir, 'review.csv');

let browser;
let profile;
let server = null;
let port = 0;

// Starts the server (on the same port after the first time) and waits for
// the address it prints.
function startServer() {
  const args = ['--review', scanDir, '--reviewer', 'tester'];
  if (port) args.push('--port', String(port));
  const child = spawn(scanBin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderrText = '';
  child.stderr.on('data', (b) => { child.stderrText += b; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('server did not start: ' + child.stderrText)), 15000);
    child.stdout.on('data', (b) => {
      out += b;
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) {
        clearTimeout(timer);
        port = Number(m[1]);
        server = child;
        resolve(child);
      }
    });
    child.on('exit', () => reject(new Error('server ended at start: ' + child.stderrText)));
  });
}
async function stopServer(signal = 'SIGINT') {
  if (!server) return null;
  const s = server;
  server = null;
  s.kill(signal);
  return s.exited;
}
const base = () => `http://127.0.0.1:${port}/`;

// The lines of review.csv after its header.
function reviewLines() {
  if (!fs.existsSync(reviewCsv)) return [];
  const text = fs.readFileSync(reviewCsv, 'utf8');
  const lines = text.split('\n');
  assert.equal(lines[0], 'clip,mark,reviewer,time,recording,sample,file');
  assert.equal(lines[lines.length - 1], '', 'review.csv ends with a whole line');
  return lines.slice(1, -1).map((l) => {
    const f = l.split(',');
    assert.equal(f.length, 7, `a whole line: ${l}`);
    assert.match(f[5], /^-?\d+$/, 'the detection\'s first sample');
    assert.match(f[1], /^(call|not_call|unsure|)$/);
    assert.match(f[3], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    return { clip: f[0], mark: f[1], reviewer: f[2] };
  });
}
function lastMarks(lines) {
  const m = new Map();
  for (const l of lines) { if (l.mark) m.set(l.clip, l.mark); else m.delete(l.clip); }
  return m;
}
async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function open(url) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.qvReview && window.qvReview.readyAt >= 0);
  await page.waitForFunction(() => window.qvReview.mode === 'server', { timeout: 10000 });
  return page;
}
const shownMarks = (page) => page.$$eval('.det', (rs) => rs.map((r) => ({
  clip: r.querySelector('.clip').textContent, mark: r.dataset.mark || '' })));

// A raw request, so that nothing normalises the path or the headers.
function raw(method, pathText, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathText, headers,
                               setHost: !('Host' in headers) }, (res) => {
      let data = '';
      res.on('data', (b) => { data += b; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
const own = () => ({ Host: `127.0.0.1:${port}`, Origin: `http://127.0.0.1:${port}`,
                     'Content-Type': 'application/x-www-form-urlencoded' });

before(async () => {
  fs.rmSync(reviewCsv, { force: true });
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
  browser = await puppeteer.launch({
    executablePath: chromium, headless: true, userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  await startServer();
});
after(async () => {
  await stopServer();
  if (browser) await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
});

test('marks reach review.csv at once, show in a second tab and survive a restart', async () => {
  const page = await open(base());
  const rows = await shownMarks(page);
  assert.ok(rows.length >= 6, `enough detections: ${rows.length}`);
  await page.keyboard.press('c');
  await page.keyboard.press('n');
  await page.keyboard.press('c');
  const lines = await until('three marks in review.csv', () => { const l = reviewLines(); return l.length === 3 && l; });
  assert.deepEqual(lines.map((l) => [l.clip, l.mark, l.reviewer]),
    [[rows[0].clip, 'call', 'tester'], [rows[1].clip, 'not_call', 'tester'], [rows[2].clip, 'call', 'tester']]);

  // A second tab shows them, and a mark made there reaches the first.
  const second = await open(base());
  assert.deepEqual((await shownMarks(second)).slice(0, 3).map((r) => r.mark), ['call', 'not_call', 'call']);
  await second.click('.det:nth-child(4) .clip');
  await second.keyboard.press('u');
  // A tab polls while it is shown.
  await page.bringToFront();
  await until('the first tab to see the second tab\'s mark',
    async () => (await shownMarks(page))[3].mark === 'unsure');
  await second.close();

  // A restart (Ctrl-C) and a reload: the same marks.
  const ended = await stopServer('SIGINT');
  assert.equal(ended.code, 0);
  await startServer();
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.qvReview && window.qvReview.mode === 'server');
  await until('marks after the restart', async () => {
    const m = (await shownMarks(page)).slice(0, 4).map((r) => r.mark);
    return JSON.stringify(m) === JSON.stringify(['call', 'not_call', 'call', 'unsure']);
  });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a kill -9 while marks are written leaves only whole lines, and all of them count', async () => {
  const clips = (await (await fetch(base() + 'detections.csv')).text()).split('\r\n').slice(1, -1)
    .map((l) => l.split(',')[1]);
  const before = reviewLines().length;
  const marks = ['call', 'not_call', 'unsure', ''];
  // Marks from four connections at once, one after another on each; the
  // server is killed while they are being written.
  let acknowledged = 0;
  let stop = false;
  const senders = [0, 1, 2, 3].map(async (k) => {
    for (let i = k; !stop && i < 4000; i += 4) {
      const body = 'clip=' + encodeURIComponent(clips[i % clips.length]) + '&mark=' + marks[i % 4];
      const r = await raw('POST', '/api/mark', own(), body).catch(() => ({ status: 0 }));
      if (r.status === 200) acknowledged++;
      if (r.status === 0) break;
    }
  });
  const count = () => fs.readFileSync(reviewCsv, 'utf8').split('\n').length - 2;
  await until('some marks written', () => count() > before + 40, 20000);
  server.kill('SIGKILL');
  await server.exited;
  stop = true;
  await Promise.all(senders);
  server = null;
  const lines = reviewLines();  // every line whole (checked inside)
  console.log(`# killed after ${lines.length - before} marks were written, ${acknowledged} of them acknowledged`);
  assert.ok(lines.length - before >= acknowledged, `every acknowledged mark is in the file (${lines.length - before} >= ${acknowledged})`);
  assert.ok(lines.length - before < 4000, 'the kill came while marks were still being written');

  // After the restart the server counts every line, and the page shows the
  // last mark of each clip.
  await startServer();
  const state = await (await fetch(base() + 'api/state?since=0')).json();
  assert.equal(state.version, lines.length);
  const page = await open(base());
  const want = lastMarks(lines);
  await until('the page to show the file\'s marks', async () => {
    const shown = await shownMarks(page);
    return shown.every((r) => r.mark === (want.get(r.clip) || ''));
  });
  await page.close();
});

test('requests from elsewhere and paths out of the folder are refused', async () => {
  const before = fs.readFileSync(reviewCsv, 'utf8');
  const clip = encodeURIComponent(reviewLines()[0].clip);
  const foreign = { ...own(), Origin: 'http://evil.example' };
  assert.equal((await raw('POST', '/api/mark', foreign, `clip=${clip}&mark=call`)).status, 403);
  assert.equal((await raw('POST', '/api/mark', { ...own(), Host: 'evil.example' }, `clip=${clip}&mark=call`)).status, 403);
  // A page on another origin, in the browser, cannot write a mark either.
  const other = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const page = await browser.newPage();
  await page.goto(`http://localhost:${other.address().port}/`);
  const status = await page.evaluate(async (url, body) => {
    try {
      const r = await fetch(url, { method: 'POST', body, mode: 'no-cors',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
      return r.type;
    } catch (e) { return 'failed'; }
  }, base() + 'api/mark', `clip=${clip}&mark=not_call`);
  assert.ok(['opaque', 'failed'].includes(status));
  await page.close();
  other.close();
  for (const p of ['/../../../../etc/passwd', '/%2e%2e/%2e%2e/%2e%2e/etc/passwd', '/clips/..%2f..%2f..%2fetc%2fpasswd',
                   '/results/', '/.work/x']) {
    const r = await raw('GET', p, { Host: `127.0.0.1:${port}` });
    assert.ok(r.status === 403 || r.status === 404, `${p}: ${r.status}`);
    assert.ok(!r.body.includes('root:'), p);
  }
  assert.equal(fs.readFileSync(reviewCsv, 'utf8'), before, 'nothing refused was written');
});

test('the verified table holds exactly the detections marked as calls', async () => {
  await stopServer('SIGTERM');
  const r = spawnSync(scanBin, ['--merge', scanDir, '-q'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const calls = [...lastMarks(reviewLines())].filter(([, m]) => m === 'call').map(([c]) => c).sort();
  const table = fs.readFileSync(path.join(scanDir, 'verified.selections.txt'), 'utf8').split('\n').slice(1, -1);
  const header = fs.readFileSync(path.join(scanDir, 'verified.selections.txt'), 'utf8').split('\n')[0].split('\t');
  const clipCol = header.indexOf('Clip');
  assert.deepEqual(table.map((l) => l.split('\t')[clipCol]).sort(), calls);
  await startServer();
});
