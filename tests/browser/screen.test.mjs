// The hall screen (/screen): messages, stream, rotation, in-place updates, chunks, fit, adverts,
// the intro caption and the Android screen app's bridge.

import assert from 'node:assert/strict';
import { test, waitFor, until, FULL, HD, T0 } from './lib.mjs';
import { slide, silence } from './fixtures.mjs';
import { svgChunks, slideHash } from './fakehub.mjs';

const RU = {
  search: 'Ищу ноутбук главного секретаря в сети Wi-Fi зала…',
  off: 'Главный секретарь ещё не включил экран зала.',
  empty: 'Сеток пока нет — появятся после жеребьёвки.',
};
const EN = {
  search: 'Looking for the chief secretary’s laptop on the hall Wi-Fi…',
  off: 'The chief secretary has not turned on the hall screen yet.',
  empty: 'No brackets yet — they appear after the draw.',
};

// What the screen shows, read from its elements.
const look = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const svg = $('card').querySelector('svg');
  return {
    msg: !$('msg').hidden, mh: $('mh').textContent, mp: $('mp').textContent, dot: !!$('mp').querySelector('.dot'),
    slides: !$('stage').hidden && !$('top').hidden && !$('foot').hidden,
    slide: svg ? svg.getAttribute('data-s') : null, cardIn: $('card').classList.contains('in'),
    fresh: $('fresh').classList.contains('on'), upd: $('upd').textContent, pos: $('pos').textContent,
    title: $('title').textContent, sub: $('sub').textContent,
    ad: $('ad').classList.contains('on'),
    videos: [...$('ad').querySelectorAll('video')].map((v) => ({ src: v.getAttribute('src'), wait: v.classList.contains('wait') })),
    ver: document.body.getAttribute('data-ver'),
  };
});
const shows = (page, mark) => waitFor(page, (m) => {
  const c = document.getElementById('card'), svg = c.querySelector('svg');
  return c.classList.contains('in') && svg && svg.getAttribute('data-s') === m;
}, mark, `slide ${mark} on screen`);
const message = (page, text) => waitFor(page, (t) => !document.getElementById('msg').hidden &&
  document.getElementById('mpt').textContent === t, text, `message "${text}"`);
const version = (page, v) => waitFor(page, (v) => document.body.getAttribute('data-ver') === String(v), v, `version ${v}`);
// How the progress bar fills: towards which width, over how long, how.
const bar = (page) => page.evaluate(() => {
  const b = document.getElementById('bar'), cs = getComputedStyle(b);
  return [b.style.width, cs.transitionDuration, cs.transitionTimingFunction];
});
const current = (page) => page.evaluate(() => {
  const v = document.querySelectorAll('#ad video');
  return v.length ? v[v.length - 1].getAttribute('src') : null;
});

// Records every picture put into the card and every fade, with the page's (fake) time.
const watchCard = (page) => page.evaluate(() => {
  window.__card = [];
  const card = document.getElementById('card');
  new MutationObserver((ms) => {
    for (const m of ms) {
      const svg = card.querySelector('svg');
      const kind = m.type === 'childList' ? 'put' : card.classList.contains('in') ? 'in' : 'out';
      window.__card.push({ t: Date.now(), kind, s: svg && svg.getAttribute('data-s') });
    }
  }).observe(card, { childList: true, attributes: true, attributeFilter: ['class'] });
});
const cardLog = async (page, kind) => (await page.evaluate(() => window.__card)).filter((e) => !kind || e.kind === kind)
  .map((e) => ({ ...e, t: e.t - T0 }));

const items = (keys, at = '2025-03-07T09:41:00') => keys.map((k) => ({ k, label: 'Категория ' + k, mat: 1, at, svg: slide(k) }));
const prog = (keys, extra = {}) => ({ on: true, title: 'Первенство области', sub: 'Ковры 1–3 · финалы в 15:00', interval: 5, items: items(keys), ...extra });

// Stream records made by hand, for the bridge, which hands the page any line a test likes.
const rec = {
  state: (its, interval, extra = {}) => ({ event: 'state', interval, items: its.map(({ k, label, mat, at, svg }) => ({ k, label, mat, at, h: slideHash(label, svg) })), on: true, sub: '', title: 'T', ver: 1, ...extra }),
  svgs: (it, h = slideHash(it.label, it.svg)) => { const p = svgChunks(it.svg); return p.map((d, i) => ({ d, event: 'svg', h, i, k: it.k, n: p.length })); },
  ready: (ver = 1) => ({ event: 'ready', ver }),
};
const snapshot = (its, interval, extra) => [rec.state(its, interval, extra), ...its.flatMap((it) => rec.svgs(it)), rec.ready()];

async function bridgePage(env, hub, opts = {}) {
  const page = await env.open(hub.base + '/screen', { bridge: true, storage: { 'bv-screen-hub': hub.base }, ...opts });
  await waitFor(page, () => window.__calls.some((c) => c[0] === 'hubOpen'), null, 'hubOpen');
  return page;
}
const feed = (page, lines, id = 's1') => page.evaluate(([ls, id]) => {
  for (const l of ls) window.__hubLine(id, typeof l === 'string' ? l : JSON.stringify(l));
}, [lines, id]);
const calls = (page) => page.evaluate(() => window.__calls);
// Paths the page asked for, as the browser saw them.
const asking = (page) => {
  const paths = [];
  page.on('request', (q) => paths.push(new URL(q.url()).pathname));
  return paths;
};
// Lets fake time pass on a bridge stream without tripping the 80 s silence check.
async function pass(page, ms, id = 's1') {
  while (ms > 0) {
    const step = Math.min(ms, 30000);
    await page.clock.runFor(step);
    await feed(page, ['{"event":"keepalive"}'], id);
    ms -= step;
  }
}
// The same through a hub: a programme post that changes only the title sends a state and a ready line.
let pulses = 0;
async function pulse(hub, page, p = { on: false }) {
  const r = await hub.postScreen({ ...p, title: 'pulse ' + ++pulses });
  await version(page, r.ver);
}

// ---------------------------------------------------------------------------------------------

test('screen: language, title and the searching message while no stream is ready', async (env) => {
  const hub = await env.hub();
  const cases = [
    ['ru-RU', 'ru'], ['kk-KZ', 'ru'], ['uz-UZ', 'ru'], ['be-BY', 'ru'], ['uk-UA', 'ru'],
    ['en-US', 'en'], ['de-DE', 'en'], ['fr-FR', 'en'],
  ];
  for (const [locale, lang] of cases) {
    const page = await env.open(hub.base + '/screen', { locale, goto: false });
    await page.route('**/screen/json', (r) => r.abort());
    // Counts stream requests as they start and as they fail in the page: the retry is armed once the
    // failure has been handled, and fake time moves only then.
    await page.addInitScript(() => {
      const f = window.fetch;
      window.__asked = 0;
      window.__failed = 0;
      window.fetch = function () {
        window.__asked++;
        return f.apply(this, arguments).catch((e) => { window.__failed++; throw e; });
      };
    });
    await page.goto(hub.base + '/screen');
    const failed = (n) => waitFor(page, (n) => window.__failed === n, n, `${n} failed stream requests`);
    const L = lang === 'ru' ? RU : EN;
    await message(page, L.search);
    const s = await look(page);
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang, locale);
    assert.equal(await page.title(), (lang === 'ru' ? 'Экран зала' : 'Hall screen') + ' · Brimvale', locale);
    assert.equal(s.mh, lang === 'ru' ? 'Экран зала' : 'Hall screen', locale);
    assert.ok(s.dot && !s.slides, locale);
    if (locale === 'ru-RU') {
      // A refused stream is tried again after 2.5 s, and again.
      await failed(1);
      await page.clock.runFor(2499);
      assert.equal(await page.evaluate(() => window.__asked), 1);
      await page.clock.runFor(1);
      assert.equal(await page.evaluate(() => window.__asked), 2);
      await failed(2);
      await page.clock.runFor(2500);
      await failed(3);
    }
  }
});

test('screen: off, empty and switched-off messages; header and slides hidden meanwhile', async (env) => {
  const hub = await env.hub({ intros: false });
  await hub.postScreen({ on: false, title: 'X' });
  const page = await env.open(hub.base + '/screen');
  await message(page, RU.off);
  let s = await look(page);
  assert.equal(s.mh, 'Экран зала');
  assert.ok(s.dot && !s.slides);

  await hub.postScreen({ on: true, title: 'X', items: [] });
  await message(page, RU.empty);

  await hub.postScreen(prog(['A']));
  await shows(page, 'A');
  s = await look(page);
  assert.ok(s.slides && !s.msg);
  assert.equal(s.title, 'Первенство области');
  assert.equal(s.sub, 'Ковры 1–3 · финалы в 15:00');

  // Switched off: the state record empties the list, the ready record brings the off message.
  await hub.postScreen({ ...prog(['A']), on: false });
  await message(page, RU.off);
  s = await look(page);
  assert.ok(!s.slides);
});

test('screen: rotation order, position, "updated" time and interval held within 5 to 60', async (env) => {
  const hub = await env.hub({ intros: false });
  const its = items(['A', 'B', 'C'], '2025-03-07T09:41:30');
  for (const [interval, ms] of [[3, 5000], [90, 60000], [undefined, 12000], [0, 12000], [7, 7000]]) {
    const page = await bridgePage(env, hub);
    await watchCard(page);
    await feed(page, snapshot(its, interval));
    await shows(page, 'A');
    let s = await look(page);
    assert.equal(s.pos, '1 / 3');
    assert.equal(s.upd, 'обновлено 09:41');
    assert.ok(!s.fresh);
    assert.deepEqual(await bar(page), ['100%', ms / 1000 + 's', 'linear'], `interval ${interval}: the bar runs for the slide`);
    await pass(page, ms - 1);
    assert.equal((await look(page)).slide, 'A', `interval ${interval}: A stays for ${ms} ms`);
    await pass(page, 1);
    assert.deepEqual((await bar(page))[0], '100%', 'the bar stays full while the slide fades out');
    await pass(page, 300);
    await shows(page, 'B');
    assert.equal((await look(page)).pos, '2 / 3');
    assert.deepEqual(await bar(page), ['100%', ms / 1000 + 's', 'linear']);
    await pass(page, ms);
    await shows(page, 'C');
    assert.equal((await look(page)).pos, '3 / 3');
    const puts = await cardLog(page, 'put');
    assert.deepEqual(puts.map((e) => [e.s, e.t]), [['A', 0], ['B', ms + 300], ['C', 2 * ms + 300]], `interval ${interval}`);
  }
});

test('screen: after the last slide one advert break, then the first slide again', async (env) => {
  const hub = await env.hub({ intros: false }); // the intro videos fail at once: a short break
  await hub.postScreen(prog(['A', 'B']));
  const page = await env.open(hub.base + '/screen', { goto: false });
  const asked = asking(page);
  await page.goto(hub.base + '/screen');
  await shows(page, 'A');
  await page.clock.runFor(5300);
  await shows(page, 'B');
  await page.clock.runFor(5000);
  // The break tried both intros (no sport set), found them missing, and handed back to the rotation.
  await waitFor(page, () => !document.querySelector('#ad video') && !document.getElementById('card').classList.contains('in'),
    null, 'break over, first slide about to fade in');
  assert.ok(asked.includes('/board/ads.json'));
  assert.ok(asked.includes('/app/intro-korvel.mp4') && asked.includes('/app/intro-dranmo.mp4'));
  await page.clock.runFor(300);
  await shows(page, 'A');
  assert.equal((await look(page)).pos, '1 / 2');
});

test('screen: a slide changed while another is shown comes next, with the badge, for 1.5 intervals', async (env) => {
  const hub = await env.hub({ intros: false });
  await hub.postScreen(prog(['A', 'B', 'C', 'D']));
  const page = await env.open(hub.base + '/screen');
  await shows(page, 'A');
  await watchCard(page);
  const p = prog(['A', 'B', 'C', 'D']);
  p.items[2] = { ...p.items[2], svg: slide('C2'), at: '2025-03-07T10:00:40' };
  await hub.postScreen(p);
  await version(page, 2);
  assert.ok(!(await look(page)).fresh, 'the badge waits for the slide');
  await page.clock.runFor(5300);
  await shows(page, 'C2');
  const s = await look(page);
  assert.ok(s.fresh);
  assert.equal(s.upd, 'обновлено 10:00');
  assert.equal(s.pos, '3 / 4');
  assert.deepEqual(await bar(page), ['100%', '7.5s', 'linear']);
  await page.clock.runFor(7500 - 300 - 1);
  assert.ok((await look(page)).cardIn, 'still on screen just before 7.5 s');
  await page.clock.runFor(1);
  const fades = await cardLog(page, 'out');
  assert.deepEqual(fades.map((e) => e.t), [5000, 12500]);
  // Then the order goes on after the fresh slide, without the badge.
  await page.clock.runFor(300);
  await shows(page, 'D');
  assert.ok(!(await look(page)).fresh);
});

test('screen: a change of the shown slide is put in place, without a new fade or timer', async (env) => {
  const hub = await env.hub({ intros: false });
  await hub.postScreen(prog(['A', 'B', 'C']));
  const page = await env.open(hub.base + '/screen');
  await shows(page, 'A');
  await page.clock.runFor(5300);
  await shows(page, 'B');
  await page.clock.runFor(1000);
  await watchCard(page);
  const p = prog(['A', 'B', 'C']);
  p.items[1] = { ...p.items[1], svg: slide('B2'), at: '2025-03-07T10:06:00' };
  await hub.postScreen(p);
  await waitFor(page, () => document.querySelector('#card svg').getAttribute('data-s') === 'B2', null, 'B2 in place');
  let s = await look(page);
  assert.ok(s.fresh && s.cardIn);
  assert.equal(s.upd, 'обновлено 10:06');
  assert.deepEqual((await cardLog(page)).map((e) => e.kind), ['put'], 'no fade around the new picture');
  // B's timer runs on: it ends 5 s after B was chosen, not 5 s after the change.
  await page.clock.runFor(3699);
  assert.equal((await cardLog(page, 'out')).length, 0);
  await page.clock.runFor(1);
  assert.deepEqual((await cardLog(page, 'out')).map((e) => e.t), [10000]);
  await page.clock.runFor(300);
  await shows(page, 'C');
  s = await look(page);
  assert.ok(!s.fresh, 'the changed slide was shown already: no second showing as fresh');
});

test('screen: chunks are joined by hash; a new hash drops the older pending chunks', async (env) => {
  const hub = await env.hub({ intros: false });
  const svg = (m) => slide(m);
  const half = (s) => [s.slice(0, 40), s.slice(40)];
  const [o0, o1] = half(svg('OLD')), [n0, n1] = half(svg('NEW'));
  const c = (h, i, d) => ({ event: 'svg', k: 'A', h, i, n: 2, d });
  const state = { event: 'state', on: true, interval: 5, title: '', sub: '', ver: 1, items: [{ k: 'A', label: '', mat: 1, at: '', h: 'new' }] };
  const cases = [
    // [lines after the state record, slide shown after ready (null: none)]
    [[c('old', 0, o0), c('new', 0, n0), c('new', 1, n1)], 'NEW'],
    [[c('new', 1, n1), c('new', 0, n0)], 'NEW'],
    [[c('old', 0, o0), c('new', 0, n0), c('old', 1, o1)], null],
    [[c('old', 0, o0), c('new', 0, n0), c('old', 1, o1), c('old', 0, o0)], 'OLD'],
    [[c('new', 0, n0), c('new', 5, 'x'), c('new', -1, 'x'), c('new', 0.5, 'x'), c('new', 1, n1)], 'NEW'],
  ];
  for (const [lines, want] of cases) {
    const page = await bridgePage(env, hub);
    await feed(page, [state, ...lines, 'not json', { event: 'ready', ver: 1 }]);
    if (want) {
      await shows(page, want);
    } else {
      await message(page, RU.empty);
    }
    assert.equal((page.errors || []).length, 0, String(page.errors));
  }
});

test('screen: a long slide travels in chunks from the hub, cut between characters, and is joined', async (env) => {
  const hub = await env.hub({ intros: false });
  const words = 'Иванов Пётр — Сидоров Алексей ✓ '.repeat(2400); // about 140 KB of UTF-8
  const big = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1600 900" data-s="BIG"><text y="40">${words}</text></svg>`;
  assert.ok(svgChunks(big).length >= 4);
  await hub.postScreen({ on: true, interval: 5, items: [{ k: 'A', label: 'L', at: '', svg: big }] });
  const page = await env.open(hub.base + '/screen');
  await shows(page, 'BIG');
  assert.equal(await page.evaluate(() => document.querySelector('#card text').textContent), words);
});

test('screen: the slide is fitted by viewBox, width/height or 800x600, and again after a resize', async (env) => {
  const hub = await env.hub({ intros: false });
  const cases = [
    ['viewBox="0 0 1600 900"', [1600, 900]],
    ['viewBox="0,0,400,1000"', [400, 1000]],
    ['viewBox=" 10 20  300\t200 "', [300, 200]],
    ['width="300" height="600"', [300, 600]],
    ['viewBox="junk" width="1000px" height="250"', [1000, 250]],
    ['width="100%" height="100%"', [800, 600]],
    ['', [800, 600]],
  ];
  const page = await bridgePage(env, hub);
  const its = cases.map(([attrs], i) => ({ k: 'K' + i, label: '', mat: 0, at: '', svg: slide('F' + i, { attrs }) }));
  await feed(page, snapshot(its, 5));
  const fitted = () => page.evaluate(() => {
    const st = document.getElementById('stage'), svg = document.querySelector('#card svg'), card = document.getElementById('card').getBoundingClientRect();
    return { sw: st.clientWidth, sh: st.clientHeight, w: +svg.getAttribute('width'), h: +svg.getAttribute('height'), cw: card.width, ch: card.height };
  });
  for (let i = 0; i < cases.length; i++) {
    await shows(page, 'F' + i);
    const [w, h] = cases[i][1];
    for (const size of [HD, FULL]) {
      await page.setViewportSize(size);
      let f;
      // The resize event comes with the browser's next rendering step.
      for (let i = 0; i < 40; i++) {
        f = await fitted();
        if (f.sw === size.width - Math.round(4.8 * size.width / 100) && Math.floor(w * Math.min(f.sw / w, f.sh / h)) === f.w) break;
        await new Promise((r) => setTimeout(r, 25));
      }
      const k = Math.min(f.sw / w, f.sh / h);
      assert.deepEqual([f.w, f.h], [Math.floor(w * k), Math.floor(h * k)], `${cases[i][0]} at ${size.width}`);
      assert.ok(Math.abs(f.cw - f.w) < 1 && Math.abs(f.ch - f.h) < 1, 'the card wraps the picture');
      assert.ok(f.w <= f.sw && f.h <= f.sh && (f.w >= f.sw - 1 || f.h >= f.sh - 1), 'fills the stage one way');
    }
    await page.clock.runFor(5300);
  }
});

test('screen: layout, colours and sizes at 1920x1080 and 1280x720', async (env) => {
  const hub = await env.hub({ intros: false });
  await hub.postScreen(prog(['A', 'B']));
  for (const vp of [FULL, HD]) {
    const page = await env.open(hub.base + '/screen', { viewport: vp });
    await shows(page, 'A');
    const m = await page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        top: r('top'), stage: r('stage'), foot: r('foot'), bar: r('bar'),
        logo: document.querySelector('#top .logo').getBoundingClientRect(),
        bg: cs('body').backgroundColor, color: cs('body').color, font: cs('body').fontSize, lh: cs('body').lineHeight,
        title: [cs('#title').fontSize, cs('#title').fontWeight, cs('#title').textOverflow],
        sub: [cs('#sub').fontSize, cs('#sub').color, cs('#sub').textOverflow],
        clock: [cs('#clock').fontSize, cs('#clock').fontWeight, cs('#clock').fontVariantNumeric],
        card: [cs('#card').backgroundColor, cs('#card').borderTopLeftRadius],
        footText: [cs('#foot').fontSize, cs('#foot').color],
        barColor: cs('#bar').backgroundColor,
        overflow: document.documentElement.scrollHeight <= innerHeight && document.documentElement.scrollWidth <= innerWidth,
      };
    });
    const vh = vp.height / 100, vw = vp.width / 100;
    const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1, `${what}: ${a} vs ${b} at ${vp.width}`);
    near(m.top.top, 0, 'header top'); near(m.top.height, 7 * vh, 'header height');
    near(m.logo.width, 4.2 * vh, 'logo'); near(m.logo.left, 2.4 * vw, 'logo inset');
    near(m.stage.top, 8 * vh, 'stage top'); near(vp.height - m.stage.bottom, 6.4 * vh, 'stage bottom');
    near(m.stage.left, 2.4 * vw, 'stage left'); near(vp.width - m.stage.right, 2.4 * vw, 'stage right');
    near(vp.height - m.foot.bottom, 1.6 * vh, 'footer bottom'); near(m.foot.height, 3.4 * vh, 'footer height');
    near(m.bar.bottom, vp.height, 'bar bottom'); near(m.bar.height, 0.6 * vh, 'bar height');
    assert.equal(m.bg, 'rgb(15, 26, 51)');
    assert.equal(m.color, 'rgb(233, 237, 246)');
    assert.equal(m.font, '16px');
    assert.equal(m.lh, 16 * 1.35 + 'px');
    near(parseFloat(m.title[0]), 2.6 * vh, 'title size'); assert.equal(m.title[1], '800'); assert.equal(m.title[2], 'ellipsis');
    near(parseFloat(m.sub[0]), 1.8 * vh, 'sub size'); assert.equal(m.sub[1], 'rgb(154, 168, 199)'); assert.equal(m.sub[2], 'ellipsis');
    near(parseFloat(m.clock[0]), 3.2 * vh, 'clock size'); assert.equal(m.clock[1], '700'); assert.equal(m.clock[2], 'tabular-nums');
    assert.equal(m.card[0], 'rgb(255, 255, 255)'); near(parseFloat(m.card[1]), 1.2 * vh, 'card corners');
    near(parseFloat(m.footText[0]), 2 * vh, 'footer text'); assert.equal(m.footText[1], 'rgb(154, 168, 199)');
    assert.equal(m.barColor, 'rgb(217, 178, 95)');
    assert.ok(m.overflow, 'nothing scrolls');
  }
});

test('screen: reduced motion: no fade and no pulse', async (env) => {
  const hub = await env.hub({ intros: false });
  for (const [mode, fade, pulse] of [['no-preference', '0.45s', 'pulse'], ['reduce', '0s', 'none']]) {
    const page = await env.open(hub.base + '/screen', { reducedMotion: mode });
    const s = await page.evaluate(() => [getComputedStyle(document.getElementById('card')).transitionDuration,
      getComputedStyle(document.querySelector('.dot')).animationName, getComputedStyle(document.querySelector('.dot')).animationDuration]);
    assert.equal(s[0], fade, mode);
    assert.equal(s[1], pulse, mode);
    if (pulse !== 'none') assert.equal(s[2], '1.4s');
  }
});

test('screen: tv=1 hides the pointer; the clock shows local hours and minutes every 5 s', async (env) => {
  const hub = await env.hub({ intros: false });
  for (const [q, tv] of [['?tv=1', true], ['', false], ['?x=1&tv=1', true], ['?tv=0', false]]) {
    const page = await env.open(hub.base + '/screen' + q);
    const r = await page.evaluate(() => [document.body.classList.contains('tv'), getComputedStyle(document.body).cursor]);
    assert.deepEqual(r, [tv, tv ? 'none' : 'auto'], q);
  }
  const page = await env.open(hub.base + '/screen');
  const clock = () => page.evaluate(() => document.getElementById('clock').textContent);
  assert.equal(await clock(), '10:00');
  await page.clock.runFor(59999);
  assert.equal(await clock(), '10:00');
  await page.clock.runFor(1);
  assert.equal(await clock(), '10:01');
  await page.clock.runFor(9 * 3600 * 1000 + 5000); // 19:01:05
  assert.equal(await clock(), '19:01');
});

test('screen: a lost stream brings the searching message; reconnection brings the slides back without badges', async (env) => {
  const hub = await env.hub({ intros: false });
  await hub.postScreen(prog(['A', 'B']));
  const page = await env.open(hub.base + '/screen', { goto: false });
  const asked = asking(page);
  await page.goto(hub.base + '/screen');
  await shows(page, 'A');
  const streams = () => asked.filter((p) => p === '/screen/json').length;
  assert.equal(streams(), 1);
  await hub.dropScreens(); // a real hub is restarted for it: its stream ends, its programme is gone
  await message(page, RU.search);
  assert.ok(!(await look(page)).slides);
  assert.equal((await bar(page))[0], '0px', 'the bar is emptied');
  // Changed while away: the snapshot brings the new picture, but no badge.
  const p = prog(['A', 'B']);
  p.items[1] = { ...p.items[1], svg: slide('B2') };
  await hub.postScreen(p);
  await page.clock.runFor(2499);
  assert.equal(streams(), 1);
  await page.clock.runFor(1);
  await shows(page, 'A');
  assert.equal(streams(), 2);
  assert.ok(!(await look(page)).fresh);
  await page.clock.runFor(5300);
  await shows(page, 'B2');
  assert.ok(!(await look(page)).fresh, 'a change seen in a snapshot is not new results');
});

test('screen: a stream silent for more than 80 s after its ready record is aborted and reopened', async (env) => {
  const hub = await env.hub({ intros: false });
  await hub.postScreen(prog(['A', 'B'], { interval: 60 }));
  const page = await env.open(hub.base + '/screen', { goto: false });
  await page.addInitScript(() => {
    window.__aborts = 0;
    const abort = AbortController.prototype.abort;
    AbortController.prototype.abort = function () { window.__aborts++; return abort.apply(this, arguments); };
  });
  await page.goto(hub.base + '/screen');
  await shows(page, 'A');
  // The hub's keepalives come in real time: none arrives in these fake seconds. The check runs every
  // 10 s and acts on more than 80 s of silence: not at 80 s, at 90 s.
  await page.clock.runFor(80000);
  assert.equal(await page.evaluate(() => window.__aborts), 0);
  await page.clock.runFor(10000);
  assert.equal(await page.evaluate(() => window.__aborts), 1);
  await message(page, RU.search);
  await page.clock.runFor(2500);
  await shows(page, 'A');
});

test('screen: Android bridge: stored hub, two failed openings lead to a new search', async (env) => {
  const hub = await env.hub({ intros: false });
  const stale = 'http://127.0.0.1:9';
  const page = await env.open(hub.base + '/screen', { bridge: true, storage: { 'bv-screen-hub': stale } });
  await waitFor(page, () => window.__calls.length >= 2, null, 'bridge calls');
  assert.deepEqual(await calls(page), [['keepScreen', true], ['hubOpen', 's1', stale + '/screen/json']]);
  assert.ok(await page.evaluate(() => document.body.classList.contains('tv')), 'the app is a television');
  await message(page, RU.search);

  await feed(page, ['{"event":"closed"}'], 's1');
  await page.clock.runFor(1999);
  assert.equal((await calls(page)).length, 2);
  await page.clock.runFor(1);
  assert.deepEqual((await calls(page))[2], ['hubOpen', 's2', stale + '/screen/json']);
  await feed(page, ['{"event":"closed","err":"refused"}'], 's2');
  await page.clock.runFor(2000);
  assert.deepEqual((await calls(page))[3], ['hubFind', 'f', '47816']);

  await page.evaluate((b) => window.__hubFound('f', JSON.stringify([b, 'http://127.0.0.2:47816'])), hub.base);
  assert.deepEqual((await calls(page))[4], ['hubOpen', 's3', hub.base + '/screen/json']);
  assert.equal(await page.evaluate(() => localStorage.getItem('bv-screen-hub')), hub.base);

  // Lines of an earlier stream are dropped; the current one shows slides.
  await feed(page, snapshot(items(['OLD']), 5), 's2');
  await feed(page, snapshot(items(['A', 'B']), 5), 's3');
  await shows(page, 'A');
  // A stream that had its ready record and closes is opened again, without a search.
  await feed(page, ['{"event":"closed"}'], 's3');
  await message(page, RU.search);
  await page.clock.runFor(2000);
  assert.deepEqual((await calls(page))[5], ['hubOpen', 's4', hub.base + '/screen/json']);
  // Silence after the ready record: closed through the bridge and opened again.
  await feed(page, snapshot(items(['A', 'B']), 60), 's4');
  await shows(page, 'A');
  await page.clock.runFor(80000);
  assert.equal((await calls(page)).length, 6, 'not closed at 80 s of silence');
  await page.clock.runFor(10000);
  const c = await calls(page);
  assert.deepEqual(c.slice(6, 8), [['hubClose', 's4'], ['hubOpen', 's5', hub.base + '/screen/json']]);
  assert.equal(c.filter((x) => x[0] === 'keepScreen').length, 1);
});

test('screen: Android bridge: failed calls and empty searches are tried again', async (env) => {
  const hub = await env.hub({ intros: false });
  const cases = [
    // [what goes wrong, wait before the retry, the retry]
    ['find throws', async (page) => page.evaluate(() => { window.__bridgeThrow.hubFind = true; }), 5000, 'hubFind'],
    ['empty list', async (page) => { await page.evaluate(() => window.__hubFound('f', '[]')); }, 5000, 'hubFind'],
    ['not JSON', async (page) => { await page.evaluate(() => window.__hubFound('f', 'nope')); }, 5000, 'hubFind'],
    ['open throws', async (page, base) => {
      await page.evaluate((b) => { window.__bridgeThrow.hubOpen = true; window.__hubFound('f', JSON.stringify([b])); }, base);
    }, 3000, 'hubFind'],
  ];
  for (const [name, fail, wait, retry] of cases) {
    // No stored hub: the page searches at once.
    const page = await env.open(hub.base + '/screen', { bridge: true, goto: false });
    if (name === 'find throws') await page.addInitScript(() => { window.__bridgeThrow.hubFind = true; });
    await page.goto(hub.base + '/screen');
    await waitFor(page, () => window.__calls.some((c) => c[0] === 'hubFind'), null, 'first search');
    await fail(page, hub.base);
    const n = (await calls(page)).length;
    await page.clock.runFor(wait - 1);
    assert.equal((await calls(page)).length, n, `${name}: nothing before ${wait} ms`);
    await page.clock.runFor(1);
    const c = await calls(page);
    assert.equal(c.length, n + 1, name);
    assert.equal(c[n][0], retry, name);
  }
});

test('screen: advert list by sport and by the settings list, each video at most its slot', async (env) => {
  const hub = await env.hub();
  const list = [{ id: 'a', dur: 20 }, { id: 'b', dur: 5 }, { id: 'missing', dur: 3 }, { id: 'c' }, { id: 'z', dur: 0 }];
  const ads = [['a', 16], ['b', 6], ['c', 16], ['z', 16]].map(([id, slot]) => ['/board/file/' + id, slot]);
  const K = ['/app/intro-korvel.mp4', 11], D = ['/app/intro-dranmo.mp4', 11];
  const cases = [['korvel', [K, ...ads]], ['dranmo', [D, ...ads]], ['', [K, D, ...ads]]];
  await hub.postScreen({ on: false });
  for (const [sport, want] of cases) {
    await hub.setAds({ comp: { name: 'Кубок', sport }, list, mats: 2 });
    for (const id of ['a', 'b', 'c', 'z']) await hub.putAdFile(id, silence(40), 'video/mp4');
    const page = await env.open(hub.base + '/screen');
    await message(page, RU.off);
    await page.clock.runFor(15000);
    await waitFor(page, () => !!document.querySelector('#ad video'), null, 'break started');
    for (const [src, slot] of want) {
      await pulse(hub, page); // a line now and then, or the stream would count as silent
      assert.equal(await current(page), src, `${sport || 'no sport'}: ${src}`);
      await waitFor(page, () => !!document.querySelector('#ad video:last-of-type:not(.wait)'), null, src + ' playing');
      await page.clock.runFor(slot * 1000 - 1);
      assert.equal(await current(page), src, `${src} plays for its ${slot} s slot`);
      await page.clock.runFor(1);
    }
    await message(page, RU.off);
    const s = await look(page);
    assert.ok(!s.ad && !s.videos.length, 'break over: layer hidden and emptied');
    // An idle screen plays the next break 15 s later (counted from the last ready record).
    await pulse(hub, page);
    await page.clock.runFor(14999);
    assert.equal(await current(page), null);
    await page.clock.runFor(1);
    await waitFor(page, (s) => { const v = document.querySelector('#ad video'); return v && v.getAttribute('src') === s; }, want[0][0], 'next break');
    await page.close();
  }
});

test('screen: the first video of a break stays hidden until it plays; the slide stays meanwhile', async (env) => {
  const hub = await env.hub();
  await hub.setAds({ comp: { sport: 'korvel' } });
  await hub.postScreen(prog(['A']));
  const page = await env.open(hub.base + '/screen', { goto: false });
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/app/intro-korvel.mp4', async (route) => { await held; await route.continue(); });
  await page.goto(hub.base + '/screen');
  await shows(page, 'A');
  await page.clock.runFor(5000); // A was the last slide: a break instead of the next slide
  await waitFor(page, () => !!document.querySelector('#ad video'), null, 'first video made');
  let s = await look(page);
  assert.deepEqual(s.videos, [{ src: '/app/intro-korvel.mp4', wait: true }]);
  assert.ok(!s.ad, 'layer still hidden');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('ad')).opacity), '0');
  assert.ok(s.slides && s.cardIn && s.slide === 'A', 'the slide stays visible');
  release();
  await waitFor(page, () => document.getElementById('ad').classList.contains('on'), null, 'layer shown once playing');
  s = await look(page);
  assert.deepEqual(s.videos, [{ src: '/app/intro-korvel.mp4', wait: false }]);
  // The break ends after the intro's 11 s slot, and the rotation goes on with A.
  await page.clock.runFor(11000);
  await waitFor(page, () => !document.querySelector('#ad video'), null, 'break over');
  await page.clock.runFor(300);
  await shows(page, 'A');
});

test('screen: new results interrupt an advert break and that slide is shown at once', async (env) => {
  const hub = await env.hub({ intros: false });
  await hub.setAds({ comp: { sport: 'dranmo' }, list: [{ id: 'ad1', dur: 10 }] });
  await hub.putAdFile('ad1', silence(40), 'video/mp4');
  await hub.postScreen(prog(['A', 'B']));
  const page = await env.open(hub.base + '/screen');
  await shows(page, 'A');
  await page.clock.runFor(5300);
  await shows(page, 'B');
  await page.clock.runFor(5000);
  await waitFor(page, () => document.getElementById('ad').classList.contains('on') &&
    !!document.querySelector('#ad video[src="/board/file/ad1"]:not(.wait)'), null, 'advert playing');
  const p = prog(['A', 'B']);
  p.items[0] = { ...p.items[0], svg: slide('A2') };
  await hub.postScreen(p);
  await waitFor(page, () => !document.querySelector('#ad video') && !document.getElementById('ad').classList.contains('on'), null, 'break stopped');
  await page.clock.runFor(300);
  await shows(page, 'A2');
  const s = await look(page);
  assert.ok(s.fresh);
  assert.equal(s.pos, '1 / 2');
  // Shown for 1.5 intervals, then B: the break does not come back in between.
  await page.clock.runFor(7500);
  await shows(page, 'B');
});

test('screen: advert settings: error replies, failed or unreadable replies, and reuse within 30 s', async (env) => {
  const hub = await env.hub({ intros: false }); // missing intros fail at once: every break is short
  await hub.postScreen({ on: false });
  const page = await env.open(hub.base + '/screen', { goto: false });
  const korvel = JSON.stringify({ cfg: { comp: { sport: 'korvel' } }, files: [] });
  let reply = { status: 200, body: korvel }, asked = 0;
  await page.route('**/board/ads.json', (r) => {
    asked++;
    return reply === 'abort' ? r.abort() : r.fulfill({ status: reply.status, contentType: 'application/json', body: reply.body });
  });
  const seen = [];
  await page.exposeFunction('__saw', (s) => { seen.push(s); });
  await page.addInitScript(() => {
    new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => n.tagName === 'VIDEO' && window.__saw(n.getAttribute('src')))))
      .observe(document, { childList: true, subtree: true });
  });
  await page.goto(hub.base + '/screen');
  await message(page, RU.off);
  const K = '/app/intro-korvel.mp4', D = '/app/intro-dranmo.mp4';
  // One break every 15 s of fake time; [reply from now on, ads.json asked so far, videos of this break]
  const steps = [
    [null, 1, [K]],
    ['abort', 1, [K]],                                               // 15 s after the load: reused
    [null, 2, [K]],                                                  // 30 s: asked, failed outright: kept
    [{ status: 200, body: 'not json' }, 2, [K]],
    [null, 3, [K]],                                                  // not JSON: kept
    [{ status: 500, body: korvel }, 3, [K]],
    [null, 4, [K, D]],                                               // an error status: no settings
  ];
  for (const [r, total, videos] of steps) {
    if (r) reply = r;
    await pulse(hub, page);
    const before = seen.length;
    await page.clock.runFor(15000);
    await until(() => seen.length >= before + videos.length, `videos of the break (asked ${asked}, seen ${JSON.stringify(seen)})`);
    await waitFor(page, () => !document.querySelector('#ad video'), null, 'break over');
    assert.equal(asked, total, `asked ${asked} times after ${seen.length} videos`);
    assert.deepEqual(seen.slice(before), videos);
  }
});

test('screen: the intro caption follows its track, in the settings\' language', async (env) => {
  const hub = await env.hub();
  const { ver } = await hub.postScreen({ on: false });
  const cases = [
    // [settings lang, browser locale, sport, caption]
    ['en-GB', 'ru-RU', 'korvel', 'App for korvel tournaments'],
    ['ru', 'en-US', 'dranmo', 'Приложение для турниров по дранмо'],
    ['de', 'en-US', 'korvel', 'Приложение для турниров по корвелу'],
    [undefined, 'ja-JP', 'korvel', 'korvel 大会のためのアプリ'],
    ['kk', 'en-US', 'dranmo', 'Дранмо турнирлеріне арналған қосымша'],
  ];
  for (const [lang, locale, sport, text] of cases) {
    await hub.setAds({ comp: { sport }, lang });
    const page = await env.open(hub.base + '/screen', { locale });
    await version(page, ver); // in step with the hub: the idle screen's break comes 15 s later
    await page.clock.runFor(15000);
    await waitFor(page, () => !!document.querySelector('#ad video:not(.wait)'), null, 'intro playing');
    // The play position is the test's to set; the caption reads it at every animation frame.
    await page.evaluate(() => {
      window.__t = 0;
      Object.defineProperty(document.querySelector('#ad video'), 'currentTime', { get: () => window.__t, configurable: true });
    });
    const cap = async (t) => {
      await page.evaluate((t) => { window.__t = t; }, t);
      await page.clock.runFor(50);
      return page.evaluate(() => {
        const c = document.querySelector('#ad .cap');
        return { text: c.textContent, op: +c.style.opacity, left: parseFloat(c.style.left), top: parseFloat(c.style.top), w: c.getBoundingClientRect().width, fs: parseFloat(c.style.fontSize) };
      });
    };
    const first = sport === 'korvel' ? 41 : 42, full = sport === 'korvel' ? [58, 526] : [52, 541];
    const cx = sport === 'korvel' ? 637.5 : 638.0, last = sport === 'korvel' ? 521.5 : 522.5, s = 1.5; // 1920x1080 over 1280x720
    let c = await cap((first - 1) / 24);
    assert.equal(c.op, 0, 'invisible before the first keyframe');
    c = await cap(first / 24);
    assert.ok(c.op > 0 && c.op < 0.25, `fading in at frame ${first}: ${c.op}`);
    c = await cap(full[0] / 24);
    assert.equal(c.text, text);
    assert.equal(c.op, 1);
    assert.ok(Math.abs(c.top - full[1] * s) < 0.01 && Math.abs(c.left - cx * s) < 0.01, `placed at ${c.left},${c.top}`);
    if (text === (sport === 'korvel' ? 'Приложение для турниров по корвелу' : 'Приложение для турниров по дранмо')) {
      const w0 = sport === 'korvel' ? 589 : 658;
      assert.ok(Math.abs(c.w - w0 * s) < 2, `the Russian caption is w0 wide at scale 1: ${c.w}`);
    }
    for (let f = 70; f <= 239; f += 13) {
      c = await cap(f / 24);
      assert.ok(c.top >= 516 * s - 0.01 && c.top <= 522.5 * s + 0.01 && c.op >= 0.99, `steady at frame ${f}`);
    }
    c = await cap(30);
    assert.ok(Math.abs(c.top - last * s) < 0.01, 'after the last keyframe it stays on the last');
    await page.close();
  }
});
