// The simulator page in headless Chromium: uisvr-sim serve runs the real
// service on a fresh tree, and the tests use the page as a person would.
//   node page.test.mjs PATH/TO/uisvr-sim
// Chromium comes from CHROMIUM_PATH or PATH; exits 77 (skipped) when it or
// the npm packages are missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchPage, loadBrowser, sleep, startServe, stopServe } from './browser.mjs';



const simBin = process.argv[2] || process.env.UISVR_SIM;
if (!simBin) {
  console.error('usage: node page.test.mjs PATH/TO/uisvr-sim');
  process.exit(2);
}
const { chromium, chromiumPath } = await loadBrowser();

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'uisvr-web-'));
const dir = path.join(tmp, 'h');
let serve, context, page, base;
const failedLoads = [];  // responses of 400 and more while the page loads


async function waitFor(cond, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

const frameWrites = () =>
  fs.readFileSync(path.join(dir, 'dev', 'glcd.log'), 'latin1').split('\n').filter((l) => l.startsWith('write ')).length;
// The panel: GLCD_WIDTH x GLCD_HEIGHT pixels of three channel bytes (device/device.h).
const PANEL_W = 160, PANEL_H = 128, FRAME_BYTES = PANEL_W * PANEL_H * 3;
const shownFrames = () => page.evaluate(() => Number(document.getElementById('panel').dataset.frames));
const panelPixels = () =>
  page.evaluate(([w, h]) => Array.from(document.getElementById('panel').getContext('2d').getImageData(0, 0, w, h).data),
    [PANEL_W, PANEL_H]);

// Waits until the page shows the last frame written, then compares the
// panel's pixels with the frame file: every channel within one step of the
// 6-bit value scaled to 8 bits.
async function panelMatchesFrameFile() {
  await waitFor(async () => (await shownFrames()) === frameWrites(), 3000, 'the page to show the last frame');
  const px = await panelPixels();
  const frame = fs.readFileSync(path.join(dir, 'dev', 'glcd'));
  assert.equal(frame.length, FRAME_BYTES);
  let bad = 0;
  for (let i = 0; i < PANEL_W * PANEL_H; i++) {
    for (let c = 0; c < 3; c++) {
      const want = (frame[i * 3 + c] & 63) * 255 / 63;
      if (Math.abs(px[i * 4 + c] - want) > 1) bad++;
    }
    if (px[i * 4 + 3] !== 255) bad++;
  }
  assert.equal(bad, 0, 'panel pixels that differ from the frame file');
  return frame;
}

async function send(letter, payload) {
  await page.selectOption('#letter', letter);
  await page.fill('#payload', payload);
  const before = frameWrites();
  await page.click('#send');
  await page.waitForSelector(`#send-status:has-text("sent ${letter}")`);
  return before;
}

before(async () => {
  ({ serve, base } = await startServe(simBin, [dir, '--port', '0']));
  ({ context, page } = await launchPage(chromium, chromiumPath, tmp, { acceptDownloads: true }));
  page.on('response', (r) => { if (r.status() >= 400) failedLoads.push(`${r.status()} ${r.url()}`); });
  await page.goto(base);
});

after(async () => {
  if (process.env.UISVR_WEB_SCREENSHOT && page) await page.screenshot({ path: process.env.UISVR_WEB_SCREENSHOT });
  await context?.close();
  const code = await stopServe(serve);
  fs.rmSync(tmp, { recursive: true, force: true });
  assert.equal(code, 0, 'uisvr-sim serve stops cleanly on SIGTERM');
});

test('the page loads with the panel, the keypad, the legend and the running service', async () => {
  assert.equal(await page.title(), 'uisvr handset simulator');
  await page.waitForSelector('#service:has-text("running")');
  assert.equal(await page.getAttribute('#keypad [data-key="5"]', 'data-code'), String(0x42));
  assert.match(await page.textContent('#legend'), /W: up/);
  assert.equal(await page.getAttribute('#keypad [data-key="S"]', 'data-code'), String(0x11));
  assert.match(await page.textContent('#legend'), /Enter.*OK/s);
  assert.equal(await page.$eval('#panel', (c) => getComputedStyle(c).imageRendering), 'pixelated');
  // The start-up picture is on the panel, lit.
  await waitFor(() => frameWrites() > 0, 3000, 'a first frame');
  await page.waitForSelector('#power:has-text("On")');
  await panelMatchesFrameFile();
  assert.deepEqual(failedLoads, [], 'nothing the page loads fails (its icon included)');
  // The console does not connect by itself: it would take the screen from
  // an application.
  assert.equal(await page.textContent('#client-state'), '(not connected)');
  assert.match(await page.textContent('#owner'), /connects when you send a command/);
  assert.equal(await page.isVisible('#pad-note'), true, 'the page says that keys need a client');
});

test('the console and the keypad are built from the letters and keys the server lists', async () => {
  const meta = await (await fetch(new URL('api/meta', base))).json();
  const letters = () => page.$$eval('#letter option', (os) => os.map((o) => o.value));
  assert.deepEqual((await letters()).sort(), [...meta.commands].sort());
  assert.equal(await page.$$eval('#keypad button', (bs) => bs.length), meta.keys.length);
  for (const k of meta.keys)
    assert.equal(await page.getAttribute(`#keypad [data-key="${k.key}"]`, 'data-code'), String(k.code), k.name);
  // A page given other lists shows those: its letters and codes are the
  // server's, and its console refuses a letter the server did not list.
  const other = await context.newPage();
  try {
    await other.route('**/api/meta', (route) => route.fulfill({
      json: { commands: 'Go', keys: meta.keys.map((k) => (k.name === '5' ? { ...k, code: 0x31 } : k)) },
    }));
    await other.goto(base);
    await other.waitForSelector('#letter option', { state: 'attached' });
    assert.deepEqual(await other.$$eval('#letter option', (os) => os.map((o) => o.value)), ['G', 'o']);
    assert.equal(await other.getAttribute('#keypad [data-key="5"]', 'data-code'), String(0x31));
    await other.evaluate(() => document.getElementById('letter').add(new Option('T', 'T')));
    await other.selectOption('#letter', 'T');
    await other.click('#send');
    await other.waitForSelector('#send-status:has-text("not one of the command letters Go")');
    await other.selectOption('#letter', 'G');
    await other.click('#send');
    await other.waitForSelector('#send-status:has-text("sent G")');
    await other.waitForSelector('#packets li.sent[data-kind="G"]');
  } finally {
    await other.close();
  }
});

test('the panel is drawn at a whole scale and the page fits small windows', async () => {
  for (const [width, height] of [[1024, 768], [1280, 720], [1500, 900], [1600, 1000]]) {
    await page.setViewportSize({ width, height });
    const m = await page.evaluate(() => {
      const c = document.getElementById('panel').getBoundingClientRect();
      const pad = document.getElementById('keypad').getBoundingClientRect();
      return { w: c.width, h: c.height, padBottom: pad.bottom, scrollW: document.documentElement.scrollWidth };
    });
    const scale = m.w / PANEL_W;
    assert.ok(Number.isInteger(scale) && scale >= 2, `${width}x${height}: scale ${scale}`);
    assert.equal(m.h, PANEL_H * scale, `${width}x${height}: the same scale both ways`);
    assert.ok(m.scrollW <= width, `${width}x${height}: ${m.scrollW} px wide, scrolls sideways`);
    assert.ok(m.padBottom <= height, `${width}x${height}: the keypad ends at ${m.padBottom}, below the fold`);
  }
  await page.setViewportSize({ width: 1500, height: 900 });
});

test('a text screen sent from the console appears on the panel', async () => {
  const start = await panelMatchesFrameFile();
  await send('T', 'disp\n<MHello\n');
  await page.waitForSelector('#client-state:text-is("(connected)")');
  assert.match(await page.textContent('#owner'), /console now owns the screen/);
  const drawn = await panelMatchesFrameFile();
  assert.notDeepEqual(drawn, start, 'the text screen changed the panel');
  await page.waitForSelector('#packets li.sent[data-kind="T"]');

  // How soon the page follows: from the frame write seen in the log to the
  // panel showing it (an upper bound: both ends are polled).
  const delays = [];
  for (let i = 0; i < 8; i++) {
    const before = frameWrites();
    await page.fill('#payload', `disp\n<MScreen ${i}\n`);
    await page.click('#send');
    await waitFor(() => frameWrites() > before, 3000, 'the service to draw');
    const t0 = Date.now();
    await page.waitForFunction((n) => Number(document.getElementById('panel').dataset.frames) >= n, before + 1,
      { polling: 2, timeout: 3000 });
    delays.push(Date.now() - t0);
  }
  delays.sort((a, b) => a - b);
  console.log(`# frame written to frame shown: median ${delays[4]} ms, max ${delays[7]} ms`);
  await panelMatchesFrameFile();
});

test('the keypad 5 on an entry screen sends K 5 to the console and shows the digit', async () => {
  const before = await send('i', 'disp\n<MEnter number\n<i1\n');
  await waitFor(() => frameWrites() > before, 3000, 'the entry screen');
  const empty = await panelMatchesFrameFile();
  const beforeKey = frameWrites();
  await page.click('#keypad [data-key="5"]');
  await page.waitForSelector('#packets li.received[data-kind="K"][data-payload="5"]', { timeout: 5000 });
  // The press and the release both reached the service, in that order.
  await page.waitForSelector('#trace div:has-text("key event 0xc2")', { timeout: 5000 });
  const trace = await page.textContent('#trace');
  assert.ok(trace.lastIndexOf('key event 0x42') < trace.lastIndexOf('key event 0xc2'), 'press before release');
  await waitFor(() => frameWrites() > beforeKey, 3000, 'the digit to be drawn');
  const typed = await panelMatchesFrameFile();
  assert.notDeepEqual(typed, empty, 'the digit changed the panel');
});

test('the computer keyboard drives the keypad: Enter confirms the typed digits', async () => {
  await page.click('#panel');  // focus away from the console's fields
  await page.keyboard.press('7');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#packets li.received[data-kind="I"][data-payload="57"]', { timeout: 5000 });
});

test('releases of OK and Soft 1 are explained in the console', async () => {
  await send('T', 'disp\n<MRelease\n');
  for (const [key, payload, what] of [['S', 'A', /release of OK/], ['B', 'b', /release of Soft 1/]]) {
    await page.click(`#keypad [data-key="${key}"]`);
    const li = `#packets li.received[data-kind="K"][data-payload="${payload}"]`;
    await page.waitForSelector(li, { timeout: 5000 });
    assert.match(await page.textContent(`${li} >> nth=-1`), what);
  }
});

test('the panel goes dark when the console switches the display off, and lights again', async () => {
  await send('o', 'disoff');
  await page.waitForSelector('#power:has-text("Off")');
  assert.equal(await page.getAttribute('#screen', 'data-power'), '0');
  assert.equal(await page.$eval('#panel', (c) => getComputedStyle(c).visibility), 'hidden');
  assert.equal(await page.textContent('#screen-note:visible'), 'display off: a key wakes it');
  await send('T', 'disp\n<MUnseen\n');
  assert.match(await page.textContent('#send-status'), /display off: a key wakes it/);
  await send('o', 'dison');
  await page.waitForSelector('#power:has-text("On")');
  assert.equal(await page.$eval('#panel', (c) => getComputedStyle(c).visibility), 'visible');
  assert.equal(await page.isHidden('#screen-note'), true);
});

test('Disconnect closes the console connection and Connect opens a new one', async () => {
  await page.click('#disconnect');
  await page.waitForSelector('#client-state:text-is("(not connected)")');
  await page.waitForSelector('#packets li.note:last-child:has-text("console client disconnected")');
  assert.equal(await page.isDisabled('#disconnect'), true);
  await page.click('#connect');
  await page.waitForSelector('#client-state:text-is("(connected)")');
  await page.waitForSelector('#packets li.note:last-child:has-text("console client connected")');
});

test('the saved PNG is the panel scaled four times', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  const png = fs.readFileSync(await download.path());
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  assert.equal(png.readUInt32BE(16), 640);
  assert.equal(png.readUInt32BE(20), 512);
});

test('the panel dims 30 s after the last key', { timeout: 60000 }, async () => {
  await page.click('#panel');
  await page.keyboard.press('1');  // a key: full brightness, countdown from now
  await page.waitForSelector('#power:has-text("On")');
  const t0 = Date.now();
  await page.waitForSelector('#power:has-text("Dimmed")', { timeout: 45000 });
  const waited = Date.now() - t0;
  assert.ok(waited > 25000, `dimmed after ${waited} ms`);
  assert.equal(await page.getAttribute('#screen', 'data-power'), '1');
  assert.match(await page.$eval('#panel', (c) => getComputedStyle(c).filter), /brightness/);
});

test('holding the hold key over 10 s resets the handset and the reboot request shows', { timeout: 60000 },
  async () => {
    assert.equal(await page.isHidden('#reboot'), true);
    const hold = await page.$('#keypad [data-key="h"]');
    const box = await hold.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForSelector('#hold-note:has-text("let go after 11 s")');
    await sleep(11500);
    assert.match(await page.textContent('#hold-note'), /Hold held 1[1-2]\.\d s: letting go now starts the factory reset/);
    await page.mouse.up();
    assert.equal(await page.isHidden('#hold-note'), true);
    await page.waitForSelector('#reboot:has-text("reboot")', { timeout: 15000 });
    const trace = await page.textContent('#trace');
    assert.match(trace, /factory reset/);
    // As the controller would, Restart brings the service up again, and
    // the error line of what failed before clears.
    await page.evaluate(() => sendKey(handsets[0], 0x100));
    await page.waitForSelector('#error:has-text("hexadecimal")');
    const before = await page.textContent('#service');
    await page.click('#restart');
    await page.waitForSelector('#reboot', { state: 'hidden', timeout: 10000 });
    await page.waitForSelector('#service:has-text("running")');
    assert.notEqual(await page.textContent('#service'), before, 'a new service process');
    await page.waitForSelector('#trace div:has-text("-- restarting uisvr")');
    await page.waitForSelector('#client-state:text-is("(connected)")', { timeout: 10000 });
    await page.waitForSelector('#packets li.note:last-child:has-text("console client connected")');
    assert.equal(await page.textContent('#error'), '');
  });
