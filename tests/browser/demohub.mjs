// The built hub (HUB_BIN) serving the sample app folder demo/app, for the sample app's page tests.
// Everything stays on loopback: the hall server binds a 127.x address, that address is the hub's
// only hall address (--test-ips), and hub discovery probes only the list given (--test-find).

import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort(host = '127.0.0.1') {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.once('error', rej);
    s.listen(0, host, () => { const p = s.address().port; s.close(() => res(p)); });
  });
}

export class DemoHub {
  // appPort and lanPort: the ports of a hub that went away, for a fresh one in its place.
  constructor({ bin, root, host = '127.0.0.1', lanPort = 0, appPort = 0, find = '' }) {
    Object.assign(this, { bin, root, host, lanPort, appPort, find });
  }

  get app() { return `http://127.0.0.1:${this.appPort}`; }
  get hall() { return `http://${this.host}:${this.lanPort}`; }

  async start() {
    this.lanPort ||= await freePort(this.host);
    this.appPort ||= await freePort('127.0.0.1');
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-demohub-'));
    fs.mkdirSync(path.join(this.tmp, 'apk'));
    fs.mkdirSync(path.join(this.tmp, 'data'));
    this.out = '';
    const args = ['--no-browser', '--app-port', String(this.appPort), '--lan-port', String(this.lanPort),
      '--lan-bind', this.host, '--test-ips', this.host, '--test-find', this.find || this.host,
      '--root', this.root, '--apk', path.join(this.tmp, 'apk')];
    this.proc = spawn(this.bin, args, {
      // The autostart switch writes an XDG entry: keep it inside the test's folder.
      env: { ...process.env, LOCALAPPDATA: path.join(this.tmp, 'data'), XDG_CONFIG_HOME: path.join(this.tmp, 'config') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.proc.stderr.on('data', (d) => { this.out += d; });
    this.exited = new Promise((r) => this.proc.once('exit', (code) => r(code)));
    for (let i = 0; i < 100; i++) {
      if (this.proc.exitCode != null) throw new Error(`hub exited with ${this.proc.exitCode}: ${this.out}`);
      try {
        // Its own status names its hall port: no other program (a hub of a test file running at
        // the same time) is taken for this one.
        const [a, b] = await Promise.all([fetch(this.hall + '/hub/ping'), fetch(this.app + '/hub/info')]);
        if (a.ok && b.ok && (await b.json()).port === this.lanPort) return this;
      } catch { /* not listening yet */ }
      await sleep(100);
    }
    throw new Error('hub did not answer on ' + this.hall);
  }

  async info() { return (await fetch(this.app + '/hub/info')).json(); }

  log() {
    try { return fs.readFileSync(path.join(this.tmp, 'data', 'Brimvale', 'hub.log'), 'utf8'); } catch { return ''; }
  }

  // Gone at once, as when the laptop's hub crashes or is ended from the task manager.
  async kill() {
    if (this.proc && this.proc.exitCode == null && this.proc.signalCode == null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }

  async stop() {
    if (this.proc && this.proc.exitCode == null && this.proc.signalCode == null) {
      this.proc.kill('SIGTERM');
      for (let i = 0; i < 50 && this.proc.exitCode == null; i++) await sleep(50);
      if (this.proc.exitCode == null) this.proc.kill('SIGKILL');
    }
    if (this.tmp) fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}
