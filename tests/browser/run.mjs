// Runs the page tests in Debian's Chromium and ends with the line "N passed, M failed".
// Usage: node run.mjs [file.test.mjs ...] [part of a test name ...]
// Without a file every *.test.mjs here is run. Each run has its own browser, hubs, ports and
// folders, so runs of different files go on at once (the test command runs one per file).
// HUB_BIN set (the test command sets it): the built hub serves and feeds the pages (realhub.mjs);
// else the fake of fakehub.mjs. Either way one test also asks the fake for board ages at the edge
// of "live" (119 and 120 s), which a real hub reaches only in real minutes.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, Env, HUB_BIN, tests } from './lib.mjs';
import { mediaFixtures } from './fixtures.mjs';

const PER_TEST_MS = 90000;
const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const isFile = (a) => a.endsWith('.test.mjs');
const files = args.filter(isFile).map((a) => path.basename(a));
const all = fs.readdirSync(here).filter(isFile).sort();
for (const f of files) {
  if (!all.includes(f)) {
    console.log(`no test file ${f} here (${all.join(', ')})`);
    process.exit(2);
  }
}
for (const f of files.length ? files : all) await import('./' + f);
const filters = args.filter((a) => !isFile(a));
const chosen = tests.filter((t) => !filters.length || filters.some((f) => t.name.includes(f)));

const began = Date.now();
const browser = await launch();
let passed = 0, failed = 0;
try {
  const media = await mediaFixtures(browser);
  console.log(`# ${chosen.length} tests, hub: ${HUB_BIN ? 'real (' + HUB_BIN + ')' : 'fake'}`);
  for (const t of chosen) {
    const env = new Env(browser, media);
    const started = Date.now();
    let timer;
    try {
      await Promise.race([
        t.fn(env),
        new Promise((_, rej) => { timer = setTimeout(() => rej(new Error('test did not finish')), PER_TEST_MS); }),
      ]);
      if (env.outside.length) throw new Error('requests off loopback: ' + env.outside.join(' '));
      passed++;
      console.log(`ok     ${t.name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (e) {
      failed++;
      console.log(`FAIL   ${t.name}\n       ${String(e && e.stack || e).split('\n').slice(0, 6).join('\n       ')}`);
    } finally {
      clearTimeout(timer);
      await env.close();
    }
  }
} finally {
  await browser.close();
}
console.log(`# ${((Date.now() - began) / 1000).toFixed(0)} s in all`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed || !passed ? 1 : 0);
