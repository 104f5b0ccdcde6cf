// A small stand-in for the hub's hall-network routes, in the hub's wire format: the screen stream's
// NDJSON records, the board summary and streams, the advert settings and files, and the ping
// reply. It serves the pages straight from the repository's pages/ folder and listens on one
// loopback address only. The page tests run on it when no built hub is given (HUB_BIN unset), a
// quick loop while a page is being written; the test command runs them on the built hub.
//
// The feeding methods (postScreen, setAds, putAdFile, postBoard, setWho) mirror what the app does
// through the real hub's /hub/ operations; RealHub in realhub.mjs offers the same ones. The methods
// marked "fake only" reach past the routes: dropScreens (RealHub restarts instead) and fixed board
// ages, for which a test takes a fake of its own even beside a real hub (Env.fake).

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

const MIME = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json', '.mp4': 'video/mp4',
  '.webm': 'video/webm', '.wav': 'audio/wav',
};
const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': '*',
  'Access-Control-Allow-Private-Network': 'true',
  'Access-Control-Max-Age': '600',
};
const NAME = /^[A-Za-z0-9_-]{1,64}$/;
const CHUNK = 30000;

// Stream records are built with their keys in byte order, as the hub writes them.
const rec = {
  open: () => ({ event: 'open' }),
  state: (s, items) => ({ event: 'state', interval: s.interval, items, on: s.on, sub: s.sub, title: s.title, ver: s.ver }),
  svg: (d, h, i, k, n) => ({ d, event: 'svg', h, i, k, n }),
  ready: (ver) => ({ event: 'ready', ver }),
  keepalive: () => ({ event: 'keepalive' }),
};
const jline = (o) => JSON.stringify(o) + '\n';
// The reply encoder of the hub escapes these three for HTML safety.
const replyJSON = (o) => JSON.stringify(o).replace(/[<>&]/g, (c) => '\\u00' + c.charCodeAt(0).toString(16));

export function slideHash(label, svg) {
  return crypto.createHash('sha1').update(Buffer.from(label, 'utf8')).update(Buffer.from([0]))
    .update(Buffer.from(svg, 'utf8')).digest('hex').slice(0, 12);
}

// Cuts at 30000 bytes, never inside a UTF-8 character.
export function svgChunks(svg) {
  let b = Buffer.from(svg, 'utf8');
  const out = [];
  while (b.length > CHUNK) {
    let cut = CHUNK;
    while ((b[cut] & 0xc0) === 0x80 && cut > 1) cut--;
    out.push(b.subarray(0, cut).toString('utf8'));
    b = b.subarray(cut);
  }
  out.push(b.toString('utf8'));
  return out;
}

export class FakeHub {
  constructor({ host = '127.0.0.1', port = 0, pagesDir, appDir } = {}) {
    this.host = host;
    this.port = port;
    this.pagesDir = pagesDir;
    this.appDir = appDir;
    this.kind = 'fake';
    this.screen = { ver: 0, on: false, title: '', sub: '', interval: 0, keys: [], slides: new Map() };
    this.streams = new Set();
    this.boards = new Map(); // mat -> {at: ms or null, subs}
    this.adCfg = null;       // text, as posted
    this.adFiles = new Map(); // id -> {ctype, data}
    this.who = {};
  }

  get base() { return `http://${this.host}:${this.port}`; }

  async start() {
    this.server = http.createServer((q, r) => this.handle(q, r));
    this.server.keepAliveTimeout = 1000;
    await new Promise((res, rej) => {
      this.server.once('error', rej);
      this.server.listen(this.port, this.host, res);
    });
    this.port = this.server.address().port;
    return this;
  }

  async stop() {
    for (const s of this.streams) { clearInterval(s.tick); s.res.destroy(); }
    this.streams.clear();
    for (const r of this.boardRes || []) r.destroy();
    if (!this.server) return;
    this.server.closeAllConnections?.();
    await new Promise((res) => this.server.close(() => res()));
    this.server = null;
  }

  // ---- feeding, as the app does through the hub's /hub/ operations ----

  // The screen programme: hash, compare with what is stored, and push only the changes.
  postScreen(p) {
    p = p || {};
    const s = this.screen;
    const seen = new Set(), keys = [], lines = [];
    let changed = 0;
    for (const it of Array.isArray(p.items) ? p.items : []) {
      const k = String(it.k ?? '');
      if (!k || seen.has(k) || keys.length >= 300) continue;
      if (!p.on) break;
      const item = { k, label: String(it.label ?? ''), mat: Number(it.mat ?? 0) | 0, at: String(it.at ?? ''), svg: String(it.svg ?? '') };
      item.h = slideHash(item.label, item.svg);
      seen.add(k);
      keys.push(k);
      const old = s.slides.get(k);
      if (!old || old.h !== item.h || old.at !== item.at) {
        s.slides.set(k, item);
        lines.push(...this.itemLines(item));
        changed++;
      }
    }
    for (const k of [...s.slides.keys()]) if (!seen.has(k)) s.slides.delete(k);
    const iv = Number.isInteger(p.interval) && p.interval >= 5 && p.interval <= 60 ? p.interval : 12;
    const same = !changed && !!p.on === s.on && String(p.title ?? '') === s.title && String(p.sub ?? '') === s.sub &&
      iv === s.interval && keys.length === s.keys.length && keys.every((k, i) => k === s.keys[i]);
    if (!same) {
      s.ver++;
      Object.assign(s, { on: !!p.on, title: String(p.title ?? ''), sub: String(p.sub ?? ''), interval: iv, keys });
      this.send([this.stateLine(), ...lines, jline(rec.ready(s.ver))]);
    }
    return { changed, screens: this.streams.size, ver: s.ver };
  }

  setAds(cfg) {
    this.adCfg = typeof cfg === 'string' ? cfg : JSON.stringify(cfg);
    let v = null;
    try { v = JSON.parse(this.adCfg); } catch { /* kept as text; nothing to keep files for */ }
    const keep = new Set();
    if (v && Array.isArray(v.list)) for (const e of v.list) if (e && typeof e.id === 'string') keep.add(e.id);
    if (v && v.comp && typeof v.comp === 'object' && typeof v.comp.id === 'string') keep.add('poster-' + v.comp.id);
    for (const id of [...this.adFiles.keys()]) if (!keep.has(id)) this.adFiles.delete(id);
    return { have: [...this.adFiles.keys()].sort() };
  }

  putAdFile(id, data, ctype) {
    const t = /^(video|image)\//.test(ctype || '') ? ctype : 'application/octet-stream';
    this.adFiles.set(id, { ctype: t, data: Buffer.from(data) });
  }

  postBoard(mat, state) {
    const b = this.boards.get(mat) || { at: null, subs: 0 };
    b.at = Date.now();
    b.state = state;
    delete b.age;
    this.boards.set(mat, b);
  }

  setWho(who) {
    const role = who && (who.role === 'hub' || who.role === 'mat') ? who.role : '';
    const mat = role === 'mat' && who.mat >= 1 && who.mat <= 30 ? who.mat : 0;
    this.who = role === 'mat' && !mat ? {} : role ? { role, mat, name: String(who.name ?? '') } : {};
  }

  // ---- fake only ----

  dropScreens() {
    for (const s of this.streams) { clearInterval(s.tick); s.res.end(); }
    this.streams.clear();
  }

  // The age stays as set, however long the test takes; -1: a mat with streams but no state.
  setBoardAge(mat, age) {
    const b = this.boards.get(mat) || { at: null, subs: 0 };
    b.at = age < 0 ? null : Date.now();
    b.age = age;
    this.boards.set(mat, b);
  }

  // ---- records ----

  itemLines(item) {
    const parts = svgChunks(item.svg);
    return parts.map((d, i) => jline(rec.svg(d, item.h, i, item.k, parts.length)));
  }

  stateLine() {
    const s = this.screen;
    const items = s.keys.filter((k) => s.slides.has(k)).map((k) => {
      const it = s.slides.get(k);
      return { k: it.k, label: it.label, mat: it.mat, at: it.at, h: it.h };
    });
    return jline(rec.state(s, items));
  }

  snapshot() {
    const s = this.screen, out = [this.stateLine()];
    for (const k of s.keys) if (s.slides.has(k)) out.push(...this.itemLines(s.slides.get(k)));
    out.push(jline(rec.ready(s.ver)));
    return out;
  }

  send(lines) {
    for (const s of this.streams) s.res.write(lines.join(''));
  }

  boardInfo() {
    let count = 0;
    try {
      const v = JSON.parse(this.adCfg);
      if (v && typeof v === 'object' && typeof v.mats === 'number') count = Math.trunc(v.mats);
    } catch { /* no settings */ }
    const mats = [...this.boards.entries()].sort((a, b) => a[0] - b[0]).map(([n, b]) => ({
      n, subs: b.subs, age: b.at == null ? -1 : b.age ?? Math.trunc((Date.now() - b.at) / 1000), state: b.at != null,
    }));
    return { ads: this.adCfg != null, count, mats };
  }

  // ---- routes ----

  handle(q, r) {
    let p;
    try { p = decodeURIComponent(new URL(q.url, 'http://x').pathname); } catch { p = q.url; }
    r.setHeader('X-Content-Type-Options', 'nosniff');
    const key = p.replace(/^\/+|\/+$/g, '');
    if (q.method === 'OPTIONS') { r.writeHead(204, CORS); return r.end(); }
    if (key === 'tv') return this.page(r, 'tv.html');
    if (key === 'screen') return this.page(r, 'screen.html');
    if (key === 'logo.png') return this.file(q, r, path.join(this.appDir, 'logo-192.png'), 'image/png');
    if (key === 'app') return this.redirect(r, '/app/');
    if (key.startsWith('app/')) {
      const rel = key.slice(4) || 'index.html';
      if (rel.split('/').includes('..') || (q.method !== 'GET' && q.method !== 'HEAD')) return this.notFound(r);
      return this.file(q, r, path.join(this.appDir, rel));
    }
    if (key === 'screen/json' && q.method === 'GET') return this.stream(q, r);
    if (key === 'hub/ping') {
      const w = this.who;
      const body = w.role ? replyJSON({ hub: 1, mat: w.mat, name: w.name, role: w.role }) : '{"hub":1}';
      r.writeHead(200, { ...CORS, 'Content-Type': 'application/json' });
      return r.end(body);
    }
    if (key.startsWith('board/')) return this.board(q, r, key.slice(6));
    return this.notFound(r);
  }

  page(r, name) {
    const body = fs.readFileSync(path.join(this.pagesDir, name));
    r.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' });
    r.end(body);
  }

  board(q, r, rest) {
    const json = (o) => {
      r.writeHead(200, { ...CORS, 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
      r.end(o + '\n');
    };
    if (rest === 'info' && q.method === 'GET') return json(replyJSON(this.boardInfo()));
    if (rest === 'ads.json' && q.method === 'GET') {
      return json('{"cfg":' + (this.adCfg ?? 'null') + ',"files":' + JSON.stringify([...this.adFiles.keys()].sort()) + '}');
    }
    if (rest.startsWith('file/') && q.method === 'GET') {
      const id = rest.slice(5), f = NAME.test(id) && this.adFiles.get(id);
      if (!f) return this.notFound(r);
      r.writeHead(200, {
        ...CORS, 'Content-Type': f.ctype, 'Cache-Control': 'no-cache', 'Content-Length': String(f.data.length),
        'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; sandbox",
      });
      return r.end(f.data);
    }
    const live = /^0*([1-9]|[12][0-9]|30)\/json$/.exec(rest);
    if (live && q.method === 'GET') return this.boardStream(q, r, +live[1]);
    return this.notFound(r);
  }

  // A mat's live stream, as far as the board summary sees it: one more subscriber while it is open.
  boardStream(q, r, mat) {
    const b = this.boards.get(mat) || { at: null, subs: 0 };
    this.boards.set(mat, b);
    b.subs++;
    r.writeHead(200, { ...CORS, 'Content-Type': 'application/x-ndjson; charset=utf-8', 'Cache-Control': 'no-store' });
    r.write(jline({ event: 'open', mat }));
    if (b.at != null) r.write(jline({ ageMs: Date.now() - b.at, d: b.state, event: 'state', mat }));
    let gone = false;
    const end = () => { if (!gone) { gone = true; b.subs--; } };
    q.on('close', end);
    r.on('close', end);
    this.boardRes = (this.boardRes || new Set()).add(r);
  }

  stream(q, r) {
    r.writeHead(200, {
      ...CORS, 'Content-Type': 'application/x-ndjson; charset=utf-8', 'Cache-Control': 'no-store', 'X-Accel-Buffering': 'no',
    });
    const s = { res: r, tick: setInterval(() => r.write(jline(rec.keepalive())), 25000) };
    s.tick.unref();
    r.write([jline(rec.open()), ...this.snapshot()].join(''));
    this.streams.add(s);
    const end = () => { clearInterval(s.tick); this.streams.delete(s); };
    q.on('close', end);
    r.on('close', end);
  }

  file(q, r, file, type) {
    let st;
    try { st = fs.statSync(file); } catch { return this.notFound(r); }
    if (!st.isFile()) return this.notFound(r);
    const ctype = type || MIME[path.extname(file).toLowerCase()] || 'application/octet-stream';
    const m = /^bytes=(\d*)-(\d*)$/.exec(q.headers.range || '');
    if (m && (m[1] || m[2])) {
      let a = m[1] ? +m[1] : st.size - +m[2], b = m[1] && m[2] ? +m[2] : st.size - 1;
      b = Math.min(b, st.size - 1);
      if (a > b || a >= st.size) { r.writeHead(416, { 'Content-Range': `bytes */${st.size}` }); return r.end(); }
      r.writeHead(206, { 'Content-Type': ctype, 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${a}-${b}/${st.size}`, 'Content-Length': String(b - a + 1) });
      return q.method === 'HEAD' ? r.end() : fs.createReadStream(file, { start: a, end: b }).pipe(r);
    }
    r.writeHead(200, { 'Content-Type': ctype, 'Accept-Ranges': 'bytes', 'Content-Length': String(st.size) });
    return q.method === 'HEAD' ? r.end() : fs.createReadStream(file).pipe(r);
  }

  redirect(r, to) { r.writeHead(302, { Location: to }); r.end(); }

  notFound(r) {
    r.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    r.end('404 page not found\n');
  }
}
