#!/usr/bin/env node
// The fake hub behind the hub's own command line and /hub/ operations, so the real-hub path of the
// page tests (realhub.mjs) can be run before the real hub exists:
//   HUB_BIN=tests/browser/fakehub-bin.mjs node tests/browser/run.mjs
// Only what those tests use: --app-port, --lan-port, --lan-bind, --root; the rest is accepted and ignored.

import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeHub } from './fakehub.mjs';

const opts = {};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const m = /^--?([a-z-]+)(?:=(.*))?$/.exec(argv[i]);
  if (!m) break;
  if (m[2] !== undefined) opts[m[1]] = m[2];
  else if (['hidden', 'no-browser'].includes(m[1])) opts[m[1]] = 'true';
  else opts[m[1]] = argv[++i];
}

const here = path.dirname(fileURLToPath(import.meta.url));
const hub = await new FakeHub({
  host: opts['lan-bind'] || '127.0.0.1', port: +(opts['lan-port'] || 47816),
  pagesDir: path.resolve(here, '..', '..', 'pages'), appDir: opts.root,
}).start();

const body = (q) => new Promise((res) => { const parts = []; q.on('data', (d) => parts.push(d)); q.on('end', () => res(Buffer.concat(parts))); });
const app = http.createServer(async (q, r) => {
  const u = new URL(q.url, 'http://x');
  const reply = (status, o) => {
    r.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    r.end(typeof o === 'string' ? o : JSON.stringify(o) + '\n');
  };
  if (q.method !== 'POST' || q.headers['x-bv-hub'] !== '1') return reply(403, '{"err":"forbidden"}\n');
  const b = await body(q);
  try {
    switch (u.pathname) {
      case '/hub/screen': return reply(200, hub.postScreen(JSON.parse(b.toString() || 'null')));
      case '/hub/ads': return reply(200, hub.setAds(b.toString()));
      case '/hub/adfile': hub.putAdFile(u.searchParams.get('id'), b, q.headers['content-type']); return reply(200, '{"ok":1}');
      case '/hub/board': hub.postBoard(+u.searchParams.get('mat'), JSON.parse(b.toString())); return reply(200, '{"ok":1}');
      case '/hub/who': hub.setWho(JSON.parse(b.toString() || 'null') || {}); return reply(200, hub.who);
      default: return reply(404, '{"err":"not found"}\n');
    }
  } catch {
    return reply(400, '{"err":"bad json"}\n');
  }
});
app.listen(+(opts['app-port'] || 47815), '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
