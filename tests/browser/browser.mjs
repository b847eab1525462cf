// What the browser tests of the review page share: the browser, waiting for
// the page, and reading its cards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export async function launch(puppeteer, chromium) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  return { browser, profile };
}

// The page has drawn its first cards and knows where its marks live.
export async function waitReady(page) {
  await page.waitForFunction(() => window.qvReview && window.qvReview.readyAt >= 0 && document.documentElement.dataset.mode);
}

// deepEqual that says what was compared and what came.
export function same(actual, expected, what) {
  assert.deepEqual(actual, expected, `${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
}

export const rowState = (page) => page.$$eval('.det', (rs) => rs.map((r) => ({
  i: Number(r.dataset.i), mark: r.dataset.mark || '', focus: r.classList.contains('focus'),
  unsaved: r.classList.contains('unsaved'),
  rec: r.querySelector('.rec').textContent, clip: r.querySelector('.clip').textContent,
})));

// Where the focused card is against the sticky header's real bottom and the
// window's bottom.
export const focusBox = (page) => page.evaluate(() => {
  const r = document.querySelector('.det.focus').getBoundingClientRect();
  return { i: Number(document.querySelector('.det.focus').dataset.i), top: r.top, bottom: r.bottom,
           header: document.querySelector('header').getBoundingClientRect().bottom, view: window.innerHeight,
           scrollY: window.scrollY };
});
export function assertWhole(box, what) {
  assert.ok(box.top >= box.header && box.bottom <= box.view,
    `${what}: card ${box.i} at ${box.top.toFixed(0)}..${box.bottom.toFixed(0)}, header ends at ${box.header.toFixed(0)}, window ends at ${box.view}`);
}
