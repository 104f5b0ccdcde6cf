// The TV menu (/tv): single-hub and hall-wide menus, stored choice and countdown, remote control,
// the hand-over to the Android screen app, and the header and layout.

import assert from 'node:assert/strict';
import net from 'node:net';
import { test, waitFor, FULL, HD } from './lib.mjs';

const menu = (page) => page.evaluate(() => ({
  buttons: [...document.querySelectorAll('#grid .b')].map((b) => ({
    choice: b.getAttribute('data-choice'), title: b.querySelector('.tt').textContent,
    sub: b.querySelector('.bs').textContent, live: !!b.querySelector('.live'), wide: b.classList.contains('wide'),
  })),
  focus: document.activeElement && document.activeElement.getAttribute ? document.activeElement.getAttribute('data-choice') : null,
  title: document.getElementById('t').textContent, line: document.getElementById('l2').textContent,
  status: document.getElementById('st').textContent, bold: [...document.querySelectorAll('#st b')].map((b) => b.textContent),
}));
const built = async (page) => {
  await waitFor(page, () => document.querySelectorAll('#grid .b').length > 0, null, 'menu built');
  return menu(page);
};
const choices = (m) => m.buttons.map((b) => b.choice);
const path = (page) => { const u = new URL(page.url()); return u.pathname + u.search; };
const press = async (page, choice) => {
  await page.focus(`[data-choice="${choice}"]`);
  await page.keyboard.press('Enter');
};
const lands = (page, url) => page.waitForURL(url, { timeout: 5000 });

const RU_SINGLE = ['Экран зала', 'Табло · Ковёр 1', 'Табло · Ковёр 2', 'Табло · Ковёр 3', 'Табло · Ковёр 4'];
const EN_SINGLE = ['Hall screen', 'Scoreboard · Mat 1', 'Scoreboard · Mat 2', 'Scoreboard · Mat 3', 'Scoreboard · Mat 4'];

// ---------------------------------------------------------------------------------------------

test('tv: first visit: single-hub menu, first button focused, no countdown, in either language', async (env) => {
  const hub = await env.hub();
  const cases = [
    ['ru-RU', 'Телевизор · Brimvale', RU_SINGLE, 'Сетки всех категорий по кругу — для зрителей', 'Счёт с телефона судьи, в паузах — реклама', 'Программа турнира на ноутбуке секретаря'],
    ['en-US', 'TV · Brimvale', EN_SINGLE, 'Brackets of all categories in turn — for spectators', 'Score from the referee’s phone, ads between bouts', 'Tournament program on the secretary’s laptop'],
  ];
  for (const [locale, title, titles, hallSub, matSub, line] of cases) {
    const page = await env.open(hub.base + '/tv', { locale });
    const m = await built(page);
    assert.equal(await page.title(), title);
    assert.deepEqual(m.buttons.map((b) => b.title), titles);
    assert.deepEqual(m.buttons.map((b) => b.wide), [true, false, false, false, false]);
    assert.deepEqual(m.buttons.map((b) => b.sub), [hallSub, matSub, matSub, matSub, matSub]);
    assert.deepEqual(choices(m), ['hall', 'mat-1', 'mat-2', 'mat-3', 'mat-4']);
    assert.equal(m.focus, 'hall');
    assert.equal(m.status, '');
    assert.deepEqual([m.title, m.line], ['Brimvale', line]);
    await page.clock.runFor(10000);
    assert.equal(path(page), '/tv');
  }
});

test('tv: a stored choice counts down from 8 and opens; any key stops it', async (env) => {
  const hub = await env.hub();
  const cases = [
    ['ru-RU', 'mat-2', 'Через 8 с — Табло · Ковёр 2. Любая кнопка пульта — остаться в меню.', '/app/index.html?tv=1&mat=2'],
    ['en-US', 'hall', 'In 8 s — Hall screen. Press any button to stay in the menu.', '/screen?tv=1'],
  ];
  for (const [locale, choice, text, target] of cases) {
    const page = await env.open(hub.base + '/tv', { locale, storage: { 'bv-tv-choice': choice } });
    let m = await built(page);
    assert.equal(m.focus, choice);
    assert.equal(m.status, text);
    assert.equal(m.bold[0], '8');
    for (const left of ['7', '6', '5', '4', '3', '2', '1']) {
      await page.clock.runFor(1000);
      m = await menu(page);
      assert.equal(m.bold[0], left);
    }
    await page.clock.runFor(999);
    assert.equal(path(page), '/tv');
    await page.clock.runFor(1);
    await lands(page, hub.base + target);
    assert.equal(await page.evaluate(() => localStorage.getItem('bv-tv-choice')), choice);
  }
  // A key press keeps the menu: the status line empties and nothing opens.
  for (const key of ['ArrowDown', 'x', 'Escape']) {
    const page = await env.open(hub.base + '/tv', { storage: { 'bv-tv-choice': 'mat-3' } });
    await built(page);
    await page.clock.runFor(3000);
    await page.keyboard.press(key);
    assert.equal((await menu(page)).status, '', key);
    await page.clock.runFor(10000);
    assert.equal(path(page), '/tv', key);
  }
});

test('tv: want replaces the stored choice; menu=1 and coming back keep the menu open', async (env) => {
  const hub = await env.hub();
  // [query, stored, focus, countdown]
  const cases = [
    ['?want=mat-3', 'mat-1', 'mat-3', true],
    ['?want=mat-9', 'mat-1', 'hall', false],          // not offered: first button, no countdown
    ['?want=hall&menu=1', '', 'hall', false],
    ['?menu=1', 'mat-2', 'mat-2', false],
    ['?menu=0', 'mat-2', 'mat-2', true],
    ['?want=mat%2D4', '', 'mat-4', true],
    ['?want=%E0%A4', 'mat-2', 'mat-2', true],           // malformed: counts as empty
  ];
  for (const [q, stored, focus, countdown] of cases) {
    const page = await env.open(hub.base + '/tv' + q, { storage: stored ? { 'bv-tv-choice': stored } : null });
    const m = await built(page);
    assert.equal(m.focus, focus, q);
    assert.equal(m.status !== '', countdown, q);
  }
  // Back from the chosen page: the menu stays, with the choice focused. Real time here: Playwright's
  // clock replaces performance, and with it the navigation type that tells a return.
  const page = await env.open(hub.base + '/tv', { storage: { 'bv-tv-choice': 'mat-4' }, clock: false });
  assert.notEqual((await built(page)).status, '');
  await page.keyboard.press('Enter');
  await lands(page, hub.base + '/app/index.html?tv=1&mat=4');
  await page.goBack();
  await waitFor(page, () => location.pathname === '/tv' && document.activeElement &&
    document.activeElement.getAttribute('data-choice') === 'mat-4', null, 'menu again');
  assert.equal((await menu(page)).status, '');
});

test('tv: the number of mats: board count, settings, board rows, default 4, at most 12', async (env) => {
  // [settings mats, boards posted, scoreboard buttons]
  const cases = [[20, [], 12], [6, [], 6], [2, [5], 5], [null, [], 4], [3, [1, 2], 3], [null, [15], 12]];
  for (const [mats, boards, n] of cases) {
    const hub = await env.hub();
    if (mats != null) await hub.setAds({ mats });
    for (const b of boards) await hub.postBoard(b, { score: [0, 0] });
    const page = await env.open(hub.base + '/tv');
    const m = await built(page);
    assert.deepEqual(choices(m), ['hall', ...Array.from({ length: n }, (_, i) => 'mat-' + (i + 1))], `mats ${mats}, boards ${boards}`);
  }
});

// A mat's live stream, held open from here as a television would: the mat then has a board but no
// state. Gives the function that closes it.
async function follow(hub, mat) {
  const ctl = new AbortController();
  const r = await fetch(`${hub.base}/board/${mat}/json`, { signal: ctl.signal });
  assert.equal(r.status, 200);
  const rd = r.body.getReader();
  const first = new TextDecoder().decode((await rd.read()).value);
  assert.match(first, /"event":"open"/);
  return () => ctl.abort();
}

test('tv: the live badge shows for a board age of 0 to 119 s, not 120 or -1', async (env) => {
  // The hub's own summary: a state posted just now (age 0), a mat that a screen follows but that
  // has no state (age -1), and mats it never heard of.
  const hub = await env.hub();
  await hub.setAds({ mats: 5 });
  await hub.postBoard(4, { score: [0, 0] });
  const unfollow = await follow(hub, 3);
  // Ages at the edge, which a real hub shows only after two minutes: the fake's fixed summary.
  const edge = await env.fake({ host: '127.0.0.2' });
  await edge.setAds({ mats: 5 });
  for (const [n, age] of Object.entries({ 1: 119, 2: 120, 3: -1, 4: 0 })) edge.setBoardAge(+n, age);
  try {
    const info = await (await fetch(hub.base + '/board/info')).json();
    assert.deepEqual(info.mats.map((m) => [m.n, m.age < 0 ? -1 : 'set', m.state]), [[3, -1, false], [4, 'set', true]]);
    // [what, hub, live badge per button: hall screen, mats 1 to 5]
    const cases = [
      ['a post just now, a followed mat without state', hub, [false, false, false, false, true, false]],
      ['ages 119, 120, -1 and 0', edge, [false, true, false, false, true, false]],
    ];
    for (const locale of ['ru-RU', 'en-US']) {
      for (const [what, h, live] of cases) {
        const page = await env.open(h.base + '/tv', { locale });
        const m = await built(page);
        assert.deepEqual(m.buttons.map((b) => b.live), live, `${what} (${h.kind} hub), ${locale}`);
        const badge = await page.evaluate(() => document.querySelector('.live').textContent);
        assert.equal(badge, locale === 'ru-RU' ? 'на связи' : 'live');
        await page.close();
      }
    }
  } finally {
    unfollow();
  }
});

test('tv: hall-wide menu: a hub, mat laptops for mats 1 and 3, four mats', async (env) => {
  const hub = await env.hub({ host: '127.0.0.1' });
  const m1 = await env.hub({ host: '127.0.0.2' });
  const m3 = await env.hub({ host: '127.0.0.3' });
  await hub.setWho({ role: 'hub', name: 'Секретарь' });
  await m1.setWho({ role: 'mat', mat: 1 });
  await m3.setWho({ role: 'mat', mat: 3 });
  await hub.setAds({ mats: 4, comp: { name: 'Кубок Брэмвейла', date: '2025-03-07', city: 'Тверь' } });
  await hub.postBoard(2, { score: [1, 0] });   // live through the hub
  await m1.postBoard(1, { score: [0, 0] });    // live on its laptop
  await hub.postBoard(1, { score: [0, 0] });   // the hub's own mat 1 does not count: the laptop has it
  const hubs = `${m1.base},${m3.base}`;
  const want = [
    ['hall', 'Хаб · Экран зала', 'Ноутбук главного секретаря: сетки по кругу и реклама хаба', false, hub.base + '/screen?tv=1'],
    ['mat-1', 'Ковёр 1', 'Табло с ноутбука ковра · 127.0.0.2', true, m1.base + '/app/index.html?tv=1&mat=1'],
    ['mat-3', 'Ковёр 3', 'Табло с ноутбука ковра · 127.0.0.3', false, m3.base + '/app/index.html?tv=1&mat=3'],
    ['mat-2', 'Ковёр 2', 'Табло через хаб: счёт с телефона судьи', true, hub.base + '/app/index.html?tv=1&mat=2'],
    ['mat-4', 'Ковёр 4', 'Табло через хаб: счёт с телефона судьи', false, hub.base + '/app/index.html?tv=1&mat=4'],
  ];
  // The same menu whichever of the three the television asked first.
  for (const [origin, others] of [[hub, hubs], [m3, `${hub.base},${m1.base}`]]) {
    const page = await env.open(origin.base + '/tv?hubs=' + encodeURIComponent(others));
    const m = await built(page);
    assert.deepEqual(m.buttons.map((b) => [b.choice, b.title, b.sub, b.live]), want.map((w) => w.slice(0, 4)));
    assert.deepEqual(m.buttons.map((b) => b.wide), [true, false, false, false, false]);
    assert.deepEqual([m.title, m.line], ['Кубок Брэмвейла', '07.03.2025 · Тверь']);
  }
  for (const [choice, , , , target] of want) {
    const page = await env.open(hub.base + '/tv?menu=1&hubs=' + encodeURIComponent(hubs));
    await built(page);
    await press(page, choice);
    await lands(page, target);
  }
  // The countdown names the button's own title.
  const page = await env.open(hub.base + '/tv?hubs=' + encodeURIComponent(hubs), { locale: 'en-US', storage: { 'bv-tv-choice': 'mat-3' } });
  const m = await built(page);
  assert.equal(m.status, 'In 8 s — Mat 3. Press any remote button to stay in the menu.');
  await page.clock.runFor(8000);
  await lands(page, m3.base + '/app/index.html?tv=1&mat=3');
});

test('tv: hall-wide menu without a hub: mat laptops and a menu button per laptop without a role', async (env) => {
  const own = await env.hub({ host: '127.0.0.1' });
  const mat = await env.hub({ host: '127.0.0.2' });
  const other = await env.hub({ host: '127.0.0.3' });
  await mat.setWho({ role: 'mat', mat: 2 });
  await own.setAds({ mats: 4 });
  const page = await env.open(own.base + '/tv?hubs=' + encodeURIComponent(`${mat.base},${other.base},${mat.base}`), { locale: 'en-US' });
  const m = await built(page);
  assert.deepEqual(m.buttons.map((b) => [b.choice, b.title, b.sub]), [
    ['mat-2', 'Mat 2', 'Scoreboard from the mat laptop · 127.0.0.2'],
    ['pc-127.0.0.1', 'Laptop 127.0.0.1', 'No role set — this laptop’s menu'],
    ['pc-127.0.0.3', 'Laptop 127.0.0.3', 'No role set — this laptop’s menu'],
  ]);
  assert.deepEqual([m.title, m.line], ['Brimvale', 'Tournament laptops on the hall Wi-Fi']);
  await press(page, 'pc-127.0.0.3');
  await lands(page, other.base + '/tv?menu=1');
  // That laptop's own menu: single-hub, nothing counts down although a choice is stored now.
  const there = await built(page);
  assert.deepEqual(choices(there), ['hall', 'mat-1', 'mat-2', 'mat-3', 'mat-4']);
  assert.equal(there.status, '');
});

test('tv: hubs entries are used only as whole plain-HTTP private-network addresses', async (env) => {
  const hub = await env.hub();
  const good = ['http://10.1.2.3:47816', 'http://192.168.0.10:8080', 'http://172.16.5.5:47816', 'http://172.31.255.1:12345',
    'http://127.0.0.9:47816', 'http://10.0.0.1:47816'];
  const bad = ['http://172.32.0.1:47816', 'http://172.15.0.1:47816', 'https://10.0.0.2:47816', 'http://10.0.0.3:47816/',
    'http://10.0.0.4:47816/tv', 'http://10.0.0.5', 'http://10.0.0.6:1', 'http://10.0.0.7:123456', 'http://8.8.8.8:47816',
    'http://192.169.0.1:47816', 'http://10.0.0.8.9:47816', 'http://1000.0.0.1:47816', ' http://10.0.0.10:47816',
    'http://10.0.0.11:47816?x', 'http://127.1.0.1:47816', 'http://user@10.0.0.12:47816'];
  const all = [...good, ...bad, 'http://10.0.0.1:47816'].join(',');
  const page = await env.open(hub.base + '/tv?hubs=' + encodeURIComponent(all));
  await built(page);
  const asked = env.outside.splice(0).map((u) => u.replace(/\/hub\/ping$/, ''));
  const offLoopback = good.filter((g) => !g.startsWith('http://127.'));
  assert.deepEqual(asked.sort(), offLoopback.sort(), 'pinged exactly the accepted addresses off loopback, once each');
  // The one accepted loopback address was asked too (nothing listens there, so it failed).
  assert.deepEqual(choices(await menu(page)), ['hall', 'mat-1', 'mat-2', 'mat-3', 'mat-4']);
});

test('tv: arrow keys move the focus by the scoring; the end of a row keeps it', async (env) => {
  const hub = await env.hub();
  await hub.setAds({ mats: 7 });
  // 1920x1080 and 1280x720 both give three columns: hall / 1 2 3 / 4 5 6 / 7
  const cases = [
    ['hall', 'ArrowDown', 'mat-1'], ['hall', 'ArrowRight', 'hall'], ['hall', 'ArrowUp', 'hall'],
    ['mat-1', 'ArrowRight', 'mat-2'], ['mat-3', 'ArrowRight', 'mat-3'], ['mat-1', 'ArrowLeft', 'mat-1'],
    ['mat-4', 'ArrowLeft', 'mat-4'], ['mat-2', 'ArrowDown', 'mat-5'], ['mat-5', 'ArrowUp', 'mat-2'],
    ['mat-3', 'ArrowUp', 'hall'], ['mat-6', 'ArrowDown', 'mat-7'], ['mat-7', 'ArrowDown', 'mat-7'],
    ['mat-7', 'ArrowRight', 'mat-7'], ['mat-6', 'ArrowLeft', 'mat-5'],
  ];
  for (const vp of [FULL, HD]) {
    const page = await env.open(hub.base + '/tv', { viewport: vp });
    await built(page);
    const cols = await page.evaluate(() => getComputedStyle(document.getElementById('grid')).gridTemplateColumns.split(' ').length);
    assert.equal(cols, 3, `columns at ${vp.width}`);
    await page.evaluate(() => window.addEventListener('keydown', (e) => { window.__prevented = e.defaultPrevented; }));
    for (const [from, key, to] of cases) {
      await page.focus(`[data-choice="${from}"]`);
      await page.keyboard.press(key);
      assert.equal((await menu(page)).focus, to, `${from} ${key} at ${vp.width}`);
      assert.equal(await page.evaluate(() => window.__prevented), true, 'the browser does not act on arrows');
    }
    // Without a focused button, the first key only focuses the first button.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('ArrowDown');
    assert.equal((await menu(page)).focus, 'hall');
    await page.keyboard.press('ArrowDown');
    assert.equal((await menu(page)).focus, 'mat-1');
    // Other keys keep their usual effect.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => window.__prevented), false);
  }
});

test('tv: arrow-key scoring on an uneven layout: rows count before columns up and down, rows only left and right', async (env) => {
  const hub = await env.hub();
  await hub.setAds({ mats: 11 });
  const page = await env.open(hub.base + '/tv');
  await built(page);
  // Buttons placed by hand: [choice, left, top] (all 200x100); mat-1 is the focused one.
  const at = [['mat-1', 400, 400],
    ['mat-2', 700, 250], ['mat-3', 400, 100],                    // up: the nearer row beats the aligned one
    ['mat-4', 650, 430], ['mat-5', 620, 460], ['mat-6', 520, 470], // right: within 0.6 of the height only
    ['mat-7', 400, 700], ['mat-8', 900, 560], ['mat-11', 400, 520], // down: mat-4 is nearer than the aligned mat-11
    ['mat-9', 100, 400], ['mat-10', 150, 455],                    // left
    ['hall', 1200, 900]];
  await page.evaluate((at) => {
    document.getElementById('grid').style.cssText = 'display:block;position:relative;height:1200px';
    for (const [c, x, y] of at) {
      document.querySelector(`[data-choice="${c}"]`).style.cssText = `position:absolute;left:${x}px;top:${y}px;width:200px;height:100px;min-height:0`;
    }
  }, at);
  for (const [key, to] of [['ArrowUp', 'mat-2'], ['ArrowRight', 'mat-4'], ['ArrowDown', 'mat-4'], ['ArrowLeft', 'mat-9']]) {
    await page.focus('[data-choice="mat-1"]');
    await page.keyboard.press(key);
    assert.equal((await menu(page)).focus, to, key);
  }
});

test('tv: the header shows the tournament name, date (day.month.year) and city', async (env) => {
  const hub = await env.hub();
  const cases = [
    [{ name: 'Кубок города', date: '2025-03-07', city: 'Казань' }, 'Кубок города', '07.03.2025 · Казань'],
    [{ name: 'Cup', date: '2025-3-7', city: '' }, 'Cup', '7.3.2025'],
    [{ name: 'Cup', date: '07.03.2025', city: 'Rome' }, 'Cup', '07.03.2025 · Rome'],
    [{ name: 'Cup', date: '2025-03', city: 'Rome' }, 'Cup', '2025-03 · Rome'],
    [{ name: 'Cup', date: '2025-03-07-1' }, 'Cup', '2025-03-07-1'],
    [{ name: '', city: 'Омск' }, 'Brimvale', 'Омск'],
    [{ name: 'Cup <b>&</b>' }, 'Cup <b>&</b>', ''],
    [null, 'Brimvale', 'Программа турнира на ноутбуке секретаря'],
  ];
  for (const [comp, title, line] of cases) {
    await hub.setAds(comp ? { comp } : { mats: 2 });
    const page = await env.open(hub.base + '/tv');
    const m = await built(page);
    assert.deepEqual([m.title, m.line], [title, line], JSON.stringify(comp));
    await page.close();
  }
});

test('tv: opening a choice stores it; with ekran=1 it goes to the screen app with want and go', async (env) => {
  const hub = await env.hub();
  const page = await env.open(hub.base + '/tv');
  await built(page);
  await press(page, 'mat-3');
  await lands(page, hub.base + '/app/index.html?tv=1&mat=3');
  assert.equal(await page.evaluate(() => localStorage.getItem('bv-tv-choice')), 'mat-3');

  const mat = await env.hub({ host: '127.0.0.2' });
  await mat.setWho({ role: 'mat', mat: 2 });
  const cases = [
    ['', 'hall', hub.base + '/screen?tv=1'],
    ['', 'mat-4', hub.base + '/app/index.html?tv=1&mat=4'],
    ['&hubs=' + encodeURIComponent(mat.base), 'mat-2', mat.base + '/app/index.html?tv=1&mat=2'],
  ];
  for (const [q, choice, go] of cases) {
    const p = await env.open(hub.base + '/tv?ekran=1' + q);
    let handed = null;
    await p.route('https://appassets.androidplatform.net/**', (r) => { handed = r.request().url(); return r.fulfill({ body: 'app' }); });
    await built(p);
    await press(p, choice);
    await waitFor(p, () => location.host === 'appassets.androidplatform.net', null, 'hand-over');
    const u = new URL(handed);
    assert.equal(u.searchParams.get('want'), choice);
    assert.equal(u.searchParams.get('go'), go);
    assert.ok(handed.includes('go=' + encodeURIComponent(go)), 'the target travels URL-encoded');
  }
});

test('tv: hubs that do not answer within 2.5 s are left out', async (env) => {
  const hub = await env.hub();
  // A listener that accepts and never answers, and an address where nothing listens.
  const sockets = new Set();
  const mute = net.createServer((s) => { sockets.add(s); s.on('error', () => {}); });
  await new Promise((r) => mute.listen(0, '127.0.0.2', r));
  try {
    const hubs = `http://127.0.0.2:${mute.address().port},http://127.0.0.3:9`;
    const page = await env.open(hub.base + '/tv?hubs=' + encodeURIComponent(hubs));
    await waitFor(page, () => true, null, 'loaded');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await menu(page)).buttons.length, 0, 'waits for the slow ping');
    await page.clock.runFor(2500);
    const m = await built(page);
    assert.deepEqual(choices(m), ['hall', 'mat-1', 'mat-2', 'mat-3', 'mat-4']);
  } finally {
    for (const s of sockets) s.destroy();
    await new Promise((r) => mute.close(r));
  }
});

test('tv: layout, colours and sizes at 1920x1080 and 1280x720; reduced motion', async (env) => {
  const hub = await env.hub();
  await hub.setAds({ mats: 4 });
  await hub.postBoard(1, { score: [0, 0] });
  for (const [vp, motion] of [[FULL, 'no-preference'], [HD, 'reduce']]) {
    const page = await env.open(hub.base + '/tv', { viewport: vp, reducedMotion: motion });
    await built(page);
    await page.focus('[data-choice="mat-2"]');
    await page.mouse.move(0, 0);
    const m = await page.evaluate(() => {
      document.getAnimations().forEach((a) => a.finish()); // the focus ring's growth, as it ends
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const r = (sel) => document.querySelector(sel).getBoundingClientRect();
      return {
        wrap: r('#wrap'), logo: r('#logo'), grid: r('#grid'), b1: r('[data-choice="mat-1"]'), b3: r('[data-choice="mat-3"]'), hall: r('[data-choice="hall"]'),
        bg: cs('body').backgroundColor, color: cs('body').color, font: cs('body').fontSize,
        title: cs('#t').fontSize, line: [cs('#l2').fontSize, cs('#l2').color],
        btn: [cs('[data-choice="mat-1"]').backgroundColor, cs('[data-choice="mat-1"]').borderTopLeftRadius],
        hallBg: cs('[data-choice="hall"]').backgroundColor,
        bt: cs('.bt').fontSize, bs: [cs('.bs').fontSize, cs('.bs').color],
        focus: [cs('[data-choice="mat-2"]').boxShadow, cs('[data-choice="mat-2"]').transform, cs('[data-choice="mat-2"]').transitionDuration],
        live: [cs('.live').fontSize, cs('.live').fontWeight, cs('.live').backgroundColor, cs('.live').color],
        st: cs('#st').fontSize,
      };
    });
    const vh = vp.height / 100, vw = vp.width / 100;
    const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1, `${what}: ${a} vs ${b} at ${vp.width}`);
    near(m.wrap.top, 5 * vh, 'top margin'); near(m.wrap.left, Math.max(5 * vw, (vp.width - 1500) / 2), 'side margin');
    assert.ok(m.wrap.width <= 1500);
    near(m.logo.width, 8 * vh, 'logo');
    near(parseFloat(m.title), 3.4 * vh, 'title');
    near(parseFloat(m.line[0]), 2.2 * vh, 'second line'); assert.equal(m.line[1], 'rgb(154, 168, 199)');
    near(m.b3.left - m.b1.left - 2 * m.b1.width, 4 * vh, 'column gaps');
    assert.ok(m.b1.width >= 44 * vh - 1);
    near(m.hall.width, m.grid.width, 'the hall screen spans the row');
    assert.equal(m.bg, 'rgb(15, 26, 51)');
    assert.equal(m.color, 'rgb(233, 237, 246)');
    assert.equal(m.font, '16px');
    assert.deepEqual(m.btn[0], 'rgb(23, 37, 74)'); near(parseFloat(m.btn[1]), 2 * vh, 'button corners');
    assert.equal(m.hallBg, 'rgb(29, 47, 92)');
    near(parseFloat(m.bt), 3.2 * vh, 'button title'); near(parseFloat(m.bs[0]), 2 * vh, 'button line');
    assert.equal(m.bs[1], 'rgb(154, 168, 199)');
    assert.ok(m.focus[0].startsWith('rgb(217, 178, 95) 0px 0px 0px') && m.focus[0].endsWith('inset'), m.focus[0]);
    near(parseFloat(m.focus[0].split(' ')[6]), 0.5 * vh, 'focus ring');
    assert.equal(m.focus[1], 'matrix(1.03, 0, 0, 1.03, 0, 0)');
    assert.equal(m.focus[2], motion === 'reduce' ? '0s' : '0.12s, 0.12s');
    near(parseFloat(m.live[0]), 1.7 * vh, 'badge'); assert.equal(m.live[1], '800');
    assert.deepEqual(m.live.slice(2), ['rgb(217, 178, 95)', 'rgb(28, 32, 39)']);
    near(parseFloat(m.st), 2.2 * vh, 'status line');
  }
});
