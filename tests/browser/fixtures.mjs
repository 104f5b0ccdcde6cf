// Small fixtures made at run time: the app folder the hub serves (scoreboard page, logo, intro
// videos), advert files, and bracket slides. The logo and the intro videos are drawn by Chromium
// itself (canvas and MediaRecorder) once and kept in a cache folder under the system's temp dir.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const CACHE = path.join(os.tmpdir(), 'bv-page-fixtures-v2');

// A plain scoreboard page standing in for the app's: the TV menu only has to land on it.
const SCOREBOARD = `<!doctype html><meta charset="utf-8"><title>Scoreboard</title>
<body style="background:#000;color:#fff;font:6vh sans-serif"><p id="who"></p>
<script>document.getElementById('who').textContent = 'scoreboard ' + location.search;</script>`;

async function drawInBrowser(browser) {
  const page = await browser.newPage();
  try {
    await page.setContent('<body></body>');
    return await page.evaluate(async () => {
      const logo = document.createElement('canvas');
      logo.width = logo.height = 192;
      const g = logo.getContext('2d');
      const grad = g.createLinearGradient(0, 0, 192, 192);
      grad.addColorStop(0, '#e8c677'); grad.addColorStop(1, '#b98d3a');
      g.fillStyle = grad; g.fillRect(0, 0, 192, 192);
      g.fillStyle = '#0f1a33';
      g.beginPath(); g.arc(96, 96, 62, 0, Math.PI * 2); g.fill();
      g.fillStyle = '#e9c879'; g.font = 'bold 86px sans-serif'; g.textAlign = 'center'; g.textBaseline = 'middle';
      g.fillText('B', 98, 101);
      const png = logo.toDataURL('image/png').split(',')[1];

      // Intro stand-ins: a title card that fades up over a slow gradient, ten seconds long.
      const record = (word, hue) => new Promise((resolve) => {
        const c = document.createElement('canvas');
        c.width = 640; c.height = 360;
        const x = c.getContext('2d');
        const stream = c.captureStream(25);
        const rec = new MediaRecorder(stream, { mimeType: 'video/webm;codecs=vp8', videoBitsPerSecond: 600000 });
        const parts = [];
        rec.ondataavailable = (e) => parts.push(e.data);
        rec.onstop = async () => {
          const buf = new Uint8Array(await new Blob(parts).arrayBuffer());
          let s = '';
          for (let i = 0; i < buf.length; i += 0x8000) s += String.fromCharCode.apply(null, buf.subarray(i, i + 0x8000));
          resolve(btoa(s));
        };
        const t0 = performance.now();
        const draw = () => {
          const t = (performance.now() - t0) / 1000;
          const bg = x.createLinearGradient(0, 0, 640, 360);
          bg.addColorStop(0, `hsl(${hue},55%,${14 + 4 * Math.sin(t)}%)`);
          bg.addColorStop(1, `hsl(${hue + 40},60%,6%)`);
          x.fillStyle = bg; x.fillRect(0, 0, 640, 360);
          x.globalAlpha = Math.min(1, t / 1.2);
          x.strokeStyle = '#d9b25f'; x.lineWidth = 3;
          x.beginPath(); x.arc(320, 150, 62 + 4 * Math.sin(t * 2), 0, Math.PI * 2); x.stroke();
          x.fillStyle = '#f4f6fa'; x.font = 'bold 44px sans-serif'; x.textAlign = 'center'; x.textBaseline = 'middle';
          x.fillText(word, 320, 150);
          x.globalAlpha = 1;
          if (t < 10) requestAnimationFrame(draw); else rec.stop();
        };
        rec.start(250);
        draw();
      });
      const [korvel, dranmo] = await Promise.all([record('KORVEL', 215), record('DRANMO', 345)]);
      return { png, korvel, dranmo };
    });
  } finally {
    await page.close();
  }
}

export async function mediaFixtures(browser) {
  const files = ['logo-192.png', 'intro-korvel.mp4', 'intro-dranmo.mp4'].map((f) => path.join(CACHE, f));
  if (files.every((f) => fs.existsSync(f) && fs.statSync(f).size > 0)) return CACHE;
  const d = await drawInBrowser(browser);
  fs.mkdirSync(CACHE, { recursive: true });
  // The hub serves intro videos by their app file names; Chromium recognises the container itself.
  // Runs of several test files may draw them at once: each writes names of its own and renames,
  // so a reader finds either no file or a whole one.
  const tmp = (f) => `${f}.${process.pid}.part`;
  fs.writeFileSync(tmp(files[0]), Buffer.from(d.png, 'base64'));
  fs.writeFileSync(tmp(files[1]), Buffer.from(d.korvel, 'base64'));
  fs.writeFileSync(tmp(files[2]), Buffer.from(d.dranmo, 'base64'));
  for (const f of files) fs.renameSync(tmp(f), f);
  return CACHE;
}

// An app folder: scoreboard page and logo always, the intro videos when asked for.
export function appFolder(media, { intros = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-app-'));
  fs.writeFileSync(path.join(dir, 'index.html'), SCOREBOARD);
  fs.copyFileSync(path.join(media, 'logo-192.png'), path.join(dir, 'logo-192.png'));
  if (intros) {
    for (const f of ['intro-korvel.mp4', 'intro-dranmo.mp4']) fs.copyFileSync(path.join(media, f), path.join(dir, f));
  }
  return dir;
}

// Silence as a WAV file: a "video" that plays for as long as asked and never ends early.
export function silence(seconds) {
  const rate = 8000, n = rate * seconds, b = Buffer.alloc(44 + n, 128);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n, 4); b.write('WAVE', 8); b.write('fmt ', 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate, 28); b.writeUInt16LE(1, 32); b.writeUInt16LE(8, 34); b.write('data', 36); b.writeUInt32LE(n, 40);
  return b;
}

// A marked test slide: its mark shows up in the card, so a test can tell which slide is on screen.
export function slide(mark, { w = 1600, h = 900, attrs } = {}) {
  const size = attrs ?? `viewBox="0 0 ${w} ${h}"`;
  return `<svg xmlns="http://www.w3.org/2000/svg" ${size} data-s="${mark}"><rect width="100%" height="100%" fill="#fff"/>` +
    `<text x="40" y="80" font-size="48">${mark}</text></svg>`;
}

const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// A bracket of eight as the app might draw it: rounds left to right, winners in bold.
export function bracket({ title, names, results = [], mark = title }) {
  const W = 1600, H = 900, top = 150, rows = 8, boxW = 300, boxH = 52, gapX = 76;
  let s = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}" data-s="${esc(mark)}" font-family="Segoe UI, Roboto, Arial, sans-serif">`;
  s += `<rect width="${W}" height="${H}" fill="#ffffff"/>`;
  s += `<rect x="0" y="0" width="${W}" height="110" fill="#f3f5fa"/>`;
  s += `<text x="56" y="70" font-size="40" font-weight="700" fill="#14213d">${esc(title)}</text>`;
  s += `<text x="${W - 56}" y="70" font-size="28" fill="#6b7691" text-anchor="end">${esc(results.length ? 'Полуфиналы' : 'Четвертьфиналы')}</text>`;
  const slotH = (H - top - 40) / rows;
  let round = names.map((n, i) => ({ n, y: top + slotH * i + slotH / 2 }));
  let x = 56, r = 0;
  while (round.length >= 1) {
    const win = results[r] || [];
    round.forEach((p, i) => {
      const won = win.includes(p.n);
      s += `<rect x="${x}" y="${p.y - boxH / 2}" width="${boxW}" height="${boxH}" rx="10" fill="${won ? '#fff6df' : '#f6f7fb'}" stroke="${won ? '#d9b25f' : '#d5dbe8'}" stroke-width="2"/>`;
      s += `<text x="${x + 18}" y="${p.y + 9}" font-size="25" font-weight="${won ? 700 : 400}" fill="#1c2536">${esc(p.n || '')}</text>`;
      if (round.length > 1 && i % 2 === 0) {
        const q = round[i + 1], mid = (p.y + q.y) / 2, x2 = x + boxW + gapX / 2;
        s += `<path d="M${x + boxW} ${p.y}H${x2}V${q.y}H${x + boxW}M${x2} ${mid}H${x + boxW + gapX}" fill="none" stroke="#9aa6c0" stroke-width="2"/>`;
      }
    });
    if (round.length === 1) break;
    const nextRound = [];
    for (let i = 0; i < round.length; i += 2) {
      const w = (results[r] || []).find((n) => n === round[i].n || n === round[i + 1].n) || '';
      nextRound.push({ n: w, y: (round[i].y + round[i + 1].y) / 2 });
    }
    round = nextRound;
    x += boxW + gapX;
    r++;
  }
  return s + '</svg>';
}
