// A tiny stand-in for the review server, enough to drive the page in its
// served mode: the scan folder's files at their relative URLs and the four
// routes the page uses (api/state, api/mark, api/context and the context's
// sound and picture). Marks are kept in memory as review.csv's lines; the
// context of a clip is the clip itself, starting 0.2 s before the call.
//
// state.fail: when set, api/mark answers 500 with it as the error.
// state.noContext: clips whose context is refused.
// api: false serves the files alone, as a plain file server would.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const TYPES = { '.html': 'text/html; charset=utf-8', '.wav': 'audio/wav', '.png': 'image/png', '.json': 'application/json' };
const MARKS = new Set(['', 'call', 'not_call', 'unsure']);

export function startStandIn(dir, detections, { reviewer = 'alice', api = true } = {}) {
  const root = path.resolve(dir);
  const state = { lines: [], posts: [], fail: '', noContext: new Set() };
  const byClip = new Map(detections.map((d) => [d.clip, d]));
  const json = (res, code, body) => {
    res.writeHead(code, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(body));
  };
  const send = (res, file) => fs.readFile(file, (err, data) => {
    if (err) return json(res, 404, { error: 'not found' });
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(data);
  });
  // A path inside the folder, or null.
  const inside = (rel) => {
    const p = path.resolve(root, rel);
    return p.startsWith(root + path.sep) ? p : null;
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    const clip = url.searchParams.get('clip') || '';
    if (api && url.pathname === '/api/state') {
      const since = Math.max(0, Number(url.searchParams.get('since')) || 0);
      return json(res, 200, { version: state.lines.length, reviewer, context_s: 3, marks: state.lines.slice(since) });
    }
    if (api && url.pathname === '/api/mark' && req.method === 'POST') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const form = new URLSearchParams(body);
        // The page names a detection by id: its clip's name percent-encoded.
        const id = form.get('id');
        let named = form.get('clip');
        try { if (id !== null) named = decodeURIComponent(id); } catch (e) { named = null; }
        const post = { type: req.headers['content-type'], clip: named, mark: form.get('mark') };
        state.posts.push(post);
        if (state.fail) return json(res, 500, { error: state.fail });
        if (post.type !== 'application/x-www-form-urlencoded' || !byClip.has(post.clip) || !MARKS.has(post.mark)) {
          return json(res, 400, { error: 'bad mark' });
        }
        state.lines.push({ clip: post.clip, mark: post.mark, reviewer, time: new Date().toISOString() });
        return json(res, 200, { version: state.lines.length });
      });
      return undefined;
    }
    if (api && url.pathname === '/api/context') {
      const d = byClip.get(clip);
      const png = d && inside(d.clip + '.png');
      if (!d || state.noContext.has(clip) || !png) return json(res, 404, { error: 'no context for this clip' });
      const head = fs.readFileSync(png).subarray(16, 24);
      const q = encodeURIComponent(clip);
      return json(res, 200, { from_s: d.begin_s - 0.2, to_s: d.begin_s + 0.8, begin_s: d.begin_s, end_s: d.begin_s + 0.3,
                              audio: `api/context.wav?clip=${q}`, picture: `api/context.png?clip=${q}`,
                              picture_width: head.readUInt32BE(0), picture_height: head.readUInt32BE(4) });
    }
    if (api && (url.pathname === '/api/context.wav' || url.pathname === '/api/context.png')) {
      const file = byClip.has(clip) && inside(clip + (url.pathname.endsWith('.png') ? '.png' : ''));
      return file ? send(res, file) : json(res, 404, { error: 'no context for this clip' });
    }
    let rel;
    try { rel = decodeURIComponent(url.pathname).replace(/^\/+/, ''); } catch { return json(res, 400, { error: 'bad path' }); }
    const file = inside(rel || 'index.html');
    return file ? send(res, file) : json(res, 404, { error: 'not found' });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}/`,
      state,
      close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
    }));
  });
}
