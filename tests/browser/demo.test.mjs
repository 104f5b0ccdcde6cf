// The sample app of demo/app driving the real hub (HUB_BIN): the secretary's page, the mat
// scoreboard, the referee's phone and the hub's own hall screen, each in Chromium. Screenshots of
// every page go to SHOTS_DIR (default: bv-demo-shots in the temp folder).
// Run alone: HUB_BIN=... node demo.test.mjs [part of a test name ...]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, tests, waitFor, until, REPO, HUB_BIN, Env, launch } from './lib.mjs';
import { DemoHub, freePort } from './demohub.mjs';

const ROOT = path.join(REPO, 'demo', 'app');
const SHOTS = process.env.SHOTS_DIR || path.join(os.tmpdir(), 'bv-demo-shots');
const DESK = { width: 1400, height: 1100 };
const PHONE = { width: 390, height: 844 };
const TV = { width: 1280, height: 720 };

async function demoHub(env, opts = {}) {
  const h = new DemoHub({ bin: HUB_BIN, root: ROOT, ...opts });
  env.hubs.push(h); // Env.close stops it
  return h.start();
}

// Real timers: these pages only talk to the hub; the hall screen alone gets the paused clock, so
// its rotation stays on the first slide while a result changes.
const open = (env, url, viewport, more = {}) => env.open(url, { clock: false, locale: 'en-US', viewport, ...more });

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: name.startsWith('secretary') });
}

const text = (page, sel) => page.evaluate((s) => { const el = document.querySelector(s); return el ? el.textContent : null; }, sel);
function noErrors(...pages) {
  for (const p of pages) if (p.errors && p.errors.length) throw new Error('page error: ' + p.errors.join('; '));
}

// The sample app talks to the real hub only: without HUB_BIN these tests are not registered.
const demoTest = HUB_BIN ? test : () => {};

demoTest('demo: the secretary posts a programme, the hall screen shows it, a changed result travels', async (env) => {
  const hub = await demoHub(env);
  const sec = await open(env, hub.app + '/', DESK);
  const scr = await env.open(hub.hall + '/screen?tv=1', { locale: 'en-US', viewport: TV });

  await sec.click('#scrPost');
  await waitFor(sec, () => /version 1, 4 slide/.test(document.getElementById('scrOut').textContent), null, 'programme posted');
  const first = await waitFor(scr, () => {
    const svg = document.querySelector('#card svg');
    return svg && document.getElementById('card').classList.contains('in') && svg.outerHTML;
  }, null, 'a slide on the hall screen');
  if (!first.includes('Men −63 kg')) throw new Error('first slide is not the first bracket');
  if ((await text(scr, '#title')) !== 'Brimvale Open — sample tournament') throw new Error('title: ' + await text(scr, '#title'));
  if ((await text(scr, '#pos')).replace(/\s/g, '') !== '1/4') throw new Error('position: ' + await text(scr, '#pos'));
  const korsak = (s) => s.split('A. Korsak').length - 1;
  if (korsak(first) !== 3) throw new Error('A. Korsak should stand in three rounds before the final is decided');
  await shot(scr, 'hall-screen');

  // The first final gets its winner: the slide on screen changes in place and shows the badge.
  await sec.click('#scrChange');
  await waitFor(sec, () => /version 2, 1 slide/.test(document.getElementById('scrOut').textContent), null, 'change posted');
  await waitFor(scr, () => {
    const svg = document.querySelector('#card svg');
    return svg && svg.outerHTML.split('A. Korsak').length - 1 === 4 && document.getElementById('fresh').classList.contains('on');
  }, null, 'the champion and the new-results badge on the hall screen');
  await shot(scr, 'hall-screen-changed');

  // Switched off: the hall screen says so.
  await sec.click('#scrToggle');
  await waitFor(scr, () => getComputedStyle(document.getElementById('msg')).display !== 'none' &&
    /not turned on/.test(document.getElementById('mp').textContent), null, 'the off message');
  await waitFor(sec, () => document.getElementById('scrToggle').textContent === 'Switch on', null, 'toggle label');
  await shot(sec, 'secretary-screen');
  noErrors(sec, scr);
});

demoTest('demo: a key granted by the secretary lets the referee phone score on the mat scoreboard', async (env) => {
  const hub = await demoHub(env);
  const sec = await open(env, hub.app + '/', DESK);
  await waitFor(sec, () => document.getElementById('lan').textContent === 'serving', null, 'status');
  await sec.fill('#matN', '3');
  await sec.click('#keyBtn');
  const addrs = await waitFor(sec, () => {
    const a = [...document.querySelectorAll('#keyInfo a')].map((x) => x.href);
    return a.length === 2 && a;
  }, null, 'referee and scoreboard addresses');
  const [refUrl, tvUrl] = addrs;
  const m = /^(http:\/\/[^/]+)\/app\/referee\.html\?mat=3&k=([A-Za-z0-9_-]{24})$/.exec(refUrl);
  if (!m || m[1] !== hub.hall) throw new Error('referee address: ' + refUrl);
  if (tvUrl !== hub.hall + '/app/index.html?tv=1&mat=3') throw new Error('scoreboard address: ' + tvUrl);

  const tv = await open(env, tvUrl, TV);
  await waitFor(tv, () => document.body.dataset.conn === 'on' && /Waiting/.test(document.getElementById('tvIdle').textContent),
    null, 'scoreboard connected and waiting');

  const ref = await open(env, refUrl, PHONE);
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'ready', null, 'referee page ready');
  await ref.fill('#redName', 'Ivo Brandt');
  await ref.press('#redName', 'Enter');
  await ref.click('button[data-side=red][data-add="2"]');
  await ref.click('button[data-side=blue][data-add="1"]');
  await ref.click('button[data-side=blue][data-pen="1"]');
  await waitFor(ref, () => document.getElementById('refSync').textContent === 'Sent' &&
    /The screens have 2 – 1 /.test(document.getElementById('refMsg').textContent), null, 'referee post accepted');
  const seen = await waitFor(tv, () => {
    const t = (id) => document.getElementById(id).textContent;
    return t('tvRedScore') === '2' && t('tvBlueScore') === '1' && t('tvBluePen') === '1' && t('tvRedName') === 'Ivo Brandt' &&
      /updated/.test(t('tvAge')) && !document.getElementById('tvBoard').hidden && t('tvClock');
  }, null, 'the referee score on the scoreboard');
  if (seen !== '4:00') throw new Error('clock: ' + seen);
  await shot(ref, 'referee');
  await shot(tv, 'scoreboard');

  // A phone with a wrong key is refused, and the secretary sees the refusal.
  const bad = await open(env, hub.hall + '/app/referee.html?mat=3&k=' + 'x'.repeat(24), PHONE);
  await waitFor(bad, () => document.getElementById('refSync').dataset.state === 'ready', null, 'second referee page ready');
  await bad.click('button[data-side=red][data-add="1"]');
  await waitFor(bad, () => document.getElementById('refSync').textContent === 'Key refused — ask the secretary for a new key',
    null, 'refusal shown on the phone');
  // The phone would try its refused key again every 5 s: closed, it leaves one refusal to count.
  await bad.close();
  await waitFor(sec, () => /^1 refused; last on mat 3/.test(document.getElementById('deny').textContent), null, 'refusal in the status');
  await waitFor(sec, () => {
    const r = document.querySelector('#boards tr[data-mat="3"]');
    return r && r.children[1].textContent === 'posted' && r.children[3].textContent === '1';
  }, null, 'mat 3 with a state and one screen in the status');
  if ((await text(tv, '#tvRedScore')) !== '2') throw new Error('a refused post changed the scoreboard');

  // The hub goes away and comes back on the same hall port: the scoreboard reconnects by itself.
  const port = hub.lanPort;
  await hub.stop();
  await waitFor(tv, () => document.body.dataset.conn === 'off', null, 'scoreboard notices the loss');
  const again = await demoHub(env, { lanPort: port });
  const r = await fetch(again.app + '/hub/board?mat=3', {
    method: 'POST', headers: { 'X-BV-Hub': '1' },
    body: JSON.stringify({ v: 1, bout: 'Final', red: { name: 'Ivo Brandt', score: 5 }, blue: { name: 'Ola', score: 3 }, clock: 61, winner: 'red' }),
  });
  if (!r.ok) throw new Error('post to the new hub: ' + r.status);
  await waitFor(tv, () => document.body.dataset.conn === 'on' && document.getElementById('tvRedScore').textContent === '5' &&
    /Winner: Ivo Brandt/.test(document.getElementById('tvWinner').textContent), null, 'the new hub\'s state after reconnecting', 400);
  await shot(tv, 'scoreboard-winner');
  noErrors(sec, tv, ref, bad);
});

demoTest('demo: an advert uploaded and tested on the secretary page plays on the mat scoreboard', async (env) => {
  const hub = await demoHub(env);
  const tv = await open(env, hub.hall + '/app/index.html?tv=1&mat=2', TV);
  await waitFor(tv, () => document.body.dataset.conn === 'on', null, 'scoreboard connected');
  const sec = await open(env, hub.app + '/', DESK);
  await sec.setInputFiles('#adFiles', [
    { name: 'Spring banner.png', mimeType: 'image/png', buffer: fs.readFileSync(path.join(ROOT, 'logo-192.png')) },
  ]);
  await sec.click('#adUp');
  await waitFor(sec, () => /1 file\(s\) uploaded/.test(document.getElementById('adOut').textContent), null, 'upload');
  await sec.click('#adCfg');
  await waitFor(sec, () => /keeps ad-Spring-banner\./.test(document.getElementById('adOut').textContent), null, 'configuration');
  const ads = await (await fetch(hub.hall + '/board/ads.json')).json();
  if (JSON.stringify(ads.files) !== '["ad-Spring-banner"]' || ads.cfg.list[0].kind !== 'image') throw new Error('ads.json: ' + JSON.stringify(ads));
  await sec.click('#adTest');
  await waitFor(sec, () => /sent to 1 mat scoreboard/.test(document.getElementById('adOut').textContent), null, 'advert test sent');
  await waitFor(tv, () => {
    const layer = document.getElementById('tvAd'), img = layer.querySelector('img');
    return !layer.hidden && layer.dataset.src === '../board/file/ad-Spring-banner' && img && img.complete && img.naturalWidth === 192;
  }, null, 'the uploaded picture on the scoreboard');
  await shot(tv, 'scoreboard-advert');

  // With no files named, the advert test plays the app's intro video of the chosen sport.
  await sec.selectOption('#adSport', 'dranmo');
  await sec.evaluate(() => { document.getElementById('adList').innerHTML = ''; });
  const r = await fetch(hub.app + '/hub/ads', { method: 'POST', headers: { 'X-BV-Hub': '1' }, body: '{"comp":{"sport":"dranmo"}}' });
  if (!r.ok) throw new Error('ads: ' + r.status);
  await sec.click('#adTest');
  await waitFor(tv, () => {
    const v = document.querySelector('#tvAd video');
    return v && document.getElementById('tvAd').dataset.src === 'intro-dranmo.mp4' && v.currentTime > 0 && v.videoWidth === 640;
  }, null, 'the dranmo intro playing on the scoreboard', 400);
  await shot(tv, 'scoreboard-intro');
  noErrors(sec, tv);
});

demoTest('demo: the status view shows a relay subscriber, a hall screen, the identity, autostart and other hubs', async (env) => {
  const port = await freePort('127.0.0.1');
  const other = await demoHub(env, { host: '127.0.0.2', lanPort: port });
  const hub = await demoHub(env, { lanPort: port, find: '127.0.0.1,127.0.0.2,127.0.0.3' });
  const sec = await open(env, hub.app + '/', DESK);
  await waitFor(sec, () => document.getElementById('subs').textContent === '0' && document.getElementById('screens').textContent === '0',
    null, 'no subscriber, no screen');
  const phone = await text(sec, '#ips a');
  if (phone !== `http://127.0.0.1:${port}/`) throw new Error('phone page address: ' + phone);

  const ctrl = new AbortController();
  const sub = await fetch(hub.hall + '/results/json', { signal: ctrl.signal });
  if (!sub.ok) throw new Error('topic stream: ' + sub.status);
  const scr = await open(env, hub.hall + '/screen?tv=1', TV);
  await waitFor(sec, () => document.getElementById('subs').textContent === '1' && document.getElementById('screens').textContent === '1',
    null, 'one subscriber and one screen', 400);
  ctrl.abort();
  await waitFor(sec, () => document.getElementById('subs').textContent === '0', null, 'subscriber gone', 400);

  await sec.selectOption('#whoRole', 'mat');
  await sec.fill('#whoMat', '2');
  await sec.fill('#whoName', '  Mat two laptop ');
  await sec.click('#whoBtn');
  await waitFor(sec, () => document.getElementById('who').textContent === 'mat 2 laptop — Mat two laptop', null, 'identity in the status');
  const ping = await (await fetch(hub.hall + '/hub/ping')).json();
  if (ping.role !== 'mat' || ping.mat !== 2) throw new Error('ping: ' + JSON.stringify(ping));

  await sec.click('#autoBtn');
  await waitFor(sec, () => document.getElementById('auto').textContent === 'on', null, 'autostart on');
  await sec.click('#autoBtn');
  await waitFor(sec, () => document.getElementById('auto').textContent === 'off', null, 'autostart off');

  // Only the listed loopback addresses are probed; this hub skips its own.
  await sec.click('#findBtn');
  const found = await waitFor(sec, () => /found|answered/.test(document.getElementById('findOut').textContent) &&
    [...document.querySelectorAll('#hubs li')].map((li) => li.textContent), null, 'find result', 400);
  if (found.length !== 1 || !found[0].startsWith(other.hall + '/')) throw new Error('found: ' + JSON.stringify(found));
  await shot(sec, 'secretary-status');

  // Quit ends the hub with status 0.
  sec.once('dialog', (d) => d.accept());
  await sec.click('#quitBtn');
  const code = await Promise.race([hub.exited, new Promise((r) => setTimeout(() => r('still running'), 5000))]);
  if (code !== 0) throw new Error('quit: ' + code);
  noErrors(sec, scr);
});

// The states a mat's live stream pushes, collected from outside the browser until stop().
function follow(url) {
  const ctrl = new AbortController();
  const states = [];
  const done = (async () => {
    try {
      const r = await fetch(url, { signal: ctrl.signal });
      const dec = new TextDecoder();
      let buf = '';
      for await (const chunk of r.body) {
        buf += dec.decode(chunk, { stream: true });
        for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) {
          const rec = JSON.parse(buf.slice(0, i));
          if (rec.event === 'state') states.push(rec.d);
        }
      }
    } catch { /* stopped, or the hub went away */ }
  })();
  return { states, stop: () => { ctrl.abort(); return done; } };
}

const post = (url, body) => fetch(url, { method: 'POST', headers: { 'X-BV-Hub': '1' }, body: JSON.stringify(body) });
const sync = (page) => page.evaluate(() => [document.getElementById('refSync').dataset.state, document.getElementById('refSync').textContent]);
const scores = (page) => page.evaluate(() => document.getElementById('redScore').textContent + ':' + document.getElementById('blueScore').textContent);
// The referee's page retries a refused key every 5 s and a lost hub after at most 5 s: waits for
// what follows a retry allow three times that.
const RETRY = 600;

demoTest('demo: the referee page keeps its score through a refused key and a stopped hub, and the board gets it without another press', async (env) => {
  const hub = await demoHub(env);
  const key = 'RefKey' + 'x'.repeat(18);
  const feed = follow(hub.hall + '/board/2/json');
  const tv = await open(env, hub.hall + '/app/index.html?tv=1&mat=2', TV);
  await waitFor(tv, () => document.body.dataset.conn === 'on', null, 'scoreboard connected');
  const ref = await open(env, `${hub.hall}/app/referee.html?mat=2&k=${key}`, PHONE);
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'ready', null, 'referee page ready');

  // The hub holds no key yet: three presses, each refused, each counted once on the phone.
  for (let i = 0; i < 3; i++) await ref.click('button[data-side=red][data-add="1"]');
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'refused', null, 'refused shown');
  const [, said] = await sync(ref);
  if (said !== 'Key refused — ask the secretary for a new key') throw new Error('refusal text: ' + said);
  if (await scores(ref) !== '3:0') throw new Error('the phone shows ' + await scores(ref) + ' after three presses');
  const denied = (await hub.info()).brdDeny.n;
  if (denied < 1) throw new Error('the hub counted no refusal');

  // The secretary's page gives the key (as after a restart): the phone's next try gets through.
  const g = await post(hub.app + '/hub/boardkeys', { keys: { 2: [key] } });
  if (!g.ok) throw new Error('boardkeys: ' + g.status);
  const granted = Date.now();
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'sent', null, 'sent after the key came', RETRY);
  const healedKey = Date.now() - granted;
  await waitFor(tv, () => document.getElementById('tvRedScore').textContent === '3' && !document.getElementById('tvBoard').hidden,
    null, 'the scoreboard with 3');
  await until(() => feed.states.length > 0, 'the state on the stream');
  if (feed.states.some((d) => d.red.score !== 3)) throw new Error('states pushed: ' + JSON.stringify(feed.states.map((d) => d.red.score)));
  if (!/^The screens have 3 – 0 /.test(await text(ref, '#refMsg'))) throw new Error('sent text: ' + await text(ref, '#refMsg'));
  await feed.stop();

  // The hub goes away: a press is kept as "not sent yet".
  await hub.kill();
  await ref.click('button[data-side=blue][data-add="2"]');
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'pending', null, 'not sent yet');
  if ((await sync(ref))[1] !== 'Not sent yet') throw new Error('pending text: ' + (await sync(ref))[1]);

  // A fresh hub on the same ports, without the key yet; the referee reloads the page meanwhile:
  // the score and what is still to send survive the reload.
  const again = await demoHub(env, { lanPort: hub.lanPort, appPort: hub.appPort });
  const feed2 = follow(again.hall + '/board/2/json');
  await ref.reload();
  await waitFor(ref, () => ['pending', 'refused'].includes(document.getElementById('refSync').dataset.state), null, 'not sent after a reload');
  if (await scores(ref) !== '3:2') throw new Error('after a reload the phone shows ' + await scores(ref));
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'refused', null, 'refused by the new hub', RETRY);
  const g2 = await post(again.app + '/hub/boardkeys', { keys: { 2: key } });
  if (!g2.ok) throw new Error('boardkeys on the new hub: ' + g2.status);
  const granted2 = Date.now();
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'sent', null, 'sent to the new hub', RETRY);
  console.log(`       the phone's state reached the hub after its key was given (ms): ${healedKey}, then on the new hub ${Date.now() - granted2}`);
  await waitFor(tv, () => document.body.dataset.conn === 'on' && document.getElementById('tvRedScore').textContent === '3' &&
    document.getElementById('tvBlueScore').textContent === '2', null, 'the scoreboard with 3 – 2', RETRY);
  await until(() => feed2.states.length > 0, 'the state on the new stream');
  const got = feed2.states.map((d) => d.red.score + ':' + d.blue.score);
  if (got.some((x) => x !== '3:2')) throw new Error('states pushed by the new hub: ' + JSON.stringify(got));
  await feed2.stop();
  if (await scores(ref) !== '3:2') throw new Error('the phone shows ' + await scores(ref));

  // Once more with nothing left to send: the hub restarts between two presses and gets the key
  // again at once, as the secretary's page gives it. The new hub has no state for the mat; the
  // phone sees that on the stream it follows and gives its score again, without a press.
  await again.kill();
  const third = await demoHub(env, { lanPort: hub.lanPort, appPort: hub.appPort });
  const g3 = await post(third.app + '/hub/boardkeys', { keys: { 2: key } });
  if (!g3.ok) throw new Error('boardkeys on the third hub: ' + g3.status);
  const feed3 = follow(third.hall + '/board/2/json');
  await until(() => feed3.states.length > 0, 'the state on the third hub', RETRY);
  const got3 = feed3.states.map((d) => d.red.score + ':' + d.blue.score);
  if (got3.some((x) => x !== '3:2')) throw new Error('states on the third hub: ' + JSON.stringify(got3));
  await feed3.stop();
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'sent', null, 'sent to the third hub', RETRY);
  if (await scores(ref) !== '3:2') throw new Error('the phone shows ' + await scores(ref));
  noErrors(ref, tv);
});

demoTest('demo: the secretary page gives a restarted hub its keys, hall-screen programme and advert configuration again', async (env) => {
  const hub = await demoHub(env);
  const sec = await open(env, hub.app + '/', DESK);
  await waitFor(sec, () => document.getElementById('lan').textContent === 'serving', null, 'status');
  // At its start the page tells the hub the tournament's four mats, so the TV menu offers four
  // even once one scoreboard of mat 1 is open.
  const tv1 = await open(env, hub.hall + '/app/index.html?tv=1&mat=1', TV);
  await waitFor(tv1, () => document.body.dataset.conn === 'on', null, 'scoreboard of mat 1');
  await until(async () => (await (await fetch(hub.hall + '/board/info')).json()).count === 4, 'mats 4 at the start');
  await tv1.close();

  await sec.fill('#matN', '1');
  await sec.click('#keyBtn');
  const refUrl = await waitFor(sec, () => { const a = document.querySelector('#keyInfo a'); return a && a.href; }, null, 'referee address');
  const key = new URL(refUrl).searchParams.get('k');
  await sec.click('#scrPost');
  await waitFor(sec, () => /version 1, 4 slide/.test(document.getElementById('scrOut').textContent), null, 'programme posted');
  await sec.setInputFiles('#adFiles', [{ name: 'banner.png', mimeType: 'image/png', buffer: fs.readFileSync(path.join(ROOT, 'logo-192.png')) }]);
  await sec.click('#adUp');
  await waitFor(sec, () => /1 file\(s\) uploaded/.test(document.getElementById('adOut').textContent), null, 'upload');
  await sec.click('#adCfg');
  await waitFor(sec, () => /keeps ad-banner\./.test(document.getElementById('adOut').textContent), null, 'configuration');

  // Killed, and a fresh hub on the same two ports: it knows nothing of keys, programme or adverts.
  await hub.kill();
  const t0 = Date.now();
  const fresh = await demoHub(env, { lanPort: hub.lanPort, appPort: hub.appPort });
  const up = Date.now();
  const seen = {};
  const state = JSON.stringify({ v: 1, red: { score: 1 }, blue: { score: 0 } });
  await until(async () => {
    const at = () => Date.now() - up;
    if (seen.key == null) {
      const r = await fetch(`${fresh.hall}/board/1/k/${key}`, { method: 'POST', body: state });
      if (r.ok) seen.key = at();
    }
    const info = await fresh.info();
    if (seen.screen == null && info.screenVer >= 1) seen.screen = at();
    const bi = await (await fetch(fresh.hall + '/board/info')).json();
    if (seen.mats == null && bi.count === 4) seen.mats = at();
    const ads = await (await fetch(fresh.hall + '/board/ads.json')).json();
    if (seen.file == null && ads.files.includes('ad-banner')) seen.file = at();
    return seen.key != null && seen.screen != null && seen.mats != null && seen.file != null;
  }, 'the new hub given key, programme, mats and advert file', 600);
  console.log(`       healed after the new hub served (ms): ${JSON.stringify(seen)}; the new hub took ${up - t0} ms to start`);

  await waitFor(sec, () => /^The hub restarted; keys, hall screen and adverts given again\./.test(document.getElementById('heal').textContent),
    null, 'the notice on the secretary page');
  // The programme on the hall screen's stream: on, all four slides.
  const scr = await open(env, fresh.hall + '/screen?tv=1', TV);
  await waitFor(scr, () => document.querySelector('#card svg') !== null && document.getElementById('pos').textContent.replace(/\s/g, '') === '1/4',
    null, 'the programme on the new hub\'s hall screen');
  // The TV menu offers the four mats and the hall screen.
  const menu = await open(env, fresh.hall + '/tv', TV);
  const choices = await waitFor(menu, () => {
    const b = [...document.querySelectorAll('#grid .b')].map((x) => x.dataset.choice);
    return b.length && b;
  }, null, 'the TV menu');
  if (choices.join(' ') !== 'hall mat-1 mat-2 mat-3 mat-4') throw new Error('TV menu: ' + choices.join(' '));
  const ads = await (await fetch(fresh.hall + '/board/ads.json')).json();
  if (ads.cfg.mats !== 4 || ads.cfg.lang !== 'en' || ads.cfg.list.map((e) => e.id).join() !== 'ad-banner') throw new Error('ads.json: ' + JSON.stringify(ads));
  noErrors(sec, scr, menu);
});

// The pages in each language: the browser's first language decides, as the hub's own pages do.
const LANGS = [
  { locale: 'ru-RU', lang: 'ru', h1: 'Хаб Brimvale', lan: 'работает', keyBtn: 'Выдать новый ключ', tvMat: 'КОВЁР 2',
    waiting: 'Жду первый счёт ковра 2…', ready: 'Готово', refused: 'Ключ не принят — попросите у секретаря новый ключ', clock: 'Пустить время' },
  { locale: 'kk-KZ', lang: 'ru', h1: 'Хаб Brimvale', lan: 'работает', keyBtn: 'Выдать новый ключ', tvMat: 'КОВЁР 2',
    waiting: 'Жду первый счёт ковра 2…', ready: 'Готово', refused: 'Ключ не принят — попросите у секретаря новый ключ', clock: 'Пустить время' },
  { locale: 'en-US', lang: 'en', h1: 'Brimvale hub', lan: 'serving', keyBtn: 'Grant a new key', tvMat: 'MAT 2',
    waiting: 'Waiting for the first score of mat 2…', ready: 'Ready', refused: 'Key refused — ask the secretary for a new key', clock: 'Start clock' },
  { locale: 'de-DE', lang: 'en', h1: 'Brimvale hub', lan: 'serving', keyBtn: 'Grant a new key', tvMat: 'MAT 2',
    waiting: 'Waiting for the first score of mat 2…', ready: 'Ready', refused: 'Key refused — ask the secretary for a new key', clock: 'Start clock' },
];

demoTest('demo: the secretary page, the scoreboard and the referee phone speak the browser\'s language', async (env) => {
  const hub = await demoHub(env);
  for (const c of LANGS) {
    const pg = (url, viewport) => env.open(url, { clock: false, locale: c.locale, viewport });
    const sec = await pg(hub.app + '/', DESK);
    await waitFor(sec, (c) => document.getElementById('lan').textContent === c.lan, c, c.locale + ' status');
    const tv = await pg(hub.hall + '/app/index.html?tv=1&mat=2', TV);
    await waitFor(tv, (c) => document.getElementById('tvIdle').textContent === c.waiting, c, c.locale + ' scoreboard waiting');
    const ref = await pg(hub.hall + '/app/referee.html?mat=2&k=' + 'L'.repeat(20), PHONE);
    await waitFor(ref, (c) => document.getElementById('refSync').textContent === c.ready, c, c.locale + ' referee ready');
    await ref.click('button[data-side=blue][data-add="1"]');
    await waitFor(ref, (c) => document.getElementById('refSync').textContent === c.refused, c, c.locale + ' referee refused');
    const got = {
      secLang: await sec.evaluate(() => document.documentElement.lang), tvLang: await tv.evaluate(() => document.documentElement.lang),
      refLang: await ref.evaluate(() => document.documentElement.lang),
      h1: await text(sec, 'h1'), keyBtn: await text(sec, '#keyBtn'), tvMat: await text(tv, '#tvMat'), clock: await text(ref, '#clockBtn'),
    };
    const want = { secLang: c.lang, tvLang: c.lang, refLang: c.lang, h1: c.h1, keyBtn: c.keyBtn, tvMat: c.tvMat, clock: c.clock };
    if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${c.locale}: ${JSON.stringify(got)}`);
    // No marked text of the three pages is left in the other language (the scripts rewrite some
    // of them, such as the scoreboard's idle line), and none lacks its Russian.
    for (const p of [sec, tv, ref]) {
      const off = await p.evaluate(() => [...document.querySelectorAll('[data-t]')].filter((el) => {
        const key = el.dataset.t, ru = I18N.texts.ru[key], en = I18N.texts.en[key];
        const other = I18N.lang === 'ru' ? en : ru;
        return typeof ru !== 'string' || typeof en !== 'string' || ru === en || el.textContent === other;
      }).map((el) => el.dataset.t + '=' + el.textContent));
      if (off.length) throw new Error(`${c.locale} ${p.url()}: ${off.join('; ')}`);
    }
    noErrors(sec, tv, ref);
    await ref.close();
    await tv.close();
    await sec.close();
  }
});

// Run on its own (node demo.test.mjs); run.mjs runs these tests among the others when it imports this file.
if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const filters = process.argv.slice(2);
  const chosen = tests.filter((t) => t.name.startsWith('demo:') && (!filters.length || filters.some((f) => t.name.includes(f))));
  const browser = await launch();
  let passed = 0, failed = 0;
  for (const t of chosen) {
    const env = new Env(browser, null);
    try {
      await t.fn(env);
      if (env.outside.length) throw new Error('requests off loopback: ' + env.outside.join(' '));
      passed++;
      console.log('ok     ' + t.name);
    } catch (e) {
      failed++;
      console.log('FAIL   ' + t.name + '\n       ' + String(e && e.stack || e).split('\n').slice(0, 6).join('\n       '));
    } finally {
      await env.close();
    }
  }
  await browser.close();
  console.log(`${passed} passed, ${failed} failed (screenshots in ${SHOTS})`);
  process.exit(failed || !passed ? 1 : 0);
}
