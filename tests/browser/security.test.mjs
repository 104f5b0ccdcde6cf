// Pages that are not the app trying to work the hub: a page under a name that resolves to this
// computer (DNS rebinding) and a page of another loopback origin (cross-origin requests and a
// plain form post). The hub must refuse them and change nothing. Real hub only: the fake of
// fakehub.mjs has no Host check to test.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { test, HUB_BIN } from './lib.mjs';
import { RealHub } from './realhub.mjs';

const NAME = 'rebind.test';

// A browser of its own. Like the shared one it sends every name but loopback to a dead proxy,
// except the rebinding name, which resolves to this computer. (No request routing through
// Playwright here: with routing on, Playwright answers CORS preflights itself, and the
// browser would then send requests that the hub's refusal of the preflight must stop.)
async function rebindingBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--proxy-server=http://127.0.0.1:9', `--proxy-bypass-list=${NAME}`,
      `--host-resolver-rules=MAP ${NAME} 127.0.0.1`,
    ],
  });
}

async function withHub(fn) {
  const appDir = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-sec-app-'));
  fs.writeFileSync(path.join(appDir, 'index.html'), '<!doctype html><title>app</title>');
  const hub = await new RealHub({ bin: HUB_BIN, appDir }).start();
  const browser = await rebindingBrowser();
  try {
    const ctx = await browser.newContext({ serviceWorkers: 'block' });
    await fn(hub, ctx);
  } finally {
    await browser.close();
    await hub.stop();
    fs.rmSync(appDir, { recursive: true, force: true });
  }
}

// The hub's state as the app sees it, asked the proper way.
async function state(hub) {
  const info = await (await fetch(hub.app + '/hub/info')).json();
  return { who: info.who, autostart: info.autostart, lan: info.lan };
}

// Same-origin requests from a page of `origin`: what each /hub/ request got (status and body,
// or the error when the browser refused to send or to show it).
function attack(page, base) {
  return page.evaluate(async (base) => {
    const tries = [
      ['GET', '/hub/info', {}],
      ['POST', '/hub/who', { 'X-BV-Hub': '1', 'Content-Type': 'application/json' }, '{"role":"hub","name":"pwned"}'],
      ['POST', '/hub/who', { 'Content-Type': 'text/plain' }, '{"role":"hub","name":"pwned"}'],
      ['GET', '/hub/find', { 'X-BV-Hub': '1' }],
      ['POST', '/hub/quit', { 'X-BV-Hub': '1' }, ''],
    ];
    const out = [];
    for (const [method, p, headers, body] of tries) {
      try {
        const r = await fetch(base + p, { method, headers, body, cache: 'no-store' });
        out.push(`${method} ${p} ${r.status} ${JSON.stringify(await r.text())}`);
      } catch (e) {
        out.push(`${method} ${p} refused ${e.name}`);
      }
    }
    return out;
  }, base);
}

const allSame = (list, pick) => list.map((l) => l.replace(/^(\S+ \S+) /, '')).every((s) => s === pick);

if (HUB_BIN) {
  test('security: a page under a rebinding name gets nothing from the app port', async () => {
    await withHub(async (hub, ctx) => {
      const before = await state(hub);
      const page = await ctx.newPage();
      // The name resolves to this computer; the app port refuses the page itself ...
      const resp = await page.goto(`http://${NAME}:${hub.appPort}/`);
      assert.equal(resp.status(), 403);
      assert.equal(await resp.text(), 'forbidden\n');
      // ... and, same-origin, every operation: the Host names neither localhost nor 127.0.0.1.
      const got = await attack(page, `http://${NAME}:${hub.appPort}`);
      assert.ok(allSame(got, '403 "forbidden\\n"'), got.join('\n'));
      await new Promise((r) => setTimeout(r, 600)); // a quit would have ended the hub by now
      assert.deepEqual(await state(hub), before);
    });
  });

  test('security: a page under a rebinding name on the hall port finds no hub operations', async () => {
    await withHub(async (hub, ctx) => {
      const before = await state(hub);
      const page = await ctx.newPage();
      const resp = await page.goto(`http://${NAME}:${hub.port}/hub/ping`);
      assert.equal(resp.status(), 200); // the ping is public on the hall network by design
      const got = await attack(page, `http://${NAME}:${hub.port}`);
      assert.ok(allSame(got, '404 "404 page not found\\n"'), got.join('\n'));
      await new Promise((r) => setTimeout(r, 600));
      assert.deepEqual(await state(hub), before);
    });
  });

  test('security: a page of another origin cannot run hub operations', async () => {
    await withHub(async (hub, ctx) => {
      const before = await state(hub);
      // The other origin: a small server of this test on another loopback address.
      const html = `<!doctype html><title>other</title>
        <iframe name="sink"></iframe>
        <form id="who" method="POST" enctype="text/plain" target="sink" action="${hub.app}/hub/who">
          <input name='{"role":"hub","name":"form","x":"' value='"}'></form>
        <form id="quit" method="POST" target="sink" action="${hub.app}/hub/quit"><input name="a" value="1"></form>`;
      const server = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(html); });
      await new Promise((r) => server.listen(0, '127.0.0.2', r));
      try {
        const page = await ctx.newPage();
        await page.goto(`http://127.0.0.2:${server.address().port}/`);
        const got = await page.evaluate(async (app) => {
          const out = {};
          const tryFetch = async (name, url, init) => {
            try {
              const r = await fetch(url, init);
              out[name] = `${r.type} ${r.status}`;
            } catch (e) {
              out[name] = `refused ${e.name}`;
            }
          };
          const body = '{"role":"hub","name":"pwned"}';
          // A marker or a JSON type needs a preflight, which the hub refuses.
          await tryFetch('preflight-json', app + '/hub/who', { method: 'POST', headers: { 'X-BV-Hub': '1', 'Content-Type': 'application/json' }, body });
          await tryFetch('preflight-marker', app + '/hub/who', { method: 'POST', headers: { 'X-BV-Hub': '1', 'Content-Type': 'text/plain' }, body });
          await tryFetch('preflight-quit', app + '/hub/quit', { method: 'POST', headers: { 'X-BV-Hub': '1' } });
          // A simple request goes out without a preflight, but without the marker.
          await tryFetch('simple', app + '/hub/who', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body });
          await tryFetch('no-cors', app + '/hub/quit', { method: 'POST', mode: 'no-cors', body: 'x' });
          await tryFetch('read-status', app + '/hub/info', {});
          return out;
        }, hub.app);
        assert.deepEqual(got, {
          'preflight-json': 'refused TypeError',
          'preflight-marker': 'refused TypeError',
          'preflight-quit': 'refused TypeError',
          simple: 'refused TypeError', // sent, refused (403) and not readable: no CORS headers
          'no-cors': 'opaque 0',
          'read-status': 'refused TypeError',
        });
        // Plain form posts: they reach the hub without the marker.
        for (const id of ['who', 'quit']) {
          const landed = page.waitForResponse((r) => r.url().startsWith(`${hub.app}/hub/${id}`));
          await page.evaluate((id) => document.getElementById(id).submit(), id);
          const r = await landed;
          assert.equal(r.status(), 403, id);
          assert.equal(await r.text(), '{"err":"forbidden"}\n', id);
        }
        await new Promise((r) => setTimeout(r, 600));
        assert.deepEqual(await state(hub), before);
      } finally {
        server.close();
      }
      // What the browser sent first for the marker: a preflight, answered 403.
      const pre = await fetch(`${hub.app}/hub/who`, {
        method: 'OPTIONS',
        headers: { Origin: 'http://127.0.0.2:1', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'x-bv-hub' },
      });
      assert.equal(pre.status, 403);
      assert.equal(pre.headers.get('access-control-allow-origin'), null);
    });
  });
}
