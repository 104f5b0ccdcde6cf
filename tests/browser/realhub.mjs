// The built hub (HUB_BIN) serving and feeding the pages: one process per loopback address, with
// its own app port, hall port, APK folder and data folder (LOCALAPPDATA, so each keeps its own
// identity file), fed through the same /hub/ operations the app uses on the app port.
//
// It offers the feeding methods of FakeHub. A lost screen stream is a real one: the hub is stopped
// and started again on the same ports and data folder (its programme is gone then, as after any
// restart; its identity stays). Fixed board ages have no counterpart on a real hub: a test that
// needs them takes a FakeHub of its own (Env.fake).

import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

async function freePort(host) {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.once('error', rej);
    s.listen(0, host, () => { const p = s.address().port; s.close(() => res(p)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const LOOPBACK = /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;

export class RealHub {
  constructor({ bin, host = '127.0.0.1', appDir }) {
    if (!LOOPBACK.test(host)) throw new Error('a test hub listens on loopback only, not ' + host);
    this.bin = bin;
    this.host = host;
    this.appDir = appDir;
    this.kind = 'real';
  }

  get base() { return `http://${this.host}:${this.port}`; }
  get app() { return `http://127.0.0.1:${this.appPort}`; }

  async start() {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-realhub-'));
    fs.mkdirSync(path.join(this.tmp, 'apk'));
    fs.mkdirSync(path.join(this.tmp, 'data'));
    // A port found free can be taken by someone else before the hub binds it: then try new ones.
    let err;
    for (let attempt = 0; attempt < 3; attempt++) {
      this.port = await freePort(this.host);
      this.appPort = await freePort('127.0.0.1');
      try {
        await this.launch();
        return this;
      } catch (e) {
        err = e;
        await this.halt();
      }
    }
    throw err;
  }

  // The hub on this object's ports and folders; resolves once it serves both ports as ours.
  async launch() {
    this.out = '';
    this.spawnErr = null;
    const args = [
      '--no-browser', '--app-port', String(this.appPort), '--lan-port', String(this.port), '--lan-bind', this.host,
      '--root', this.appDir, '--apk', path.join(this.tmp, 'apk'),
    ];
    const proc = spawn(this.bin, args, {
      env: { ...process.env, LOCALAPPDATA: path.join(this.tmp, 'data') }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc = proc;
    proc.stdout.on('data', (d) => { this.out += d; });
    proc.stderr.on('data', (d) => { this.out += d; });
    proc.on('error', (e) => { this.spawnErr = e; });
    for (let i = 0; i < 100; i++) {
      if (this.spawnErr) throw new Error(`hub not started: ${this.spawnErr.message}`);
      if (proc.exitCode != null || proc.signalCode != null) {
        throw new Error(`hub exited (${proc.exitCode ?? proc.signalCode}): ${this.out}${this.log()}`);
      }
      try {
        // Its own status names its hall port and says the hall server runs: no other program
        // answers for these ports.
        const info = await (await fetch(this.app + '/hub/info', { signal: AbortSignal.timeout(2000) })).json();
        if (info.lan === true && info.port === this.port) {
          const ping = await fetch(this.base + '/hub/ping', { signal: AbortSignal.timeout(2000) });
          if (ping.ok) return this;
        }
      } catch { /* not listening yet */ }
      await sleep(100);
    }
    throw new Error(`hub did not come up on ${this.base} and ${this.app}${this.log()}`);
  }

  log() {
    try { return '\nhub.log:\n' + fs.readFileSync(path.join(this.tmp, 'data', 'Brimvale', 'hub.log'), 'utf8'); } catch { return ''; }
  }

  async halt() {
    const proc = this.proc;
    if (!proc || proc.exitCode != null || proc.signalCode != null || this.spawnErr) return;
    const ended = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 2500);
    await ended;
    clearTimeout(t);
  }

  // Stopped and started again: every open stream ends, the programme and the boards are gone.
  async restart() {
    await this.halt();
    await this.launch();
  }

  async stop() {
    await this.halt();
    if (this.tmp) fs.rmSync(this.tmp, { recursive: true, force: true });
  }

  async api(op, body, { query = '', type = 'application/json' } = {}) {
    const r = await fetch(`${this.app}/hub/${op}${query}`, {
      method: 'POST', headers: { 'X-BV-Hub': '1', 'Content-Type': type },
      body: typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`/hub/${op}${query}: ${r.status} ${text}`);
    try { return JSON.parse(text); } catch { return text; }
  }

  postScreen(p) { return this.api('screen', p); }
  setAds(cfg) { return this.api('ads', typeof cfg === 'string' ? cfg : JSON.stringify(cfg)); }
  putAdFile(id, data, ctype) { return this.api('adfile', new Uint8Array(data), { query: '?id=' + encodeURIComponent(id), type: ctype }); }
  postBoard(mat, state) { return this.api('board', state, { query: '?mat=' + mat }); }
  setWho(who) { return this.api('who', who); }

  // Every open screen stream ends, as when the hall loses the hub for a moment.
  dropScreens() { return this.restart(); }
  setBoardAge() { throw new Error('a real hub has no fixed board ages: take Env.fake for them'); }
}
