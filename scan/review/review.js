// The review page's code. The data element holds
//   header:     the header line of detections.csv
//   recordings: the recordings' names; detections and levels refer to them
//               by their place in this list
//   layout:     how a picture maps to sound: sample_rate, frame, hop (one
//               column per hop samples) and strip (band strip columns
//               before the first frame)
//   detections: { recording, clip, id (the clip's name percent-encoded, byte
//                 for byte: the review server's name for it),
//                 clip_url (null: no safe link),
//                 picture (null: none), picture_width, picture_height,
//                 begin_s, end_s, begin_time, end_time, site, begin_local,
//                 zone, review (the review files' mark), low_hz, high_hz,
//                 score, snr_db, modulation_hz (null: not scored),
//                 beat, band, persistence (null: not scored, or by a
//                 version of the score without them),
//                 row (its line of detections.csv) }
//   levels:     { recording, offset_s, time, level_db (null: silence) }
//   evaluation: { level, name, threshold (null: all), tp, fp, fn,
//                 precision, recall, f1 (null: undefined) }
// Seconds and levels are null when not finite, times '' when unknown. Every
// text from the data reaches the document through textContent or attribute
// setters, never as markup.
//
// Opened from disk (or from a server without the review API) marks live in
// the browser's local storage. Served by the review server (found by
// api/state answering), marks are read from and written to it, and the
// context of a detection can be fetched and heard.
(function () {
'use strict';
const raw = JSON.parse(document.getElementById('qv-data').textContent);
const recs = raw.recordings;
const LAYOUT = raw.layout || { sample_rate: 22050, frame: 512, hop: 128, strip: 6 };
const MARKS = { call: 'call', not_call: 'not a call', unsure: 'unsure' };
const HOUR = 3600e3;
function when(text) { const t = text ? Date.parse(text) : NaN; return isNaN(t) ? null : t; }
function siteOf(r) { const k = r.lastIndexOf('/'); return k > 0 ? r.slice(0, k) : '.'; }
// Local time as written, fields kept apart from any zone arithmetic.
const LOCAL = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}(?::?\d{2})?)?$/;
function localParts(text) {
  const m = text ? LOCAL.exec(text) : null;
  if (!m) return null;
  return { y: +m[1], mo: +m[2], d: +m[3], h: +m[4], mi: +m[5], s: +m[6], off: m[8] || '' };
}
// Each detection gains its place, its start as a time value (t), its
// site-local fields, its site and its mark.
const dets = raw.detections;
const byClip = new Map(), byId = new Map();
dets.forEach(function (d, i) {
  d.i = i; d.t = when(d.begin_time); d.mark = ''; d.local = localParts(d.begin_local);
  d.siteName = d.site || siteOf(recs[d.recording]);
  if (typeof d.id !== 'string') {
    d.id = encodeURIComponent(d.clip).replace(/%2F/g, '/').replace(/[!'()*]/g, function (c) { return '%' + c.charCodeAt(0).toString(16).toUpperCase(); });
  }
  byClip.set(d.clip, d);
  byId.set(d.id, d);
});
const levels = raw.levels;
for (const l of levels) l.t = when(l.time);
const evaluation = raw.evaluation || [];
const hasScores = dets.some(function (d) { return typeof d.score === 'number'; });
const $ = function (id) { return document.getElementById(id); };
$('title').textContent = document.title;
const header = document.querySelector('header');

// Settings and (opened from disk) marks live in local storage under the
// page's folder, so two scans keep apart.
const prefix = 'qv5-review:' + location.pathname.replace(/[^/]*$/, '') + ':';
function load(key) { try { return localStorage.getItem(prefix + key); } catch (e) { return null; } }
function save(key, v) {
  try { if (v) localStorage.setItem(prefix + key, v); else localStorage.removeItem(prefix + key); } catch (e) {}
}
// Before the zone selector there was a UTC box; its choice carries over.
$('tz').value = load('tz') || (load('utc') === '1' ? 'utc' : 'site');
if ($('tz').selectedIndex < 0) $('tz').value = 'site';
$('autoplay').checked = load('autoplay') === '1';
$('loop').checked = load('loop') === '1';
$('speed').value = load('speed') === '0.5' ? '0.5' : '1';
if (!hasScores) {
  $('score-filter').hidden = true;
  $('f-order').querySelector('option[value="score"]').remove();
}

// Times: the site's local time (its own fields), UTC, or the viewer's zone.
// A night runs from noon to noon and is named after its evening.
const viewerZone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local';
function zone() { return $('tz').value; }
function partsAt(t, z) {
  const x = new Date(t);
  return z === 'utc'
    ? { y: x.getUTCFullYear(), mo: x.getUTCMonth() + 1, d: x.getUTCDate(), h: x.getUTCHours(), mi: x.getUTCMinutes(), s: x.getUTCSeconds() }
    : { y: x.getFullYear(), mo: x.getMonth() + 1, d: x.getDate(), h: x.getHours(), mi: x.getMinutes(), s: x.getSeconds() };
}
function partsOf(d, z) {
  if (z === 'site') return d.local;
  return d.t === null ? null : partsAt(d.t, z);
}
function p2(n) { return (n < 10 ? '0' : '') + n; }
function dateText(p) { return p.y + '-' + p2(p.mo) + '-' + p2(p.d); }
function clockText(p) { return dateText(p) + ' ' + p2(p.h) + ':' + p2(p.mi) + ':' + p2(p.s); }
function timeText(t) { return clockText(partsAt(t, zone() === 'utc' || zone() === 'site' ? 'utc' : 'viewer')); }
function nightOf(d) {
  const p = partsOf(d, zone());
  if (!p) return '';
  const x = new Date(Date.UTC(p.y, p.mo - 1, p.d, p.h - 12));
  return x.getUTCFullYear() + '-' + p2(x.getUTCMonth() + 1) + '-' + p2(x.getUTCDate());
}
function zoneText(d, z) {
  const p = partsOf(d, z);
  if (z === 'site') {
    if (!p) return 'site time unknown';
    const off = p.off === 'Z' ? 'UTC' : p.off;
    const name = d.zone && d.zone !== p.off ? d.zone : '';
    return clockText(p) + ' ' + (off && name ? off + ' (' + name + ')' : off || name) + ' at the site';
  }
  if (!p) return z === 'utc' ? 'UTC unknown' : '';
  return clockText(p) + (z === 'utc' ? ' UTC' : ' ' + viewerZone);
}
function offsetText(s) {
  if (s === null) return '?';
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s - 60 * Math.floor(s / 60);
  return h + ':' + p2(m) + ':' + (sec < 10 ? '0' : '') + sec.toFixed(2);
}

// Elements and SVG.
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}

// A spectrogram at its own size (each PNG pixel one screen pixel) with a
// kHz axis at the left, a time axis below and the detector's band outlined
// twice, dark under light, so it shows on any pixel. Row r (0 at the top)
// is bin h-1-r; column c >= strip is the frame starting (c-strip)*hop
// samples in, whose middle (frame/2 later) is the time it shows.
const AX = { left: 36, top: 8, bottom: 20, right: 10 };
function figure(src, w, h, d, span, alt) {
  const sr = LAYOUT.sample_rate, hop = LAYOUT.hop, frame = LAYOUT.frame, strip = LAYOUT.strip;
  const W = AX.left + w + AX.right, H = AX.top + h + AX.bottom;
  const box = el('div', 'sgram');
  box.style.width = W + 'px';
  box.style.height = H + 'px';
  const img = el('img');
  img.loading = 'lazy';
  img.decoding = 'async';
  img.alt = alt;
  img.width = w;
  img.height = h;
  img.style.left = AX.left + 'px';
  img.style.top = AX.top + 'px';
  img.style.width = w + 'px';
  img.style.height = h + 'px';
  img.src = src;
  box.appendChild(img);
  const s = svg('svg', { width: W, height: H, 'aria-hidden': 'true' });
  const yOf = function (hz) { return AX.top + h - 0.5 - hz * frame / sr; };
  const xOf = function (sec) { return AX.left + strip + (sec * sr - frame / 2) / hop + 0.5; };
  const x0 = AX.left + strip, x1 = AX.left + w, y1 = AX.top + h;
  s.appendChild(svg('path', { class: 'axis', d: 'M' + (AX.left - 0.5) + ' ' + AX.top + 'V' + (y1 + 0.5) + 'H' + x1 }));
  // kHz: a tick each kHz, a label every second one.
  const top = sr / 2;
  for (let k = 0; k * 1000 <= top; k++) {
    const y = yOf(k * 1000);
    s.appendChild(svg('line', { class: 'axis', x1: AX.left - (k % 2 ? 3 : 5), x2: AX.left - 0.5, y1: y, y2: y }));
    if (k % 2 === 0) s.appendChild(svg('text', { x: AX.left - 7, y: y + 3.5, 'text-anchor': 'end' }, String(k)));
  }
  s.appendChild(svg('text', { x: 2, y: AX.top + 4 }, 'kHz'));
  // Time: labels at least 40 px apart, minor ticks between.
  const pxPerMs = sr / hop / 1000;
  const steps = [10, 20, 50, 100, 200, 250, 500, 1000, 2000, 5000, 10000, 30000, 60000];
  const step = steps.find(function (v) { return v * pxPerMs >= 44; }) || 60000;
  const minor = step / (step % 5 === 0 ? 5 : 4);
  const first = span ? Math.ceil((span.from - span.begin) * 1000 / minor) * minor : 0;
  for (let ms = first; ; ms += minor) {
    const sec = span ? ms / 1000 + span.begin - span.from : ms / 1000;
    const x = xOf(sec);
    if (x > x1) break;
    if (x < x0) continue;
    const major = Math.abs(ms % step) < 1e-6;
    s.appendChild(svg('line', { class: 'axis', x1: x, x2: x, y1: y1 + 0.5, y2: y1 + (major ? 5 : 3) }));
    if (major) {
      const label = span ? (ms > 0 ? '+' : '') + (ms / 1000) + (ms === 0 ? ' s' : '') : String(Math.round(ms));
      s.appendChild(svg('text', { x: x, y: y1 + 15, 'text-anchor': 'middle' }, label));
    }
  }
  s.appendChild(svg('text', { x: x1, y: AX.top - 1, 'text-anchor': 'end' }, span ? 's from the call' : 'ms'));
  if (d && typeof d.low_hz === 'number' && typeof d.high_hz === 'number' && d.high_hz > d.low_hz && d.low_hz >= 0 && d.high_hz <= top) {
    const r = { x: x0, y: yOf(d.high_hz), width: Math.max(x1 - x0, 1), height: yOf(d.low_hz) - yOf(d.high_hz) };
    const dark = svg('rect', Object.assign({ class: 'band-dark' }, r));
    dark.dataset.band = d.low_hz + '-' + d.high_hz;
    s.appendChild(dark);
    s.appendChild(svg('rect', Object.assign({ class: 'band-light' }, r)));
  }
  if (span) {
    for (const t of [span.begin, span.end]) {
      const x = xOf(t - span.from);
      if (x < x0 || x > x1) continue;
      s.appendChild(svg('line', { class: 'span-dark', x1: x, x2: x, y1: AX.top, y2: y1 }));
      s.appendChild(svg('line', { class: 'span-light', x1: x, x2: x, y1: AX.top, y2: y1 }));
    }
  }
  box.appendChild(s);
  return box;
}
// Cards as wide as the widest clip picture, but never wider than the window.
function fitCards() {
  let w = 240;
  for (const d of dets) if (d.picture && d.picture_width > w) w = d.picture_width;
  document.documentElement.style.setProperty('--card', 'min(100%, ' + (AX.left + w + AX.right + 20) + 'px)');
}

// The list shows the detections that pass the filters, a page of them at a
// time, so a scan of any size costs the same to show; focus moving past
// either end of a page turns it.
const PAGE = 200;
const list = $('list');
let visible = [];  // indices of the detections that pass the filters
let cur = -1;      // focused position in visible
let pageStart = 0;
let rows = new Map();  // detection index -> its card on the current page
function whenLines(d) {
  const z = zone();
  const order = [z].concat(['site', 'utc', 'viewer'].filter(function (x) { return x !== z; }));
  const texts = order.map(function (x) { return zoneText(d, x); });
  if (d.t === null && !d.local) return ['no absolute time', ''];
  return [texts[0], texts.slice(1).filter(function (x) { return x; }).join(' \u00b7 ')];
}
function rowFor(d) {
  const r = el('div', 'det');
  r.dataset.i = d.i;
  const pic = el('div', 'pic');
  if (d.picture) pic.appendChild(figure(d.picture, d.picture_width, d.picture_height, d, null, 'spectrogram of ' + d.clip));
  else pic.appendChild(el('div', 'none', 'no picture'));
  r.appendChild(pic);
  const info = el('div', 'info');
  info.appendChild(el('div', 'rec', recs[d.recording]));
  const lines = whenLines(d);
  const w1 = el('div', 'when', lines[0]);
  w1.title = lines[0] + (lines[1] ? '\n' + lines[1].split(' \u00b7 ').join('\n') : '');
  info.appendChild(w1);
  if (lines[1]) info.appendChild(el('div', 'when2', lines[1]));
  info.appendChild(el('div', 'off', 'site ' + d.siteName + ', offset ' + offsetText(d.begin_s) + ' \u2013 ' + offsetText(d.end_s) +
    (d.begin_s !== null && d.end_s !== null ? ' (' + (d.end_s - d.begin_s).toFixed(2) + ' s)' : '')));
  info.appendChild(el('div', 'clip', d.clip));
  if (typeof d.score === 'number') {
    info.appendChild(el('div', 'score', 'score ' + d.score.toFixed(2) +
      (typeof d.snr_db === 'number' ? ', SNR ' + d.snr_db.toFixed(1) + ' dB' : '') +
      (typeof d.modulation_hz === 'number' ? ', beating ' + d.modulation_hz.toFixed(1) + ' Hz' : '')));
    if (typeof d.beat === 'number') {
      info.appendChild(el('div', 'score', 'beat ' + d.beat.toFixed(2) + ', band ' + d.band.toFixed(2) +
        ', persistence ' + d.persistence.toFixed(2)));
    }
  }
  const ml = el('div', 'markline', 'review: ');
  ml.appendChild(el('span', 'mark'));
  info.appendChild(ml);
  const controls = el('div', 'controls');
  const play = el('button', 'play', '\u25b6 play');
  play.type = 'button';
  play.disabled = !d.clip_url;
  controls.appendChild(play);
  if (server) {
    const c = el('button', 'ctx', 'context');
    c.type = 'button';
    controls.appendChild(c);
  }
  info.appendChild(controls);
  info.appendChild(el('div', 'slot'));
  r.appendChild(info);
  showMark(d, r);
  return r;
}
function showMark(d, r) {
  r = r || rows.get(d.i);
  if (!r) return;
  if (d.mark) r.dataset.mark = d.mark; else delete r.dataset.mark;
  r.classList.toggle('unsaved', pending.has(d.id));
  r.querySelector('.mark').textContent = d.mark ? MARKS[d.mark] : '\u2014';
}
function render(start) {
  closeContext();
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
  const z = zone();
  $('tznote').textContent = 'Times in ' + (z === 'utc' ? 'UTC' : z === 'site'
    ? 'each site\u2019s local time (the hourly band level in UTC)'
    : 'this computer\u2019s time zone (' + viewerZone + ')') +
    '; a night runs from noon to noon and is named after its evening.';
}

// Filters and order.
function fillFilters() {
  const fr = $('f-rec');
  const order = Array.from(new Set(dets.map(function (d) { return d.recording; })));
  order.sort(function (a, b) { return recs[a] < recs[b] ? -1 : recs[a] > recs[b] ? 1 : 0; });
  while (fr.options.length > 1) fr.remove(1);
  for (const i of order) { const o = el('option', '', recs[i]); o.value = String(i); fr.appendChild(o); }
  const fn = $('f-night');
  const keep = fn.value;
  while (fn.options.length > 1) fn.remove(1);
  for (const d of dets) d.night = nightOf(d);
  const nights = Array.from(new Set(dets.map(function (d) { return d.night; }))).sort();
  for (const n of nights) {
    const o = el('option', '', n ? 'night of ' + n : zone() === 'site' ? 'no site time' : 'no absolute time');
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
  if (filter.night !== '' && (d.night || '-') !== filter.night) return false;
  if (filter.mark === 'none' ? d.mark !== '' : filter.mark !== '' && d.mark !== filter.mark) return false;
  return true;
}
const ORDERS = {
  time: function (a, b) {
    const ta = dets[a].t, tb = dets[b].t;
    if (ta === null || tb === null) return ta === tb ? a - b : ta === null ? 1 : -1;
    return ta - tb || a - b;
  },
  score: function (a, b) {
    const sa = dets[a].score, sb = dets[b].score;
    const na = typeof sa !== 'number', nb = typeof sb !== 'number';
    if (na || nb) return na === nb ? a - b : na ? 1 : -1;
    return sb - sa || a - b;
  },
  recording: function (a, b) {
    const ra = recs[dets[a].recording], rb = recs[dets[b].recording];
    if (ra !== rb) return ra < rb ? -1 : 1;
    const oa = dets[a].begin_s, ob = dets[b].begin_s;
    if (oa === null || ob === null) return oa === ob ? a - b : oa === null ? 1 : -1;
    return oa - ob || a - b;
  },
};
function applyFilters() {
  const keep = cur >= 0 ? visible[cur] : -1;
  const minScore = $('f-score').value === '' ? NaN : Number($('f-score').value);
  filter = { rec: $('f-rec').value, night: $('f-night').value, mark: $('f-mark').value,
             score: minScore, order: $('f-order').value };
  visible = [];
  for (const d of dets) if (passes(d)) visible.push(d.i);
  if (ORDERS[filter.order]) visible.sort(ORDERS[filter.order]);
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

// Focus and playing: one player, moved into the focused card.
const player = $('player');
player.remove();
// Half speed without keeping the pitch: an octave down, as with a
// time-expansion recorder.
function playback(audio) {
  const rate = Number($('speed').value) || 1;
  audio.preservesPitch = false;
  audio.defaultPlaybackRate = rate;
  audio.playbackRate = rate;
  audio.loop = $('loop').checked;
}
playback(player);
// The whole card below the sticky header and above the window's bottom; a
// card taller than the space left shows its top.
function reveal(e) {
  const top = header.getBoundingClientRect().bottom + 6;
  const bottom = window.innerHeight - 6;
  const r = e.getBoundingClientRect();
  if (r.top < top) window.scrollBy(0, r.top - top);
  else if (r.bottom > bottom) window.scrollBy(0, Math.min(r.bottom - bottom, r.top - top));
}
function setFocus(pos, scroll) {
  const old = cur >= 0 ? rows.get(visible[cur]) : null;
  if (old) old.classList.remove('focus');
  cur = pos;
  if (cur < 0) { closeContext(); player.pause(); player.remove(); return; }
  if (cur < pageStart || cur >= pageStart + PAGE) render(cur - cur % PAGE);
  const d = dets[visible[cur]];
  if (ctx && ctx.i !== d.i) closeContext();
  const r = rows.get(d.i);
  r.classList.add('focus');
  if (d.clip_url) {
    r.querySelector('.slot').appendChild(player);
    if (player.dataset.clip !== d.clip_url) {
      player.pause(); player.dataset.clip = d.clip_url; player.src = d.clip_url; playback(player);
    }
  } else {
    player.pause();
    player.remove();
  }
  if (scroll) reveal(r);
}
function move(step) {
  if (!visible.length) return;
  setFocus(Math.max(0, Math.min(visible.length - 1, cur + step)), true);
  if ($('autoplay').checked) play(true);
}
function play(start) {
  if (cur < 0) return;
  const d = dets[visible[cur]];
  // With the context open, the keys play the context.
  const audio = ctx && ctx.i === d.i && ctx.audio ? ctx.audio : d.clip_url ? player : null;
  if (!audio) return;
  if (start || audio.paused) { audio.currentTime = 0; const p = audio.play(); if (p) p.catch(function () {}); }
  else audio.pause();
}
function mark(m) {
  if (cur < 0) return;
  const d = dets[visible[cur]];
  setMark(d, m, true);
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
}
// A mark made here: kept in this browser, or sent to the review server.
function setMark(d, m, mine) {
  d.mark = m;
  if (mine) {
    if (server) { pending.delete(d.id); pending.set(d.id, m); sendPending(); }
    else save('mark:' + d.clip, m || (MARKS[d.review] ? 'none' : ''));
  }
  showMark(d);
  marksChanged();
}
let measuresDue = false;
function marksChanged() {
  showCount();
  // Many marks at once (a poll, an import) draw the measures once.
  if (!measuresDue) { measuresDue = true; Promise.resolve().then(function () { measuresDue = false; drawMeasures(); }); }
}

// The review server: marks from it (polled, so another tab's marks show)
// and to it; a mark it has not taken stays shown as not saved until a
// later send takes it.
let server = null;  // { version, reviewer, context_s } once found
const pending = new Map();  // detection's id -> mark not yet saved, oldest first
let sendError = '', pollError = '', sending = false, again = false, polling = false;
function applyServerMarks(marks) {
  for (const m of marks) {
    // By id: a name that is not UTF-8 reaches the page only so.
    const d = !m ? null : typeof m.id === 'string' ? byId.get(m.id) : typeof m.clip === 'string' ? byClip.get(m.clip) : null;
    if (!d || typeof m.mark !== 'string' || (m.mark !== '' && !MARKS[m.mark])) continue;
    d.reviewer = typeof m.reviewer === 'string' ? m.reviewer : '';
    // A mark made here and not yet saved is what the reviewer meant last.
    if (!pending.has(d.id) && d.mark !== m.mark) { d.mark = m.mark; showMark(d); }
  }
  marksChanged();
}
async function getJson(url, options) {
  const res = await fetch(url, Object.assign({ cache: 'no-store' }, options || {}));
  let body = null;
  try { body = await res.json(); } catch (e) { body = null; }
  if (!res.ok) throw new Error((body && typeof body.error === 'string' && body.error) || 'the server answered ' + res.status);
  if (body === null || typeof body !== 'object') throw new Error('the server\u2019s answer is not JSON');
  return body;
}
async function poll() {
  if (!server || polling) return;
  polling = true;
  try {
    const s = await getJson('api/state?since=' + server.version);
    if (typeof s.version === 'number' && Array.isArray(s.marks)) {
      applyServerMarks(s.marks);
      server.version = s.version;
    }
    pollError = '';
  } catch (e) {
    pollError = 'the review server does not answer (' + e.message + ')';
  } finally {
    polling = false;
    showStatus();
  }
}
async function sendPending() {
  if (sending) { again = true; return; }
  sending = true;
  showStatus();
  try {
    do {
      again = false;
      for (const [id, m] of Array.from(pending.entries())) {
        try {
          await getJson('api/mark', { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
                                      body: new URLSearchParams({ id: id, mark: m }).toString() });
        } catch (e) {
          sendError = e.message;
          // A refused mark may be about that clip alone; a dead server is not.
          if (e instanceof TypeError) break;
          continue;
        }
        if (pending.get(id) === m) {
          pending.delete(id);
          const d = byId.get(id);
          if (d) showMark(d);
        }
      }
      if (!pending.size) sendError = '';
    } while (again && pending.size);
  } finally {
    sending = false;
    showStatus();
  }
}
function showStatus() {
  const st = $('status'), text = $('status-text');
  st.className = '';
  $('retry').hidden = true;
  if (!server) { text.textContent = ''; st.className = 'quiet'; return; }
  if (pending.size && !sending) {
    text.textContent = pending.size + (pending.size === 1 ? ' mark is' : ' marks are') +
      ' NOT saved: ' + (sendError || 'not sent yet') + '. They stay marked \u201cnot saved\u201d; the next mark or Retry sends them again.';
    st.className = 'unsaved';
    $('retry').hidden = false;
  } else if (pending.size) {
    text.textContent = 'saving ' + pending.size + (pending.size === 1 ? ' mark' : ' marks') + '\u2026';
  } else if (pollError) {
    text.textContent = pollError + '; marks from other tabs may be missing';
    st.className = 'unsaved';
  } else {
    text.textContent = '';
    st.className = 'quiet';
  }
}
async function findServer() {
  if (!/^https?:$/.test(location.protocol)) return null;
  try {
    const s = await getJson('api/state?since=0');
    return typeof s.version === 'number' && Array.isArray(s.marks) ? s : null;
  } catch (e) {
    return null;
  }
}
function startServer(s) {
  server = { version: 0, reviewer: typeof s.reviewer === 'string' ? s.reviewer : '',
             context_s: typeof s.context_s === 'number' ? s.context_s : null };
  document.body.classList.add('server');
  $('import-label').hidden = true;
  $('where-marks').textContent = 'Marks are saved on the review server' + (server.reviewer ? ' as ' + server.reviewer : '') + '.';
  applyServerMarks(s.marks);
  server.version = s.version;
  render(pageStart);
  setFocus(cur, false);
  setInterval(function () { if (document.visibilityState === 'visible') poll(); }, 2000);
  window.addEventListener('focus', poll);
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') poll(); });
  window.addEventListener('beforeunload', function (ev) {
    if (pending.size) { ev.preventDefault(); ev.returnValue = ''; }
  });
  showStatus();
}
function loadLocalMarks() {
  $('where-marks').textContent = 'Marks are kept in this browser.';
  // This browser's own marks, else those of the review files the page was
  // made with; "none" is a file's mark cleared here.
  for (const d of dets) {
    const m = load('mark:' + d.clip);
    const v = m === 'none' ? '' : m && MARKS[m] ? m : MARKS[d.review] ? d.review : '';
    if (v) { d.mark = v; showMark(d); }
  }
  marksChanged();
}

// Context from the review server: a longer stretch of the recording around
// the focused detection, drawn and played under its card.
let ctx = null;  // { i, el, audio }
function closeContext() {
  if (!ctx) return;
  if (ctx.audio) ctx.audio.pause();
  ctx.el.remove();
  ctx = null;
}
function finite() { for (const v of arguments) if (typeof v !== 'number' || !isFinite(v)) return false; return true; }
async function openContext(d) {
  closeContext();
  const r = rows.get(d.i);
  if (!server || !r) return;
  const box = el('div', 'context');
  box.dataset.i = d.i;
  box.appendChild(el('div', 'cap', 'context of ' + d.clip + ': loading\u2026'));
  r.after(box);
  const me = { i: d.i, el: box, audio: null };
  ctx = me;
  let c;
  try {
    c = await getJson('api/context?clip=' + encodeURIComponent(d.clip));
    if (!finite(c.from_s, c.to_s, c.begin_s, c.end_s, c.picture_width, c.picture_height) ||
        typeof c.audio !== 'string' || typeof c.picture !== 'string') throw new Error('the server\u2019s answer lacks a field');
  } catch (e) {
    if (ctx === me) { box.textContent = ''; box.appendChild(el('div', 'error', 'No context for ' + d.clip + ': ' + e.message)); }
    return;
  }
  if (ctx !== me) return;
  box.textContent = '';
  box.appendChild(el('div', 'cap', 'context: ' + offsetText(c.from_s) + ' \u2013 ' + offsetText(c.to_s) + ' of ' +
    recs[d.recording] + '; the call from ' + offsetText(c.begin_s) + ' to ' + offsetText(c.end_s) + ' between the marked lines'));
  const pic = el('div', 'cpic');
  pic.appendChild(figure(c.picture, c.picture_width, c.picture_height, d,
    { from: c.from_s, begin: c.begin_s, end: c.end_s }, 'spectrogram of the context of ' + d.clip));
  box.appendChild(pic);
  const audio = el('audio');
  audio.controls = true;
  audio.preload = 'auto';
  audio.src = c.audio;
  playback(audio);
  audio.addEventListener('play', function () { player.pause(); });
  box.appendChild(audio);
  me.audio = audio;
  reveal(box);
  reveal(r);
  player.pause();
  const p = audio.play();
  if (p) p.catch(function () {});
}
function toggleContext() {
  if (!server || cur < 0) return;
  const d = dets[visible[cur]];
  if (ctx && ctx.i === d.i) closeContext(); else openContext(d);
}
player.addEventListener('play', function () { if (ctx && ctx.audio) ctx.audio.pause(); });

document.addEventListener('keydown', function (ev) {
  if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
  const t = ev.target;
  if (t && (t.tagName === 'SELECT' || t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
  let done = true;
  switch (ev.key) {
    case 'j': case 'ArrowDown': case 'ArrowRight': move(1); break;
    case 'k': case 'ArrowUp': case 'ArrowLeft': move(-1); break;
    case 'Home': move(-visible.length); break;
    case 'End': move(visible.length); break;
    case 'c': case 'C': case '1': mark('call'); break;
    case 'n': case 'N': case '2': mark('not_call'); break;
    case 'u': case 'U': case '3': mark('unsure'); break;
    case '0': case 'Backspace': case 'Delete': mark(''); break;
    case ' ': play(false); break;
    case 's': $('speed').value = $('speed').value === '1' ? '0.5' : '1'; settingsChanged(); break;
    case 'l': $('loop').checked = !$('loop').checked; settingsChanged(); break;
    case 'x': toggleContext(); break;
    default: done = false;
  }
  if (done) ev.preventDefault();
});
function settingsChanged() {
  save('speed', $('speed').value === '0.5' ? '0.5' : '');
  save('loop', $('loop').checked ? '1' : '');
  playback(player);
  if (ctx && ctx.audio) playback(ctx.audio);
}
list.addEventListener('click', function (ev) {
  const r = ev.target.closest('.det');
  if (!r || ev.target.closest('audio')) return;
  const pos = visible.indexOf(Number(r.dataset.i));
  if (pos < 0) return;
  setFocus(pos, false);
  const b = ev.target.closest('button');
  if (b && b.classList.contains('play')) play(true);
  if (b && b.classList.contains('ctx')) toggleContext();
  if (b) b.blur();
});
for (const pager of document.querySelectorAll('.pager')) {
  pager.querySelector('.prev').addEventListener('click', function () { setFocus(pageStart - PAGE, true); this.blur(); });
  pager.querySelector('.next').addEventListener('click', function () { setFocus(pageStart + PAGE, true); this.blur(); });
}
for (const id of ['f-rec', 'f-night', 'f-mark', 'f-order', 'f-score']) {
  $(id).addEventListener('change', function () { applyFilters(); this.blur(); });
}
$('tz').addEventListener('change', function () {
  save('tz', this.value);
  this.blur();
  fillFilters(); showTimes(); applyFilters(); drawSummary();
});
for (const id of ['speed', 'loop']) $(id).addEventListener('change', function () { settingsChanged(); this.blur(); });
$('autoplay').addEventListener('change', function () { save('autoplay', this.checked ? '1' : ''); this.blur(); });
$('retry').addEventListener('click', function () { sendPending(); this.blur(); });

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

// Import (opened from disk): review.csv as the server writes it (clip, mark,
// reviewer, time, and the detection's key) or this page's export
// (detections.csv's columns and review). Read as the scanner reads them:
// each line stands alone, so a line cut short or unreadable is passed over
// and counted and reading goes on at the next; an export's empty review is
// no word on a detection; a later time beats an earlier one, a timed mark an
// untimed one, else the last line of a clip wins; an empty mark of the
// server's file takes it back.
const HEADER = 'clip,mark,reviewer,time,recording,sample,file';
const UTC_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$/;
// One record at i, strictly (a quote may only open and close a field);
// multi: a quoted field may hold line ends. null when it does not parse.
function csvRecord(text, i, multi) {
  const f = [''];
  let quoted = false, wasQuoted = false, after = false;
  while (i < text.length) {
    const c = text[i++];
    const k = f.length - 1;
    if (quoted) {
      if (c === '"' && text[i] === '"') { f[k] += '"'; i++; }
      else if (c === '"') { quoted = false; after = true; }
      else if (c === '\n' && !multi) return null;
      else f[k] += c;
      continue;
    }
    if (c === '\n' || (c === '\r' && text[i] === '\n')) return { fields: f, end: c === '\r' ? i + 1 : i };
    if (c === ',') { f.push(''); wasQuoted = after = false; }
    else if (c === '"') {
      if (wasQuoted || !/^[ \t]*$/.test(f[k])) return null;
      f[k] = ''; quoted = wasQuoted = true;
    } else if (after) { if (c !== ' ' && c !== '\t') return null; }
    else if (c === '\r') return null;
    else f[k] += c;
  }
  return null;  // no line end: cut short
}
function nextLine(text, i) { const k = text.indexOf('\n', i); return k < 0 ? text.length : k + 1; }
// A keyed line's name, with '%', CR and LF as %25, %0D and %0A; null when malformed.
function oneLineName(s) {
  if (!/^(?:[^%]|%[0-9A-Fa-f]{2})*$/.test(s)) return null;
  return s.replace(/%([0-9A-Fa-f]{2})/g, function (m, h) { return String.fromCharCode(parseInt(h, 16)); });
}
// A line's mark: { clip, mark, time }, 'none' (marks nothing) or null (unreadable).
function lineMark(f, form) {
  if (f.length === 1 && f[0] === '') return 'none';
  let m;
  if (form.server) {
    if (f.length !== 4 && f.length !== 7) return null;
    m = { clip: f.length === 7 ? oneLineName(f[0]) : f[0], mark: f[1], time: f[3] };
    if (f.length === 7 && (f[4] || f[5] || f[6]) && !(oneLineName(f[4]) !== null && /^-?\d+$/.test(f[5]) && /^(-|\d+:[0-9a-fA-F]{16})$/.test(f[6]))) return null;
  } else {
    if (f.length !== form.columns) return null;
    m = { clip: f[form.clip], mark: f[form.mark], time: form.time >= 0 ? f[form.time] : '' };
  }
  if (!m.clip || (m.mark !== '' && !MARKS[m.mark]) || (m.time && !UTC_TIME.test(m.time))) return null;
  return !form.server && m.mark === '' ? 'none' : m;
}
function readLines(text, pos, form) {
  const marks = [];
  let bad = 0;
  const single = function (at) { const r = csvRecord(text, at, false); return r ? { m: lineMark(r.fields, form), end: r.end } : { m: null }; };
  while (pos < text.length) {
    let got = single(pos);
    // Only an export may hold a name with a line end, and only when no
    // line it would take in reads as a record of its own.
    if (got.m === null && !form.server) {
      const r = csvRecord(text, pos, true);
      const m = r ? lineMark(r.fields, form) : null;
      let swallows = false;
      for (let at = nextLine(text, pos); m !== null && at < r.end && !swallows; at = nextLine(text, at)) swallows = single(at).m !== null;
      if (m !== null && !swallows) got = { m: m, end: r.end };
    }
    if (got.m === null) { bad++; pos = nextLine(text, pos); continue; }
    if (got.m !== 'none') marks.push(got.m);
    pos = got.end;
  }
  return { marks: marks, bad: bad };
}
function readReviewFile(text) {
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  const first = csvRecord(text, 0, false);
  const head = first ? first.fields : [];
  const line = text.slice(0, nextLine(text, 0)).replace(/\r?\n$/, '');
  // A header a power cut left short of the server's own.
  const cut = line !== '' && line.length < HEADER.length && HEADER.startsWith(line) && line !== 'clip,mark,reviewer,time';
  const form = { server: head.length >= 4 && head[0] === 'clip' && head[1] === 'mark' && head[2] === 'reviewer' && head[3] === 'time',
                 columns: head.length, clip: head.indexOf('clip'),
                 mark: head.indexOf('mark') >= 0 ? head.indexOf('mark') : head.indexOf('review'), time: head.indexOf('time') };
  const named = form.clip >= 0 && form.mark >= 0;
  if (!form.server && !named && !cut) return { error: 'not a review file: the first line names no clip and mark (or review) columns' };
  const pos = first ? first.end : nextLine(text, 0);
  let got = readLines(text, pos, named ? form : { server: true });
  if (cut && named && !form.server) {
    const other = readLines(text, pos, { server: true });
    if (other.marks.length > got.marks.length) got = other;
  }
  const latest = new Map();
  for (const m of got.marks) {
    const was = latest.get(m.clip);
    if (was && (was.time ? !m.time || m.time < was.time : false)) continue;
    latest.delete(m.clip);
    latest.set(m.clip, m);
  }
  const out = new Map();
  for (const [clip, m] of latest) out.set(clip, m.mark);
  return { latest: out, bad: got.bad };
}
$('import').addEventListener('change', async function () {
  const file = this.files && this.files[0];
  this.blur();
  if (!file) return;
  const text = await file.text();
  this.value = '';
  const got = readReviewFile(text);
  const st = $('status'), msg = $('status-text');
  st.className = '';
  if (got.error) { msg.textContent = file.name + ': ' + got.error; st.className = 'unsaved'; return; }
  let here = 0, away = 0;
  for (const [clip, m] of got.latest) {
    const d = byClip.get(clip);
    if (!d) { away++; continue; }
    here++;
    if (d.mark !== m) setMark(d, m, true);
  }
  msg.textContent = file.name + ': read the marks of ' + here + (here === 1 ? ' detection' : ' detections') +
    (away ? '; ' + away + ' clip' + (away === 1 ? ' is' : 's are') + ' not on this page' : '') +
    (got.bad ? '; ' + got.bad + ' line' + (got.bad === 1 ? '' : 's') + ' passed over (cut short or unreadable)' : '') + '.';
  if (got.bad || away) st.className = 'unsaved';
});

// Summary charts, as SVG built here.
// Per recording while they are few; per site for a season of them.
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
  const z = zone();
  for (const d of dets) {
    const g = groupOf(d.recording);
    if (!counts.has(g)) counts.set(g, new Array(25).fill(0));
    const p = partsOf(d, z);
    counts.get(g)[p ? (p.h + 12) % 24 : 24]++;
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
      cell.appendChild(svg('title', {}, g + ', ' + (c === 24 ? 'no time' : p2((c + 12) % 24) + ':00') + ': ' + v));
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

// The share of reviewed detections marked call, per site, with its 95 %
// Wilson score interval: sound at small counts and at 0 or 1.
function wilson(k, n) {
  if (!n) return null;
  const z = 1.959963984540054, p = k / n, z2 = z * z;
  const centre = (p + z2 / (2 * n)) / (1 + z2 / n);
  const half = z * Math.sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / (1 + z2 / n);
  return { p: p, lo: Math.max(0, centre - half), hi: Math.min(1, centre + half) };
}
function pct(v) { return (100 * v).toFixed(1) + ' %'; }
function table(head, bodyRows) {
  const t = el('table');
  const hr = el('tr');
  for (const h of head) hr.appendChild(el('th', '', h));
  const th = el('thead');
  th.appendChild(hr);
  t.appendChild(th);
  const tb = el('tbody');
  for (const r of bodyRows) {
    const tr = el('tr');
    for (const c of r) tr.appendChild(el('td', '', c));
    tb.appendChild(tr);
  }
  t.appendChild(tb);
  return t;
}
function drawMeasures() {
  const box = $('measures');
  box.textContent = '';
  const by = new Map();
  for (const d of dets) {
    if (!by.has(d.siteName)) by.set(d.siteName, { call: 0, not_call: 0, unsure: 0, none: 0 });
    by.get(d.siteName)[d.mark || 'none']++;
  }
  const names = Array.from(by.keys()).sort();
  const all = { call: 0, not_call: 0, unsure: 0, none: 0 };
  const rowsOut = names.map(function (s) { const c = by.get(s); for (const k in all) all[k] += c[k]; return [s, c]; });
  if (names.length > 1) rowsOut.push(['all sites', all]);
  box.appendChild(table(['site', 'call', 'not a call', 'unsure', 'unmarked', 'share call', '95 % interval'],
    rowsOut.map(function (r) {
      const c = r[1], w = wilson(c.call, c.call + c.not_call);
      return [r[0], String(c.call), String(c.not_call), String(c.unsure), String(c.none),
              w ? pct(w.p) : '\u2014', w ? pct(w.lo) + ' \u2013 ' + pct(w.hi) : '\u2014'];
    })));
  box.appendChild(el('div', 'note', 'share call = call / (call + not a call); unsure and unmarked detections are left out.'));
}
function num(v, digits) { return typeof v === 'number' ? v.toFixed(digits) : '\u2014'; }
function drawEvaluation() {
  if (!evaluation.length) return;
  $('evaluation-box').hidden = false;
  const box = $('evaluation');
  box.textContent = '';
  const curve = evaluation.filter(function (r) {
    return /^(overall|all)$/i.test(r.level) && typeof r.threshold === 'number' &&
      typeof r.precision === 'number' && typeof r.recall === 'number';
  }).sort(function (a, b) { return a.threshold - b.threshold; });
  if (curve.length) {
    const W = 340, H = 280, L = 44, R = 12, T = 12, B = 40;
    const X = function (v) { return L + v * (W - L - R); };
    const Y = function (v) { return T + (1 - v) * (H - T - B); };
    const s = svg('svg', { width: W, height: H, role: 'img', id: 'pr-curve' });
    s.appendChild(svg('title', {}, 'Precision against recall over score thresholds'));
    for (let k = 0; k <= 5; k++) {
      const v = k / 5;
      s.appendChild(svg('line', { x1: X(0), x2: X(1), y1: Y(v), y2: Y(v), stroke: '#ddd' }));
      s.appendChild(svg('line', { x1: X(v), x2: X(v), y1: Y(0), y2: Y(1), stroke: '#ddd' }));
      s.appendChild(svg('text', { x: L - 4, y: Y(v) + 4, 'text-anchor': 'end' }, v.toFixed(1)));
      s.appendChild(svg('text', { x: X(v), y: Y(0) + 14, 'text-anchor': 'middle' }, v.toFixed(1)));
    }
    s.appendChild(svg('text', { x: X(0.5), y: H - 6, 'text-anchor': 'middle' }, 'recall'));
    const yl = svg('text', { x: 12, y: Y(0.5), 'text-anchor': 'middle', transform: 'rotate(-90 12 ' + Y(0.5) + ')' }, 'precision');
    s.appendChild(yl);
    let d = '';
    curve.forEach(function (r, k) { d += (k ? 'L' : 'M') + X(r.recall).toFixed(1) + ' ' + Y(r.precision).toFixed(1); });
    s.appendChild(svg('path', { d: d, fill: 'none', stroke: COLOURS[0], 'stroke-width': 1.5 }));
    for (const r of curve) {
      const c = svg('circle', { cx: X(r.recall).toFixed(1), cy: Y(r.precision).toFixed(1), r: 3, fill: COLOURS[0] });
      c.appendChild(svg('title', {}, 'score \u2265 ' + r.threshold + ': precision ' + num(r.precision, 3) + ', recall ' +
        num(r.recall, 3) + ' (' + r.tp + ' found, ' + r.fp + ' false, ' + r.fn + ' missed)'));
      s.appendChild(c);
    }
    box.appendChild(s);
  }
  const flat = evaluation.filter(function (r) { return typeof r.threshold !== 'number'; });
  if (flat.length) {
    box.appendChild(table(['level', 'name', 'found', 'false', 'missed', 'precision', 'recall', 'F1'],
      flat.map(function (r) {
        return [r.level, r.name, String(r.tp), String(r.fp), String(r.fn), num(r.precision, 3), num(r.recall, 3), num(r.f1, 3)];
      })));
  }
}

fitCards();
fillFilters();
showTimes();
const fromDisk = !/^https?:$/.test(location.protocol);
if (fromDisk) loadLocalMarks();
applyFilters();
drawSummary();
drawMeasures();
drawEvaluation();
showStatus();
window.qvReview = { exportCsv: exportCsv, readyAt: performance.now(), mode: fromDisk ? 'static' : '' };
document.documentElement.dataset.ready = '1';
if (fromDisk) {
  document.documentElement.dataset.mode = 'static';
} else {
  findServer().then(function (s) {
    if (s) startServer(s); else loadLocalMarks();
    window.qvReview.mode = s ? 'server' : 'static';
    document.documentElement.dataset.mode = window.qvReview.mode;
  });
}
})();
