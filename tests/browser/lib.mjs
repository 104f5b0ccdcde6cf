// The page-test harness: Debian's Chromium through playwright-core, hubs on loopback addresses
// (the fake of fakehub.mjs, or the built hub when HUB_BIN is set), a fresh browser context per
// page, Playwright's clock for timers, and a recording stand-in for the Android screen app's bridge.

import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { FakeHub } from './fakehub.mjs';
import { RealHub } from './realhub.mjs';
import { appFolder, mediaFixtures } from './fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = process.env.REPO || path.resolve(here, '..', '..');
export const PAGES = path.join(REPO, 'pages');

// HUB_BIN set (as the test command does): the pages are served and fed by the built hub, see
// realhub.mjs. Without it, or with HUB_FAKE=1, by the fake of fakehub.mjs.
export const HUB_BIN = process.env.HUB_FAKE === '1' ? '' : (process.env.HUB_BIN || '');

export const T0 = new Date(2025, 2, 7, 10, 0, 0).getTime(); // 7 March 2025, 10:00 local time
export const FULL = { width: 1920, height: 1080 };
export const HD = { width: 1280, height: 720 };

export async function launch() {
  // Playwright gives every launch a fresh temporary --user-data-dir of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Belt and braces behind the routes of Env.open: anything not on loopback goes to a dead
      // proxy (loopback itself always bypasses a proxy).
      '--proxy-server=http://127.0.0.1:9',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

const LOOPBACK = /^(https?|wss?):\/\/127\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d+)?(\/|$)/;

// The bridge of the Android screen app, recording every call; a test answers through the page's
// own __hubFound and __hubLine, and can make calls throw through window.__bridgeThrow.
const BRIDGE = () => {
  window.__calls = [];
  window.__bridgeThrow = {};
  const call = (name) => function () {
    window.__calls.push([name].concat([].slice.call(arguments)));
    if (window.__bridgeThrow[name]) throw new Error(name + ' failed');
  };
  window.VADizidiv = { hubFind: call('hubFind'), hubOpen: call('hubOpen'), hubClose: call('hubClose'), keepScreen: call('keepScreen') };
};

export class Env {
  constructor(browser, media) {
    this.browser = browser;
    this.media = media;
    this.hubs = [];
    this.contexts = [];
    this.dirs = [];
    this.outside = []; // requests the pages tried to send off loopback (aborted before leaving)
  }

  get real() { return !!HUB_BIN; }

  async hub({ host = '127.0.0.1', intros = true } = {}) {
    const appDir = appFolder(this.media, { intros });
    this.dirs.push(appDir);
    const h = HUB_BIN ? new RealHub({ bin: HUB_BIN, host, appDir }) : new FakeHub({ host, pagesDir: PAGES, appDir });
    this.hubs.push(h);
    return h.start();
  }

  // The fake hub whatever HUB_BIN says: for what a real hub cannot be made to show on demand
  // (a board summary with fixed ages). It serves the pages from the repository's pages/ folder.
  async fake({ host = '127.0.0.1', intros = true } = {}) {
    const appDir = appFolder(this.media, { intros });
    this.dirs.push(appDir);
    const h = new FakeHub({ host, pagesDir: PAGES, appDir });
    this.hubs.push(h);
    return h.start();
  }

  // A page in a fresh context. clock: install Playwright's clock paused at T0.
  async open(url, { locale = 'ru-RU', viewport = FULL, reducedMotion = 'no-preference', clock = true,
    bridge = false, storage = null, goto = true } = {}) {
    const ctx = await this.browser.newContext({ locale, viewport, reducedMotion, serviceWorkers: 'block' });
    this.contexts.push(ctx);
    await ctx.route((u) => !LOOPBACK.test(u.href) && !u.href.startsWith('data:'), (route) => {
      this.outside.push(route.request().url());
      return route.abort('addressunreachable');
    });
    if (storage) {
      await ctx.addInitScript((s) => {
        if (sessionStorage.getItem('__seeded')) return;
        sessionStorage.setItem('__seeded', '1');
        for (const k of Object.keys(s)) localStorage.setItem(k, s[k]);
      }, storage);
    }
    if (bridge) await ctx.addInitScript(BRIDGE);
    const page = await ctx.newPage();
    page.on('pageerror', (e) => { (page.errors ||= []).push(String(e)); });
    if (clock) {
      await page.clock.install({ time: T0 - 60000 });
      await page.clock.pauseAt(T0);
    }
    if (goto) await page.goto(url);
    return page;
  }

  async close() {
    for (const c of this.contexts) await c.close().catch(() => {});
    for (const h of this.hubs) await h.stop().catch(() => {});
    for (const d of this.dirs) fs.rmSync(d, { recursive: true, force: true });
  }
}

// Poll the page until fn(arg) is truthy; bounded, so a broken page fails instead of hanging.
export async function waitFor(page, fn, arg, what = 'condition', tries = 200) {
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      last = await page.evaluate(fn, arg);
      if (last) return last;
    } catch (e) {
      last = String(e.message).split('\n')[0]; // a navigation in progress: try again
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

export async function until(fn, what = 'condition', tries = 200) {
  for (let i = 0; i < tries; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export const tests = [];
export function test(name, fn) { tests.push({ name, fn }); }
