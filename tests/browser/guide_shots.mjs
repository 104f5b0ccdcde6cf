// The pictures of the hall guide (docs/guide.ru.md and its English twin docs/guide.md), taken from
// the real pages: the built hub (HUB_BIN) serving the sample app folder demo/app, driven in
// Chromium the way a secretary, a referee and a television use it. Every picture is taken twice,
// once in a Russian browser and once in an English one (the context's locale, which sets
// navigator.language, and the Accept-Language header, by which the hub's phone page chooses),
// into the folders ru/ and en/ of the output folder. Run through scripts/screenshots.sh; alone:
// HUB_BIN=... node guide_shots.mjs [folder]
//
// The steps wait for what the hub holds and for the page's own elements, not for the sample
// pages' English wording, so that they run unchanged in both languages.
//
// Everything stays on loopback: the hubs bind 127.0.0.x addresses, discovery probes only the
// listed ones, and the pages' contexts refuse anything else (Env.open). The data is fixed (names,
// the pages' clocks, the mat key), so a refresh gives the same pictures; only figures the hub
// measures itself, such as its running time, differ from one run to the next.

import fs from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import path from 'node:path';
import { launch, Env, waitFor, REPO, T0, HD } from './lib.mjs';
import { DemoHub, freePort } from './demohub.mjs';

const OUTS = path.resolve(process.argv[2] || path.join(REPO, 'docs', 'guide'));
const BIN = process.env.HUB_BIN || path.join(REPO, 'build', 'brimvale-hub');
const ROOT = path.join(REPO, 'demo', 'app');
const PHONE = { width: 390, height: 844 };
const HALL_PORT = 47816; // the pictures show the hall port a secretary sees, when it is free here
const MARK = { 'X-BV-Hub': '1' };

// The browser languages of the two sets: folder name, context locale, Accept-Language header, and
// the hall screen's text while it looks for the hub (the hub's own page, in that language).
const LANGS = [
  { dir: 'ru', locale: 'ru-RU', accept: 'ru-RU,ru;q=0.9', searching: /Ищу ноутбук/ },
  { dir: 'en', locale: 'en-US', accept: 'en-US,en;q=0.9', searching: /Looking for the chief secretary/ },
];

// The whole run is bounded: a page that never reaches its state ends it instead of hanging.
const RUN_MS = 240000 * LANGS.length;

// The secretary's page and the phones keep a fixed wall-clock time (their timers still run), so
// the slide times and the referee's "sent at" stay the same; the hall screen's clock is paused at
// T0 (10:00) as in the page tests.
const SEC_TIME = T0 - 15 * 60000;

// The secretary's page makes mat keys from crypto.getRandomValues: a seeded generator in its place
// keeps the key, and so the referee's address, the same in every refresh of the pictures.
const SEEDED_RANDOM = () => {
  let s = 20250307;
  crypto.getRandomValues = (a) => {
    for (let i = 0; i < a.length; i++) { s = (Math.imul(s, 1103515245) + 12345) >>> 0; a[i] = s >>> 24; }
    return a;
  };
};

// Placeholder Android packages (sparse files of fixed sizes) so that the phone page shows its
// download buttons as in a hall; the hub only lists the folder and reads the sizes.
const APKS = [['brimvale-turnir.apk', 31_400_000], ['brimvale-trener.apk', 18_200_000],
  ['brimvale-roditel.apk', 17_900_000], ['brimvale-ekran.apk', 12_600_000]];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function portFree(host, port) {
  return new Promise((res) => {
    const s = net.createServer();
    s.once('error', () => res(false));
    s.listen(port, host, () => s.close(() => res(true)));
  });
}

// Width and height from the PNG header, for the printed list.
function pngSize(file) {
  const b = fs.readFileSync(file);
  return `${b.readUInt32BE(16)}x${b.readUInt32BE(20)}`;
}

const made = [];
const hubsEver = []; // every hub of every set, for the exit handler
async function shotTo(OUT, target, name, { fullPage = false, bar = null } = {}) {
  const page = target.page ? target.page() : target;
  // Finish fades and focus growth, and hold the pulsing dot at its start. The hall screen's
  // progress bar runs in real time while the page's clock is paused, so it is set to where the
  // page's time says (bar: ms into the slide).
  await page.evaluate((bar) => document.getAnimations().forEach((a) => {
    if (!(a instanceof CSSTransition)) { a.pause(); a.currentTime = 0; } else if (a.transitionProperty === 'width' && bar != null) {
      a.pause(); a.currentTime = bar;
    } else a.finish();
  }), bar);
  const file = path.join(OUT, name + '.png');
  await target.screenshot({ path: file, fullPage, caret: 'hide' });
  made.push(file);
  console.log(`${path.relative(path.dirname(OUT), file).padEnd(32)} ${pngSize(file).padEnd(10)} ${(fs.statSync(file).size / 1024).toFixed(0)} KiB`);
}

const card = (page, inner) => page.locator('section.card', { has: page.locator(inner) });
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

// An answer line of the secretary's page (its "out" elements) once an operation has finished: it
// has changed from what it said before, is not an error, and is not a "working…" line.
const answered = (page, id, before, what) => waitFor(page, ([id, before]) => {
  const el = document.getElementById(id);
  const t = el && el.textContent.trim();
  return t && t !== before && !el.classList.contains('bad') && !t.endsWith('…') && t;
}, [id, before], what, 400);

function noErrors(pages) {
  for (const p of pages) if (p.errors && p.errors.length) throw new Error('page error: ' + p.errors.join('; '));
}

// An advert picture as a sponsor would hand it in, drawn by Chromium itself.
async function banner(browser) {
  const page = await browser.newPage({ viewport: HD });
  try {
    await page.setContent(`<body style="margin:0;width:1280px;height:720px;display:flex;flex-direction:column;
      align-items:center;justify-content:center;background:#12306b;border-bottom:24px solid #d9b25f;box-sizing:border-box;color:#f4f6fa;
      font-family:'DejaVu Sans',sans-serif;text-align:center">
      <div style="font-size:40px;color:#d9b25f;letter-spacing:.12em">СПОРТИВНЫЙ КЛУБ</div>
      <div style="font-size:120px;font-weight:800;margin:10px 0 24px">«Юность»</div>
      <div style="font-size:38px">Секции для детей и взрослых · Тверь</div></body>`);
    return await page.screenshot({ type: 'png' });
  } finally {
    await page.close();
  }
}

async function main(env, browser, lang) {
  const OUT = path.join(OUTS, lang.dir);
  const shot = (...a) => shotTo(OUT, ...a);
  fs.mkdirSync(OUT, { recursive: true });
  for (const f of fs.readdirSync(OUT)) if (f.endsWith('.png')) fs.rmSync(path.join(OUT, f));

  let port = HALL_PORT;
  const hosts = ['127.0.0.1', '127.0.0.2', '127.0.0.3'];
  if (!(await Promise.all(hosts.map((h) => portFree(h, port)))).every(Boolean)) {
    port = await freePort('127.0.0.1');
    console.log(`note: hall port ${HALL_PORT} is taken on this computer; the pictures show port ${port} instead`);
  }
  const start = async (opts) => {
    const h = new DemoHub({ bin: BIN, root: ROOT, ...opts });
    env.hubs.push(h); // Env.close stops it
    hubsEver.push(h);
    return h.start();
  };
  const post = async (url, body) => {
    const r = await fetch(url, { method: 'POST', headers: MARK, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`${url}: ${r.status}`);
    return r.json();
  };
  const get = async (url) => {
    const r = await fetch(url, { headers: MARK });
    if (!r.ok) throw new Error(`${url}: ${r.status}`);
    return r.json();
  };
  // Polls the hub itself (its status record or a hall route) until ok(reply) holds; bounded.
  const hubHas = async (url, ok, what) => {
    let last;
    for (let i = 0; i < 400; i++) {
      last = await get(url).catch((e) => String(e));
      if (typeof last === 'object' && ok(last)) return last;
      await sleep(25);
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
  };

  // A second hub in the hall: the laptop of mat 2, for "Find other hubs".
  const other = await start({ host: '127.0.0.2', lanPort: port });
  await post(other.app + '/hub/who', { role: 'mat', mat: 2, name: 'Ковёр 2' });
  const hub = await start({ host: '127.0.0.1', lanPort: port, find: '127.0.0.1,127.0.0.2' });
  for (const [f, size] of APKS) {
    const p = path.join(hub.tmp, 'apk', f);
    fs.writeFileSync(p, '');
    fs.truncateSync(p, size);
  }

  const pages = [];
  const open = async (url, { viewport = HD, fixed = SEC_TIME, paused = false, random = false } = {}) => {
    const page = await env.open(url, { viewport, locale: lang.locale, clock: paused, goto: false });
    await page.context().setExtraHTTPHeaders({ 'Accept-Language': lang.accept });
    if (fixed != null && !paused) await page.clock.setFixedTime(fixed);
    if (random) await page.addInitScript(SEEDED_RANDOM);
    await page.goto(url);
    pages.push(page);
    return page;
  };

  const info = () => get(hub.app + '/hub/info');
  const mine = (page) => page.evaluate(() => document.documentElement.lang);
  // The hub's own pages (TV menu, hall screen, phone page) must have chosen this set's language.
  const speaks = async (page, what) => {
    const l = await mine(page);
    if (l !== lang.dir) throw new Error(`${what} is in "${l}", not in "${lang.dir}"`);
  };

  // 2. The secretary's page as it opens.
  const sec = await open(hub.app + '/', { random: true });
  await hubHas(hub.app + '/hub/info', (d) => d.lan === true, 'the hall server serving');
  await waitFor(sec, () => document.querySelector('#ips a') !== null &&
    !/^…?$/.test(document.getElementById('lan').textContent), null, 'the status on the secretary page');
  await shot(sec, 'secretary');

  // 3. Autostart on.
  const autoWas = await text(sec, '#auto');
  const autoSaid = await text(sec, '#autoOut');
  await sec.click('#autoBtn');
  await hubHas(hub.app + '/hub/info', (d) => d.autostart === true, 'autostart on in the hub');
  await answered(sec, 'autoOut', autoSaid, 'the answer to the autostart switch');
  await waitFor(sec, (was) => document.getElementById('auto').textContent !== was, autoWas, 'autostart shown on');
  await shot(card(sec, '#autoBtn'), 'autostart');

  // 4. Keys for mats 4, 3, 2 and, last, 1: the card then shows the addresses of mat 1.
  for (const n of ['4', '3', '2', '1']) {
    const before = await text(sec, '#stateOut');
    await sec.fill('#matN', n);
    await sec.click('#keyBtn');
    await answered(sec, 'stateOut', before, 'key of mat ' + n);
    await waitFor(sec, (n) => [...document.querySelectorAll('#keyInfo a')].some((a) => a.href.includes(`mat=${n}&k=`)),
      n, 'the addresses of mat ' + n);
  }
  const [refUrl, tvUrl] = await waitFor(sec, () => {
    const a = [...document.querySelectorAll('#keyInfo a')].map((x) => x.href);
    return a.length === 2 && a;
  }, null, 'referee and scoreboard addresses');
  if (!refUrl.startsWith(hub.hall + '/app/referee.html?mat=1&k=')) throw new Error('referee address: ' + refUrl);
  await shot(card(sec, '#keyBtn'), 'mat-key');

  // The scoreboard of mat 1 on a television, then the referee's phone scoring.
  const tv = await open(tvUrl);
  await waitFor(tv, () => document.body.dataset.conn === 'on', null, 'scoreboard connected');
  const ref = await open(refUrl, { viewport: PHONE });
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'ready', null, 'referee page ready');
  for (const [id, name] of [['#redName', 'Алиев Тимур'], ['#blueName', 'Борисов Илья']]) {
    await ref.fill(id, name);
    await ref.press(id, 'Enter');
  }
  for (const b of ['red][data-add="2"', 'blue][data-add="1"', 'red][data-adv="1"', 'blue][data-pen="1"']) {
    await ref.click(`button[data-side=${b}]`);
  }
  await waitFor(ref, () => document.getElementById('refSync').dataset.state === 'sent' &&
    document.getElementById('redScore').textContent === '2 ·1/0', null, 'score sent');
  await waitFor(tv, () => {
    const t = (id) => document.getElementById(id).textContent;
    return t('tvRedScore') === '2' && t('tvBlueScore') === '1' && t('tvRedAdv') === '1' && t('tvBluePen') === '1' &&
      t('tvRedName') === 'Алиев Тимур' && t('tvBlueName') === 'Борисов Илья';
  }, null, 'the score on the scoreboard');
  // The phone has its answer to the last press: the hub took the state the scoreboard shows.
  await waitFor(ref, () => /2\D+1/.test(document.getElementById('refMsg').textContent), null, 'score sent');
  await shot(ref, 'referee-phone');
  await shot(tv, 'scoreboard');

  // When something goes wrong: a phone whose key the hub does not hold (an old address) is refused.
  const refusedBefore = (await info()).brdDeny?.n ?? 0;
  const stale = await open(hub.hall + '/app/referee.html?mat=1&k=' + 'Qm7TgQ2vLx9RkP4wZs8NcY3b', { viewport: PHONE });
  await waitFor(stale, () => document.getElementById('refSync').dataset.state === 'ready', null, 'second referee page ready');
  await stale.click('button[data-side=red][data-add="1"]');
  await hubHas(hub.app + '/hub/info', (d) => (d.brdDeny?.n ?? 0) > refusedBefore, 'the refusal counted by the hub');
  await waitFor(stale, () => document.getElementById('refSync').dataset.state === 'refused', null, 'the refusal on the phone');
  await shot(stale, 'trouble-referee-refused');

  // 5. The phone page on the hall port.
  const phone = await open(hub.hall + '/', { viewport: PHONE, fixed: null });
  await waitFor(phone, () => document.querySelectorAll('a.b').length === 4, null, 'four download buttons');
  await speaks(phone, 'the phone page');
  await shot(phone, 'phone-page', { fullPage: true });

  // 6. The hall-screen programme from the secretary page, and the hall screen showing it.
  await sec.fill('#scrTitle', 'Первенство Тверской области по корвелу');
  await sec.fill('#scrSub', 'Тверь, СК «Юность» · 7 марта');
  const scrSaid = await text(sec, '#scrOut');
  await sec.click('#scrPost');
  await hubHas(hub.app + '/hub/info', (d) => d.screenVer === 1, 'programme version 1 in the hub');
  await answered(sec, 'scrOut', scrSaid, 'programme posted');
  await shot(card(sec, '#scrPost'), 'secretary-hall-screen');

  const screen = await open(hub.hall + '/screen?tv=1', { paused: true });
  await waitFor(screen, () => document.getElementById('card').classList.contains('in') &&
    document.querySelector('#card svg') !== null, null, 'a slide on the hall screen');
  await speaks(screen, 'the hall screen');
  await screen.clock.runFor(3000);
  await shot(screen, 'hall-screen', { bar: 3000 });

  // 7. Adverts: a sponsor's picture uploaded, the configuration posted, a test on the scoreboard.
  await sec.selectOption('#adSport', 'korvel');
  await sec.fill('#adDur', '8');
  await sec.setInputFiles('#adFiles', [{ name: 'sponsor-yunost.png', mimeType: 'image/png', buffer: await banner(browser) }]);
  const adSaid = await text(sec, '#adOut');
  await sec.click('#adUp');
  await answered(sec, 'adOut', adSaid, 'upload');
  const uploaded = await text(sec, '#adOut');
  await sec.click('#adCfg');
  await hubHas(hub.hall + '/board/ads.json', (d) => (d.files || []).includes('ad-sponsor-yunost') &&
    (d.cfg?.list || []).some((a) => a.id === 'ad-sponsor-yunost'), 'the configuration in the hub');
  await answered(sec, 'adOut', uploaded, 'configuration');
  const configured = await text(sec, '#adOut');
  await sec.click('#adTest');
  await answered(sec, 'adOut', configured, 'advert test sent');
  await shot(card(sec, '#adCfg'), 'adverts');
  await waitFor(tv, () => {
    const img = document.querySelector('#tvAd img');
    return !document.getElementById('tvAd').hidden && img && img.complete && img.naturalWidth === 1280;
  }, null, 'the advert on the scoreboard');
  await shot(tv, 'scoreboard-advert');

  // The hall screen's advert break after its last slide: the sport's intro video, held still.
  const breakPage = await open(hub.hall + '/screen?tv=1', { paused: true });
  await waitFor(breakPage, () => document.getElementById('card').classList.contains('in'), null, 'first slide');
  for (let i = 0; i < 4; i++) await breakPage.clock.runFor(8000);
  await waitFor(breakPage, () => {
    const v = document.querySelector('#ad video:not(.wait)');
    return v && v.currentTime > 0 && /intro-korvel/.test(v.currentSrc);
  }, null, 'the intro video in the advert break', 400);
  await breakPage.evaluate(() => new Promise((resolve) => {
    const v = document.querySelector('#ad video:not(.wait)');
    v.pause();
    v.addEventListener('seeked', resolve, { once: true });
    v.currentTime = 3.2;
  }));
  await breakPage.clock.runFor(100);
  await shot(breakPage, 'hall-screen-advert');

  // 6. The TV menu, now that the app has told the hub the tournament's name and its four mats.
  const menu = await open(hub.hall + '/tv', { fixed: null });
  await waitFor(menu, () => document.querySelectorAll('#grid .b').length === 5 &&
    /Brimvale Open/.test(document.getElementById('t').textContent), null, 'the TV menu with four mats');
  await speaks(menu, 'the TV menu');
  await shot(menu, 'tv-menu');
  // The remote's arrow down and OK open the scoreboard of mat 1 from the menu.
  await menu.keyboard.press('ArrowDown');
  await menu.keyboard.press('Enter');
  await menu.waitForURL(hub.hall + '/app/index.html?tv=1&mat=1', { timeout: 10000 });
  await waitFor(menu, () => document.getElementById('tvRedScore').textContent === '2' &&
    !document.getElementById('tvBoard').hidden, null, 'the scoreboard opened from the TV menu');

  // 8. Other hubs.
  const findSaid = await text(sec, '#findOut');
  await sec.click('#findBtn');
  await waitFor(sec, () => /Ковёр 2/.test(document.getElementById('hubs').textContent), null, 'the other hub found', 400);
  await answered(sec, 'findOut', findSaid, 'the search finished');
  await shot(card(sec, '#findBtn'), 'find-hubs');

  // 9. Quit; the hall screen then looks for the hub again.
  const quitSaid = await text(sec, '#quitOut');
  sec.once('dialog', (d) => d.accept());
  await sec.click('#quitBtn');
  await answered(sec, 'quitOut', quitSaid, 'quit answered');
  await shot(card(sec, '#quitBtn'), 'quit');
  const code = await Promise.race([hub.exited, sleep(5000).then(() => 'still running')]);
  if (code !== 0) throw new Error('quit: ' + code);
  await waitFor(screen, (re) => new RegExp(re).test(document.getElementById('mpt').textContent) &&
    getComputedStyle(document.getElementById('msg')).display !== 'none', lang.searching.source, 'the hall screen searching');
  await shot(screen, 'trouble-screen-searching');

  // When something goes wrong: another program holds the hall port.
  const blocker = http.createServer((q, s) => s.end('another program\n'));
  await new Promise((r) => blocker.listen(port, '127.0.0.3', r));
  try {
    const busy = await start({ host: '127.0.0.3', lanPort: port });
    const page = await open(busy.app + '/');
    await hubHas(busy.app + '/hub/info', (d) => d.lan === false, 'hall server not serving');
    await waitFor(page, () => document.querySelector('#ips a') !== null &&
      !/^…?$/.test(document.getElementById('lan').textContent), null, 'the status of the hub without its hall port');
    await shot(card(page, '#lan'), 'trouble-hall-port');
    const line = busy.log().split('\n').find((l) => l.includes('сеть зала: порт'));
    if (!line) throw new Error('no log line about the hall port: ' + busy.log());
    console.log('hub.log of that hub: ' + line);
  } finally {
    blocker.close();
  }
  noErrors(pages);
  if (env.outside.length) throw new Error('requests off loopback: ' + env.outside.join(' '));
}

const browser = await launch();
// One set of hubs and pages per language, one after the other: each set starts from a fresh hub,
// as a hall's day does, and they need the same hall port.
let env = null;
let failed = false;
const stopAll = async () => { if (env) await env.close(); await browser.close(); };
// Ctrl+C or a kill: the hubs this run started go with it.
for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { stopAll().finally(() => process.exit(130)); });
// However this process ends (short of SIGKILL), no hub it started outlives it.
process.on('exit', () => { for (const h of hubsEver) if (h.proc && h.proc.exitCode == null) h.proc.kill('SIGKILL'); });
const timer = setTimeout(() => { console.error(`screenshots: not done after ${RUN_MS / 1000} s`); stopAll().finally(() => process.exit(1)); }, RUN_MS);
try {
  for (const lang of LANGS) {
    env = new Env(browser, null);
    console.log(`-- ${lang.locale}`);
    await main(env, browser, lang);
    await env.close();
    env = null;
  }
} catch (e) {
  failed = true;
  console.error('screenshots: ' + String(e && e.stack || e).split('\n').slice(0, 6).join('\n  '));
} finally {
  clearTimeout(timer);
  await stopAll();
}
const total = made.reduce((n, f) => n + fs.statSync(f).size, 0);
console.log(`${made.length} pictures, ${(total / 1024).toFixed(0)} KiB`);
process.exit(failed ? 1 : 0);
