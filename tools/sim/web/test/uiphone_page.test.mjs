// uiphone on the simulator page: uisvr-sim serve runs the real service and
// uiphone (in demo mode) on a fresh tree, the test clicks the page's keypad as a person
// would, and `uisvr-sim text` reads what the panel shows.
//   node uiphone_page.test.mjs PATH/TO/uisvr-sim PATH/TO/uiphone
// Chromium comes from CHROMIUM_PATH or PATH; exits 77 (skipped) when it or
// the npm packages are missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchPage, loadBrowser, sleep, startServe, stopServe } from './browser.mjs';



const [simBin, uiphoneBin] = process.argv.slice(2);
if (!simBin || !uiphoneBin) {
  console.error('usage: node uiphone_page.test.mjs PATH/TO/uisvr-sim PATH/TO/uiphone');
  process.exit(2);
}
const { chromium, chromiumPath } = await loadBrowser();

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'uisvr-web-uiphone-'));
const dir = path.join(tmp, 'h');
let serve, context, page;


// The panel's lines as `uisvr-sim text` lists them ("display  R About").
const panelText = () => execFileSync(simBin, ['text', dir], { encoding: 'latin1', stdio: ['ignore', 'pipe', 'ignore'] });

// Waits until the panel shows every line given (each a whole listed line).
async function panelShows(...lines) {
  const end = Date.now() + 5000;
  for (;;) {
    const shown = panelText().split('\n');
    if (lines.every((l) => shown.includes(l))) return;
    if (Date.now() > end) assert.fail(`the panel does not show ${JSON.stringify(lines)}; it shows:\n${shown.join('\n')}`);
    await sleep(20);
  }
}

const click = (key) => page.click(`#keypad [data-key="${key}"]`);

before(async () => {
  // uiphone's default contacts file lies under HOME: the test's own.
  let base;
  // uiphone in demo mode: the menu needs no agent (and no SIP ports).
  ({ serve, base } = await startServe(simBin, [dir, '--port', '0', '--app', uiphoneBin, '--app-arg', '--demo'],
    { env: { ...process.env, HOME: tmp } }));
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

test('the page shows uiphone connected and its idle screen', async () => {
  await page.waitForSelector('#app[data-connected="true"]', { timeout: 10000 });
  assert.equal(await page.textContent('#app'), 'application: connected');
  // The keys go to the application: the page does not ask for a client.
  assert.equal(await page.isHidden('#pad-note'), true);
  await panelShows('display  - Ready (demo)', 'notify   - Menu              Contacts');
});

test('the menu by the page\'s keypad: Soft 1 opens it, W and w wrap around, OK opens the highlighted item',
  async () => {
    await click('B');
    await panelShows('display  R Call history', 'display  - About', 'notify   - Back');
    await click('W');  // up from the first item: the last
    await panelShows('display  - Call history', 'display  R About');
    await click('S');
    await panelShows('display  - no real calls');
    await click('Y');  // back, the highlight where it was
    await panelShows('display  R About');
    await click('w');  // down from the last item: the first
    await panelShows('display  R Call history', 'display  - About');
    await click('S');
    await panelShows('display  R No calls');
    await click('C');  // Del: back to the menu, Soft 2: back to idle
    await panelShows('display  R Call history');
    await click('Y');
    await panelShows('display  - Ready (demo)');
  });
