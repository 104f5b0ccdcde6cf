// The built hub (HUB_BIN) in place of the fake: one process per loopback address, fed through the
// same /hub/ operations the app uses on the app port. It offers the feeding methods of FakeHub;
// the fake-only ones (dropped streams, fixed board ages) throw Unsupported, and the
// tests that need them are skipped against a real hub.
//
// NOT YET RUN AGAINST THE HUB: its hall routes and /hub/ operations are still being written. The
// path itself runs with fakehub-bin.mjs as HUB_BIN. Start-up follows the hub's command line
// (--app-port, --lan-port, --lan-bind, --root, --apk, --no-browser, --test-find, --test-ips;
// LOCALAPPDATA for the data folder).

import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export class Unsupported extends Error {}

async function freePort(host) {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.once('error', rej);
    s.listen(0, host, () => { const p = s.address().port; s.close(() => res(p)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class RealHub {
  constructor({ bin, host = '127.0.0.1', appDir }) {
    this.bin = bin;
    this.host = host;
    this.appDir = appDir;
    this.kind = 'real';
  }

  get base() { return `http://${this.host}:${this.port}`; }

  async start() {
    this.port = await freePort(this.host);
    this.appPort = await freePort('127.0.0.1');
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-realhub-'));
    fs.mkdirSync(path.join(this.tmp, 'apk'));
    fs.mkdirSync(path.join(this.tmp, 'data'));
    this.out = '';
    this.proc = spawn(this.bin, [
      '--no-browser', '--app-port', String(this.appPort), '--lan-port', String(this.port),
      '--lan-bind', this.host, '--root', this.appDir, '--apk', path.join(this.tmp, 'apk'),
    ], { env: { ...process.env, LOCALAPPDATA: path.join(this.tmp, 'data') }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.proc.stderr.on('data', (d) => { this.out += d; });
    for (let i = 0; i < 100; i++) {
      if (this.proc.exitCode != null) throw new Error(`hub exited with ${this.proc.exitCode}: ${this.out}`);
      try {
        const r = await fetch(this.base + '/hub/ping');
        if (r.ok) return this;
      } catch { /* not listening yet */ }
      await sleep(100);
    }
    throw new Error('hub did not answer /hub/ping on ' + this.base);
  }

  async stop() {
    if (this.proc && this.proc.exitCode == null) {
      this.proc.kill('SIGTERM');
      for (let i = 0; i < 50 && this.proc.exitCode == null; i++) await sleep(50);
      if (this.proc.exitCode == null) this.proc.kill('SIGKILL');
    }
    if (this.tmp) fs.rmSync(this.tmp, { recursive: true, force: true });
  }

  async api(op, body, { query = '', type = 'application/json' } = {}) {
    const r = await fetch(`http://127.0.0.1:${this.appPort}/hub/${op}${query}`, {
      method: 'POST', headers: { 'X-BV-Hub': '1', 'Content-Type': type },
      body: typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`/hub/${op}: ${r.status} ${text}`);
    try { return JSON.parse(text); } catch { return text; }
  }

  postScreen(p) { return this.api('screen', p); }
  setAds(cfg) { return this.api('ads', typeof cfg === 'string' ? cfg : JSON.stringify(cfg)); }
  putAdFile(id, data, ctype) { return this.api('adfile', new Uint8Array(data), { query: '?id=' + encodeURIComponent(id), type: ctype }); }
  postBoard(mat, state) { return this.api('board', state, { query: '?mat=' + mat }); }
  setWho(who) { return this.api('who', who); }

  dropScreens() { throw new Unsupported('dropping screen streams'); }
  setBoardAge() { throw new Unsupported('board ages'); }
}
