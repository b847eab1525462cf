// The review page's code. The data element holds
//   header:     the header line of detections.csv
//   recordings: the recordings' names; detections and levels refer to them
//               by their place in this list
//   detections: { recording, clip, clip_url (null: no safe link),
//                 picture (null: none), picture_width, picture_height,
//                 begin_s, end_s, begin_time, end_time, low_hz, high_hz,
//                 score, snr_db, modulation_hz (null: not scored),
//                 row (its line of detections.csv) }
//   levels:     { recording, offset_s, time, level_db (null: silence) }
// Seconds and levels are null when not finite, times '' when unknown. Every
// text from the data reaches the document through textContent or attribute
// setters, never as markup.
(function () {
'use strict';
const raw = JSON.parse(document.getElementById('qv-data').textContent);
const recs = raw.recordings;
const MARKS = { call: 'call', not_call: 'not a call', unsure: 'unsure' };
const HOUR = 3600e3;
function when(text) { const t = text ? Date.parse(text) : NaN; return isNaN(t) ? null : t; }
// Each detection gains its place, its start as a time value (t) and its mark.
const dets = raw.detections;
dets.forEach(function (d, i) { d.i = i; d.t = when(d.begin_time); d.mark = ''; });
const levels = raw.levels;
for (const l of levels) l.t = when(l.time);
const $ = function (id) { return document.getElementById(id); };
document.getElementById('title').textContent = document.title;

// Marks live in local storage, one entry per clip, under the page's folder,
// so two scans opened from disk keep apart.
const prefix = 'qv5-review:' + location.pathname.replace(/[^/]*$/, '') + ':';
function load(key) { try { return localStorage.getItem(prefix + key); } catch (e) { return null; } }
function save(key, v) {
  try { if (v) localStorage.setItem(prefix + key, v); else localStorage.removeItem(prefix + key); } catch (e) {}
}
for (const d of dets) { const m = load('mark:' + d.clip); if (m && MARKS[m]) d.mark = m; }
$('utc').checked = load('utc') === '1';
$('autoplay').checked = load('autoplay') === '1';

// Times: the viewer's time zone or UTC. A night runs from noon to noon and
// is named after its evening.
function parts(t) {
  const x = new Date(t);
  return $('utc').checked
    ? { y: x.getUTCFullYear(), mo: x.getUTCMonth() + 1, d: x.getUTCDate(), h: x.getUTCHours(), mi: x.getUTCMinutes(), s: x.getUTCSeconds() }
    : { y: x.getFullYear(), mo: x.getMonth() + 1, d: x.getDate(), h: x.getHours(), mi: x.getMinutes(), s: x.getSeconds() };
}
function p2(n) { return (n < 10 ? '0' : '') + n; }
function dateText(p) { return p.y + '-' + p2(p.mo) + '-' + p2(p.d); }
function timeText(t) { const p = parts(t); return dateText(p) + ' ' + p2(p.h) + ':' + p2(p.mi) + ':' + p2(p.s); }
function nightOf(t) { return t === null ? '' : dateText(parts(t - 12 * HOUR)); }
function offsetText(s) {
  if (s === null) return '?';
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s - 60 * Math.floor(s / 60);
  return h + ':' + p2(m) + ':' + (sec < 10 ? '0' : '') + sec.toFixed(2);
}

// The list shows the detections that pass the filters, a page of them at a
// time, so a scan of any size costs the same to show; focus moving past
// either end of a page turns it.
const PAGE = 200;
const list = $('list');
let visible = [];  // indices of the detections that pass the filters
let cur = -1;      // focused position in visible
let pageStart = 0;
let rows = new Map();  // detection index -> its row on the current page
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function rowFor(d) {
  const r = el('div', 'det');
  r.dataset.i = d.i;
  const pic = el('div', 'pic');
  if (d.picture) {
    const img = el('img');
    img.loading = 'lazy';
    img.decoding = 'async';
    img.alt = 'spectrogram of ' + d.clip;
    img.width = d.picture_width;
    img.height = d.picture_height;
    // Half height, full width: every column (5.8 ms of sound) stays visible.
    img.style.width = d.picture_width + 'px';
    img.src = d.picture;
    pic.appendChild(img);
  } else {
    pic.appendChild(el('div', 'none', 'no picture'));
  }
  r.appendChild(pic);
  const info = el('div', 'info');
  info.appendChild(el('div', 'rec', recs[d.recording]));
  info.appendChild(el('div', 'when', d.t === null ? 'no absolute time'
    : timeText(d.t) + (d.end_time && !isNaN(Date.parse(d.end_time)) ? ' \u2013 ' + timeText(Date.parse(d.end_time)).slice(11) : '')));
  info.appendChild(el('div', 'off', 'offset ' + offsetText(d.begin_s) + ' \u2013 ' + offsetText(d.end_s) +
    (d.begin_s !== null && d.end_s !== null ? ' (' + (d.end_s - d.begin_s).toFixed(2) + ' s)' : '')));
  info.appendChild(el('div', 'clip', d.clip));
  if (typeof d.score === 'number') {
    info.appendChild(el('div', 'score', 'score ' + d.score.toFixed(2) +
      (typeof d.snr_db === 'number' ? ', SNR ' + d.snr_db.toFixed(1) + ' dB' : '') +
      (typeof d.modulation_hz === 'number' ? ', beating ' + d.modulation_hz.toFixed(1) + ' Hz' : '')));
  }
  const ml = el('div', 'markline', 'review: ');
  ml.appendChild(el('span', 'mark'));
  info.appendChild(ml);
  info.appendChild(el('div', 'slot'));
  r.appendChild(info);
  const play = el('button', 'play', '\u25b6 play');
  play.type = 'button';
  play.disabled = !d.clip_url;
  r.appendChild(play);
  showMark(d, r);
  return r;
}
function showMark(d, r) {
  r = r || rows.get(d.i);
  if (!r) return;
  if (d.mark) r.dataset.mark = d.mark; else delete r.dataset.mark;
  r.querySelector('.mark').textContent = d.mark ? MARKS[d.mark] : '\u2014';
}
function render(start) {
  player.pause();
  player.remove();
  pageStart = Math.max(0, Math.min(start, Math.floor(Math.max(visible.length - 1, 0) / PAGE) * PAGE));
  rows = new Map();
  const frag = document.createDocumentFragment();
  const end = Math.min(visible.length, pageStart + PAGE);
  for (let p = pageStart; p < end; p++) {
    const d = dets[visible[p]];
    const r = rowFor(d);
    rows.set(d.i, r);
    frag.appendChild(r);
  }
  list.textContent = '';
  list.appendChild(frag);
  const text = visible.length ? 'detections ' + (pageStart + 1) + '\u2013' + end + ' of ' + visible.length : 'no detections';
  for (const pager of document.querySelectorAll('.pager')) {
    pager.hidden = visible.length <= PAGE && pager.id === 'pager-bottom';
    pager.querySelector('.where').textContent = text;
    pager.querySelector('.prev').disabled = pageStart === 0;
    pager.querySelector('.next').disabled = end >= visible.length;
  }
}
function showTimes() {
  $('tznote').textContent = 'Times in ' + ($('utc').checked ? 'UTC' :
    'this computer\u2019s time zone (' + Intl.DateTimeFormat().resolvedOptions().timeZone + ')') +
    '; a night runs from noon to noon and is named after its evening.';
}

// Filters.
function fillFilters() {
  const fr = $('f-rec');
  const order = Array.from(new Set(dets.map(function (d) { return d.recording; })));
  order.sort(function (a, b) { return recs[a] < recs[b] ? -1 : recs[a] > recs[b] ? 1 : 0; });
  while (fr.options.length > 1) fr.remove(1);
  for (const i of order) { const o = el('option', '', recs[i]); o.value = String(i); fr.appendChild(o); }
  const fn = $('f-night');
  const keep = fn.value;
  while (fn.options.length > 1) fn.remove(1);
  const nights = Array.from(new Set(dets.map(function (d) { return nightOf(d.t); }))).sort();
  for (const n of nights) {
    const o = el('option', '', n ? 'night of ' + n : 'no absolute time');
    o.value = n || '-';
    fn.appendChild(o);
  }
  fn.value = keep;
  if (fn.selectedIndex < 0) fn.value = '';
}
let filter = { rec: '', night: '', mark: '', score: NaN, order: '' };
function passes(d) {
  // Unscored detections pass any score filter: nothing says they are low.
  if (!isNaN(filter.score) && typeof d.score === 'number' && d.score < filter.score) return false;
  if (filter.rec !== '' && d.recording !== Number(filter.rec)) return false;
  if (filter.night !== '' && (nightOf(d.t) || '-') !== filter.night) return false;
  if (filter.mark === 'none' ? d.mark !== '' : filter.mark !== '' && d.mark !== filter.mark) return false;
  return true;
}
function applyFilters() {
  const keep = cur >= 0 ? visible[cur] : -1;
  const minScore = $('f-score').value === '' ? NaN : Number($('f-score').value);
  filter = { rec: $('f-rec').value, night: $('f-night').value, mark: $('f-mark').value,
             score: minScore, order: $('f-order').value };
  visible = [];
  for (const d of dets) if (passes(d)) visible.push(d.i);
  if (filter.order === 'score') {
    const s = function (i) { return typeof dets[i].score === 'number' ? dets[i].score : -1; };
    visible.sort(function (a, b) { return s(b) - s(a) || a - b; });
  } else if (filter.order === 'time') {
    const t = function (i) { return dets[i].t === null ? Infinity : dets[i].t; };
    visible.sort(function (a, b) { return t(a) - t(b) || a - b; });
  }
  const at = visible.indexOf(keep);
  const pos = at >= 0 ? at : (visible.length ? 0 : -1);
  cur = -1;
  render(pos >= 0 ? pos - pos % PAGE : 0);
  setFocus(pos, false);
  showCount();
}
function showCount() {
  let c = 0, n = 0, u = 0;
  for (const d of dets) { if (d.mark === 'call') c++; else if (d.mark === 'not_call') n++; else if (d.mark === 'unsure') u++; }
  $('count').textContent = visible.length + ' of ' + dets.length + ' shown; marked ' + c + ' call, ' + n +
    ' not a call, ' + u + ' unsure';
}

// Focus and playing: one player, moved into the focused row.
const player = $('player');
player.remove();
function setFocus(pos, scroll) {
  const old = cur >= 0 ? rows.get(visible[cur]) : null;
  if (old) old.classList.remove('focus');
  cur = pos;
  if (cur < 0) { player.pause(); player.remove(); return; }
  if (cur < pageStart || cur >= pageStart + PAGE) {
    render(cur - cur % PAGE);
    if (scroll) list.scrollIntoView({ block: 'start' });
  }
  const d = dets[visible[cur]];
  const r = rows.get(d.i);
  r.classList.add('focus');
  if (d.clip_url) {
    r.querySelector('.slot').appendChild(player);
    if (player.dataset.clip !== d.clip_url) { player.pause(); player.dataset.clip = d.clip_url; player.src = d.clip_url; }
  } else {
    player.pause();
    player.remove();
  }
  if (scroll) r.scrollIntoView({ block: 'nearest' });
}
function move(step) {
  if (!visible.length) return;
  setFocus(Math.max(0, Math.min(visible.length - 1, cur + step)), true);
  if ($('autoplay').checked) play(true);
}
function play(start) {
  if (cur < 0) return;
  const d = dets[visible[cur]];
  if (!d.clip_url) return;
  if (start || player.paused) { player.currentTime = 0; const p = player.play(); if (p) p.catch(function () {}); }
  else player.pause();
}
function mark(m) {
  if (cur < 0) return;
  const d = dets[visible[cur]];
  d.mark = m;
  save('mark:' + d.clip, m);
  showMark(d);
  if (!passes(d)) {
    // The detection leaves the filtered view; the next one takes its place.
    visible.splice(cur, 1);
    const pos = visible.length ? Math.min(cur, visible.length - 1) : -1;
    cur = -1;
    render(pageStart);
    setFocus(pos, true);
    if ($('autoplay').checked) play(true);
  } else if (m) {
    move(1);
  }
  showCount();
}

document.addEventListener('keydown', function (ev) {
  if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
  const t = ev.target;
  if (t && (t.tagName === 'SELECT' || t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
  let done = true;
  switch (ev.key) {
    case 'j': case 'ArrowDown': move(1); break;
    case 'k': case 'ArrowUp': move(-1); break;
    case 'Home': move(-visible.length); break;
    case 'End': move(visible.length); break;
    case 'c': case 'C': case '1': mark('call'); break;
    case 'n': case 'N': case '2': mark('not_call'); break;
    case 'u': case 'U': case '3': mark('unsure'); break;
    case '0': case 'Backspace': case 'Delete': mark(''); break;
    case ' ': play(false); break;
    default: done = false;
  }
  if (done) ev.preventDefault();
});
list.addEventListener('click', function (ev) {
  const r = ev.target.closest('.det');
  if (!r || ev.target.closest('audio')) return;
  const pos = visible.indexOf(Number(r.dataset.i));
  if (pos < 0) return;
  setFocus(pos, false);
  if (ev.target.closest('button.play')) { play(true); ev.target.closest('button').blur(); }
});
for (const pager of document.querySelectorAll('.pager')) {
  pager.querySelector('.prev').addEventListener('click', function () { setFocus(pageStart - PAGE, true); this.blur(); });
  pager.querySelector('.next').addEventListener('click', function () { setFocus(pageStart + PAGE, true); this.blur(); });
}
for (const id of ['f-rec', 'f-night', 'f-mark', 'f-order', 'f-score']) {
  $(id).addEventListener('change', function () { applyFilters(); this.blur(); });
}
$('utc').addEventListener('change', function () {
  save('utc', this.checked ? '1' : '');
  this.blur();
  fillFilters(); showTimes(); applyFilters(); drawSummary();
});
$('autoplay').addEventListener('change', function () { save('autoplay', this.checked ? '1' : ''); this.blur(); });

// Export: every detection's row as in detections.csv plus its mark.
function exportCsv() {
  const out = [raw.header + ',review'];
  for (const d of dets) out.push(d.row + ',' + d.mark);
  return out.join('\n') + '\n';
}
$('export').addEventListener('click', function () {
  const url = URL.createObjectURL(new Blob([exportCsv()], { type: 'text/csv' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = 'review.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
  this.blur();
});

// Summary charts, as SVG built here.
const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function siteOf(r) { const k = r.lastIndexOf('/'); return k > 0 ? r.slice(0, k) : '.'; }
// Per recording while they are few; per site (the recording's folder) for
// a season of them.
function grouping() {
  const used = Array.from(new Set(dets.map(function (d) { return d.recording; }).concat(levels.map(function (l) { return l.recording; }))));
  const sites = new Set(used.map(function (i) { return siteOf(recs[i]); }));
  const bySite = used.length > 12 && sites.size > 1;
  return function (i) { return bySite ? siteOf(recs[i]) : recs[i]; };
}
const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22'];
function drawHours(groupOf) {
  const box = $('hours');
  box.textContent = '';
  if (!dets.length) { box.appendChild(el('div', 'note', 'no detections')); return; }
  const counts = new Map();
  for (const d of dets) {
    const g = groupOf(d.recording);
    if (!counts.has(g)) counts.set(g, new Array(25).fill(0));
    counts.get(g)[d.t === null ? 24 : (parts(d.t).h + 12) % 24]++;
  }
  const names = Array.from(counts.keys()).sort();
  let max = 1;
  for (const c of counts.values()) for (const v of c) max = Math.max(max, v);
  const left = 220, cw = Math.max(26, 7 * String(max).length + 8), ch = 18, top = 18;
  const s = svg('svg', { width: left + 25 * cw + 10, height: top + names.length * ch + 4, role: 'img' });
  s.appendChild(svg('title', {}, 'Detections per hour of the night'));
  for (let c = 0; c < 25; c++) {
    s.appendChild(svg('text', { x: left + c * cw + cw / 2, y: 12, 'text-anchor': 'middle' },
      c === 24 ? 'n/t' : p2((c + 12) % 24)));
  }
  names.forEach(function (g, r) {
    const y = top + r * ch;
    const label = svg('text', { x: left - 6, y: y + 13, 'text-anchor': 'end' }, g.length > 34 ? '\u2026' + g.slice(-33) : g);
    label.appendChild(svg('title', {}, g));
    s.appendChild(label);
    counts.get(g).forEach(function (v, c) {
      const a = v ? 0.15 + 0.85 * v / max : 0;
      const cell = svg('rect', { x: left + c * cw, y: y, width: cw - 1, height: ch - 1,
        fill: v ? 'rgba(31,111,235,' + a.toFixed(3) + ')' : '#eee' });
      cell.appendChild(svg('title', {}, g + ', ' + (c === 24 ? 'no absolute time' : p2((c + 12) % 24) + ':00') + ': ' + v));
      s.appendChild(cell);
      if (v) s.appendChild(svg('text', { x: left + c * cw + cw / 2, y: y + 13, 'text-anchor': 'middle',
        fill: a > 0.55 ? '#fff' : '#000' }, String(v)));
    });
  });
  box.appendChild(s);
}
function drawLevels(groupOf) {
  const box = $('levels');
  box.textContent = '';
  const pts = levels.filter(function (l) { return l.level_db !== null && l.offset_s !== null; });
  if (!pts.length) { box.appendChild(el('div', 'note', 'no band levels')); return; }
  // Absolute time when every level has one; otherwise hours into the recording.
  const abs = pts.every(function (l) { return l.t !== null; });
  const xOf = function (l) { return abs ? l.t : l.offset_s * 1000; };
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const l of pts) { x0 = Math.min(x0, xOf(l)); x1 = Math.max(x1, xOf(l)); y0 = Math.min(y0, l.level_db); y1 = Math.max(y1, l.level_db); }
  if (x1 <= x0) x1 = x0 + HOUR;
  y0 = Math.floor(y0 / 10) * 10; y1 = Math.ceil(y1 / 10) * 10; if (y1 <= y0) y1 = y0 + 10;
  const W = 900, H = 240, L = 50, R = 10, T = 10, B = 34;
  const X = function (v) { return L + (v - x0) / (x1 - x0) * (W - L - R); };
  const Y = function (v) { return T + (y1 - v) / (y1 - y0) * (H - T - B); };
  const s = svg('svg', { width: W, height: H, role: 'img' });
  s.appendChild(svg('title', {}, 'Hourly band level in dB'));
  const step = (y1 - y0) > 60 ? 20 : 10;
  for (let v = y0; v <= y1; v += step) {
    s.appendChild(svg('line', { x1: L, x2: W - R, y1: Y(v), y2: Y(v), stroke: '#ddd' }));
    s.appendChild(svg('text', { x: L - 4, y: Y(v) + 4, 'text-anchor': 'end' }, v + ' dB'));
  }
  for (let k = 0; k <= 5; k++) {
    const v = x0 + (x1 - x0) * k / 5;
    const label = abs ? timeText(v).slice(0, 16) : (v / HOUR).toFixed(1) + ' h';
    s.appendChild(svg('text', { x: X(v), y: H - B + 16, 'text-anchor': k === 0 ? 'start' : k === 5 ? 'end' : 'middle' }, label));
  }
  const series = new Map();
  for (const l of pts) {
    const key = abs ? groupOf(l.recording) : recs[l.recording];
    if (!series.has(key)) series.set(key, []);
    series.get(key).push(l);
  }
  const names = Array.from(series.keys()).sort();
  names.forEach(function (g, k) {
    const colour = COLOURS[k % COLOURS.length];
    const ls = series.get(g).sort(function (a, b) { return abs ? a.t - b.t : a.offset_s - b.offset_s; });
    // A gap of more than two hours (between recordings) breaks the line.
    let d = '', prev = null;
    for (const l of ls) {
      d += (prev !== null && xOf(l) - xOf(prev) <= 2 * HOUR ? 'L' : 'M') + X(xOf(l)).toFixed(1) + ' ' + Y(l.level_db).toFixed(1);
      prev = l;
    }
    const path = svg('path', { d: d, fill: 'none', stroke: colour, 'stroke-width': 1.5 });
    path.appendChild(svg('title', {}, g));
    s.appendChild(path);
    // Points to hover over while they are few; a season is drawn as lines.
    if (pts.length <= 500) for (const l of ls) {
      const c = svg('circle', { cx: X(xOf(l)).toFixed(1), cy: Y(l.level_db).toFixed(1), r: 2, fill: colour });
      c.appendChild(svg('title', {}, g + ': ' + l.level_db.toFixed(1) + ' dB at ' + (abs ? timeText(l.t) : offsetText(l.offset_s))));
      s.appendChild(c);
    }
  });
  box.appendChild(s);
  const legend = el('div', 'note');
  names.forEach(function (g, k) {
    const sw = el('span', '', '\u25a0 ');
    sw.style.color = COLOURS[k % COLOURS.length];
    legend.appendChild(sw);
    legend.appendChild(document.createTextNode(g + '   '));
  });
  box.appendChild(legend);
}
function drawSummary() { const g = grouping(); drawHours(g); drawLevels(g); }

// Rows scrolled into view stop below the sticky header, not under it.
function fitHeader() { document.documentElement.style.scrollPaddingTop = (document.querySelector('header').offsetHeight + 8) + 'px'; }
window.addEventListener('resize', fitHeader);
fitHeader();
fillFilters();
showTimes();
applyFilters();
drawSummary();
window.qvReview = { exportCsv: exportCsv, readyAt: performance.now() };
document.documentElement.dataset.ready = '1';
})();
