// Two handsets on one page: uisvr-sim serve runs the service and uiphone on
// two fresh trees, extensions 1001 and 1002, each uiphone with its SIP user
// agent on loopback ports chosen for this run and a dial plan that routes
// each number to the other handset. The test calls 1002 from 1001 through
// the page's keypads as a person would, and `uisvr-sim text` reads what each
// panel shows.
//   node pair_page.test.mjs PATH/TO/uisvr-sim PATH/TO/uisvr-registry PATH/TO/uiphone [--demo]
// --demo: uiphone without an agent; the keypads still drive each handset
// alone. Chromium comes from CHROMIUM_PATH or PATH; exits 77 (skipped) when
// it, the npm packages or (without --demo) the agent are missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { SKIP, launchPage, loadBrowser, sleep, startServe, stopServe } from './browser.mjs';

const [simBin, registryBin, uiphoneBin, mode] = process.argv.slice(2);
if (!simBin || !registryBin || !uiphoneBin || (mode && mode !== '--demo')) {
  console.error('usage: node pair_page.test.mjs PATH/TO/uisvr-sim PATH/TO/uisvr-registry PATH/TO/uiphone [--demo]');
  process.exit(2);
}
const demo = mode === '--demo';
const IDLE = demo ? 'Ready (demo)' : 'Ready';  // the idle screen's status
const onPath = (name) => (process.env.PATH || '').split(':').some((d) => {
  try {
    fs.accessSync(path.join(d, name), fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
});
if (!demo && !onPath('baresip')) {
  console.log('SKIP: no baresip on PATH (scripts/install-deps installs baresip-core)');
  process.exit(SKIP);
}
const { chromium, chromiumPath } = await loadBrowser();

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'uisvr-web-pair-'));
const NUMBERS = ['1001', '1002'];
const dirs = NUMBERS.map((n) => path.join(tmp, n));
let serve, context, page;

// ---- ports ----

const canBind = (port, udp) => new Promise((resolve) => {
  const s = udp ? dgram.createSocket('udp4') : net.createServer();
  s.once('error', () => { if (udp) s.close(); resolve(false); });
  const done = () => s.close(() => resolve(true));
  if (udp) s.bind({ port, address: '127.0.0.1', exclusive: true }, done);
  else s.listen({ port, host: '127.0.0.1', exclusive: true }, done);
});

// A handset's ports from its base B: B the SIP port, B+1 the agent's TLS
// listener, B+2 its control port, B+4 to B+7 its RTP ports. Two blocks, B and
// B+10, whose ports are free for TCP and UDP.
async function freeBases() {
  for (let tries = 0; tries < 50; tries++) {
    const base = 20000 + Math.floor(Math.random() * 4000) * 10;
    let free = true;
    for (const b of [base, base + 10])
      for (const i of [0, 1, 2, 4, 5, 6, 7])
        free = free && (await canBind(b + i, false)) && (await canBind(b + i, true));
    if (free) return [base, base + 10];
  }
  throw new Error('no free block of loopback ports');
}

function writeSettings(dir, base, other, otherBase) {
  fs.mkdirSync(path.join(dir, 'uiphone'), { mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'uiphone', 'settings'), [
    'mode = sip',
    `sip_listen = 127.0.0.1:${base}`,
    `ctrl_port = ${base + 2}`,
    `rtp_ports = ${base + 4}-${base + 7}`,
    `route = ${other} sip:${other}@127.0.0.1:${otherBase}`,
    '',
  ].join('\n'), { mode: 0o600 });
}

// ---- the panels ----

// The texts of a panel's display lines (`uisvr-sim text` lists them as
// "display  R Call history").
const shownLines = (i) =>
  execFileSync(simBin, ['text', dirs[i]], { encoding: 'latin1', stdio: ['ignore', 'pipe', 'ignore'] })
    .split('\n').filter((l) => l.startsWith('display  ')).map((l) => l.slice(11));

// Waits until panel i shows a line matching each pattern (a string: the
// whole line).
async function panelShows(i, patterns, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  const match = (p, l) => (typeof p === 'string' ? l === p : p.test(l));
  for (;;) {
    const lines = shownLines(i);
    if (patterns.every((p) => lines.some((l) => match(p, l)))) return lines;
    if (Date.now() > end) {
      assert.fail(`handset ${NUMBERS[i]} does not show ${patterns.join(', ')}; it shows:\n${lines.join('\n')}\n` +
        `its traces:\n${await tracesOf(i)}`);
    }
    await sleep(20);
  }
}

// The lines of handset i's traces on the page, for a failure's message.
const tracesOf = (i) =>
  page.$$eval(`#handset-${i + 1} [data-part="trace"] div`, (ds) => ds.map((d) => d.textContent).join('\n'))
    .catch(() => '');

// A click on a key of handset i's keypad, by its logical key.
const click = (i, key) => page.click(`#handset-${i + 1} [data-part="keypad"] [data-key="${key}"]`);
async function dial(i, number) {
  for (const d of number) await click(i, d);
}

before(async () => {
  const bases = await freeBases();
  for (const [i, dir] of dirs.entries()) {
    execFileSync(simBin, ['init', dir], { stdio: 'ignore' });
    execFileSync(registryBin, ['--root', dir, 'set', 'SIP_LOCAL_PHONE_NUM', NUMBERS[i]]);
    writeSettings(dir, bases[i], NUMBERS[1 - i], bases[1 - i]);
  }
  const app = ['--app', uiphoneBin, '--app-arg', '--settings', '--app-arg', '{root}/uiphone/settings'];
  if (demo) app.push('--app-arg', '--demo');
  let base;
  // uiphone's default contacts file lies under HOME: the test's own.
  ({ serve, base } = await startServe(simBin, [...dirs, '--port', '0', ...app], { env: { ...process.env, HOME: tmp } }));
  ({ context, page } = await launchPage(chromium, chromiumPath, tmp));
  await page.goto(base);
});

after(async () => {
  if (process.env.UISVR_WEB_SCREENSHOT && page) await page.screenshot({ path: process.env.UISVR_WEB_SCREENSHOT });
  await context?.close();
  const code = await stopServe(serve);
  fs.rmSync(tmp, { recursive: true, force: true });
  assert.equal(code, 0, 'uisvr-sim serve stops cleanly on SIGTERM');
});

test('the page shows both handsets side by side, each with its extension and its application connected', async () => {
  for (const [i, n] of NUMBERS.entries()) {
    const col = `#handset-${i + 1}`;
    await page.waitForSelector(`${col} [data-part="app"][data-connected="true"]`, { timeout: 10000 });
    assert.equal(await page.textContent(`${col} .pair-name`), n);
    await panelShows(i, [IDLE]);
  }
  assert.equal(await page.$('#console'), null, 'no console beside several handsets');
});

test('a call from 1001 to 1002 through the page\'s keypads', { skip: demo }, async () => {
  await dial(0, '1002');
  await click(0, 'S');
  await panelShows(1, ['Incoming call', /\b1001\b/]);
  await panelShows(0, [/^(Calling 1002|Ringing)$/]);
  await click(1, 'S');  // OK answers
  await panelShows(0, ['Connected', /^\d\d:\d\d$/]);
  await panelShows(1, ['Connected', /^\d\d:\d\d$/]);
  await click(0, 'Y');  // End
  for (const i of [0, 1]) await panelShows(i, [/^Call ended \d\d:\d\d$/]);
  for (const i of [0, 1]) await panelShows(i, [IDLE]);
});

test('without the agent each keypad drives its own handset only', { skip: !demo }, async () => {
  await dial(0, '1002');
  await click(0, 'S');
  await panelShows(0, [/^(Calling 1002|Ringing|Connected)$/]);
  assert.ok(shownLines(1).includes(IDLE), `the other handset stays idle: ${shownLines(1)}`);
  await click(1, 'B');  // Soft 1: the menu, on the right only
  await panelShows(1, ['Call history']);
  assert.ok(!shownLines(0).includes('Call history'));
  await click(0, 'Y');  // End
  await click(1, 'Y');  // Back
  for (const i of [0, 1]) await panelShows(i, [IDLE]);
});
