// Screenshots of both pages in their main states, at 1920x1080 and 1280x720, for a person to look
// at: node shots.mjs [folder]   (default /tmp/pages-shots)

import fs from 'node:fs';
import path from 'node:path';
import { launch, Env, waitFor, FULL, HD } from './lib.mjs';
import { mediaFixtures, bracket } from './fixtures.mjs';

const out = process.argv[2] || '/tmp/pages-shots';
fs.mkdirSync(out, { recursive: true });

const NAMES = ['Алиев Тимур', 'Борисов Илья', 'Волков Денис', 'Гусейнов Руслан', 'Данилов Артём', 'Егоров Максим', 'Жуков Никита', 'Зайцев Павел'];
const slides = (fresh) => [
  { k: 'm60', label: 'Мужчины 60 кг', mat: 1, at: '2025-03-07T09:41:00', svg: bracket({ title: 'Мужчины · до 60 кг', names: NAMES, results: fresh ? [[NAMES[0], NAMES[3], NAMES[4], NAMES[7]]] : [] }) },
  { k: 'm66', label: 'Мужчины 66 кг', mat: 2, at: '2025-03-07T09:52:00', svg: bracket({ title: 'Мужчины · до 66 кг', names: [...NAMES].reverse() }) },
  { k: 'w52', label: 'Женщины 52 кг', mat: 3, at: '2025-03-07T09:58:00', svg: bracket({ title: 'Женщины · до 52 кг', names: ['Ким Алина', 'Лебедева Ольга', 'Морозова Дарья', 'Новикова Яна', 'Орлова Вера', 'Павлова Ева', 'Романова Ирина', 'Соколова Мария'] }) },
];
const programme = (fresh = false) => ({ on: true, title: 'Первенство Тверской области по корвелу', sub: 'Юноши и девушки 2009–2010 г. р. · Тверь, СК «Юность»', interval: 12, items: slides(fresh) });

const browser = await launch();
const env = new Env(browser, await mediaFixtures(browser));
const shot = async (page, name, { bar = null } = {}) => {
  // Finish the fades and the focus growth. The progress bar runs in real time while the page's
  // clock is the test's: it is set to where the page's time says (bar: ms into the slide).
  await page.evaluate((bar) => document.getAnimations().forEach((a) => {
    if (a.transitionProperty === 'opacity' || a.transitionProperty === 'transform' || a.transitionProperty === 'box-shadow') a.finish();
    if (a.transitionProperty === 'width' && bar != null) { a.pause(); a.currentTime = bar; }
  }), bar);
  await page.screenshot({ path: path.join(out, name + '.png') });
  console.log(path.join(out, name + '.png'));
};
try {
  const hub = await env.hub();
  for (const vp of [FULL, HD]) {
    const tag = vp.width;
    // Hall screen
    let page = await env.open(hub.base + '/screen?tv=1', { viewport: vp, goto: false });
    await page.route('**/screen/json', (r) => r.abort());
    await page.goto(hub.base + '/screen?tv=1');
    await shot(page, `screen-searching-${tag}`);
    await page.close();

    await hub.postScreen({ on: false });
    page = await env.open(hub.base + '/screen?tv=1', { viewport: vp });
    await waitFor(page, () => document.getElementById('mpt').textContent.includes('не включил'), null, 'off');
    await shot(page, `screen-off-${tag}`);
    await page.close();

    await hub.postScreen({ on: true, title: 'x', items: [] });
    page = await env.open(hub.base + '/screen?tv=1', { viewport: vp, locale: 'en-US' });
    await waitFor(page, () => document.getElementById('mpt').textContent.includes('No brackets'), null, 'empty');
    await shot(page, `screen-empty-en-${tag}`);
    await page.close();

    await hub.postScreen(programme());
    page = await env.open(hub.base + '/screen?tv=1', { viewport: vp });
    await waitFor(page, () => document.getElementById('card').classList.contains('in'), null, 'slide');
    await page.clock.runFor(6000);
    await shot(page, `screen-slide-${tag}`, { bar: 6000 });
    await hub.postScreen(programme(true));
    await waitFor(page, () => document.getElementById('fresh').classList.contains('on'), null, 'badge');
    await shot(page, `screen-fresh-${tag}`);
    await page.close();

    await hub.postScreen({ on: false, title: 'x' });
    await hub.setAds({ comp: { sport: 'korvel', name: 'Кубок' }, lang: 'ru' });
    page = await env.open(hub.base + '/screen?tv=1', { viewport: vp });
    await waitFor(page, () => !document.getElementById('mpt').textContent.startsWith('Ищу'), null, 'in step with the hub');
    await page.clock.runFor(15000);
    await waitFor(page, () => !!document.querySelector('#ad video:not(.wait)'), null, 'intro');
    await page.evaluate(() => Object.defineProperty(document.querySelector('#ad video'), 'currentTime', { get: () => 3.2, configurable: true }));
    await page.clock.runFor(100);
    await shot(page, `screen-intro-caption-${tag}`);
    await page.close();

    // TV menu
    await hub.setAds({ mats: 6, comp: { name: 'Первенство Тверской области по корвелу', date: '2025-03-07', city: 'Тверь' } });
    await hub.postBoard(1, { s: 1 });
    await hub.postBoard(3, { s: 1 });
    page = await env.open(hub.base + '/tv', { viewport: vp });
    await page.waitForSelector('#grid .b');
    await shot(page, `tv-single-${tag}`);
    await page.close();

    page = await env.open(hub.base + '/tv', { viewport: vp, storage: { 'bv-tv-choice': 'mat-3' } });
    await page.waitForSelector('#grid .b');
    await page.clock.runFor(3000);
    await shot(page, `tv-countdown-${tag}`);
    await page.close();

    const m1 = await env.hub({ host: '127.0.0.2' }), m3 = await env.hub({ host: '127.0.0.3' });
    await hub.setWho({ role: 'hub' });
    await m1.setWho({ role: 'mat', mat: 1 });
    await m3.setWho({ role: 'mat', mat: 3 });
    await m1.postBoard(1, { s: 1 });
    page = await env.open(hub.base + '/tv?menu=1&hubs=' + encodeURIComponent(`${m1.base},${m3.base}`), { viewport: vp, locale: 'en-US' });
    await page.waitForSelector('#grid .b');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    await shot(page, `tv-hallwide-en-${tag}`);
    await page.close();
    await hub.setWho({});

    await hub.setAds({ mats: 20 });
    page = await env.open(hub.base + '/tv', { viewport: vp });
    await page.waitForSelector('#grid .b');
    await shot(page, `tv-12-mats-${tag}`);
    await page.close();
  }
} finally {
  await env.close();
  await browser.close();
}
