// What the browser tests share: finding Chromium and playwright-core, or
// ending the test as skipped (status 77) when either is missing.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SKIP = 77;

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {}
    }
  }
  return null;
}

// { chromium, chromiumPath }, or the process exits as skipped.
export async function loadBrowser() {
  const chromiumPath = findChromium();
  if (!chromiumPath) {
    console.log('SKIP: no chromium on PATH and CHROMIUM_PATH not set (scripts/install-deps --all installs it)');
    process.exit(SKIP);
  }
  try {
    const { chromium } = await import(path.join(here, '..', 'node_modules', 'playwright-core', 'index.mjs'));
    return { chromium, chromiumPath };
  } catch {
    console.log('SKIP: playwright-core is not installed (npm ci --prefix tools/sim/web)');
    process.exit(SKIP);
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A headless Chromium with a fresh profile under tmp; returns its context and
// first page. options are added to the launch's (acceptDownloads, say).
export async function launchPage(chromium, chromiumPath, tmp, options = {}) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const profile = fs.mkdtempSync(path.join(tmp, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: true, args, viewport: { width: 1500, height: 900 }, ...options,
  });
  const page = context.pages()[0] || (await context.newPage());
  return { context, page };
}

// Stops uisvr-sim serve with SIGTERM (unless it has ended already) and
// returns its exit code, or the signal that ended it.
export async function stopServe(serve) {
  if (!serve) return undefined;
  if (serve.exitCode !== null) return serve.exitCode;
  const gone = new Promise((r) => serve.on('exit', (c, sig) => r(c ?? sig)));
  serve.kill('SIGTERM');
  return gone;
}

// Starts uisvr-sim serve with args (spawn options in options) and waits until
// it prints the page's address; returns the process and the address.
export async function startServe(simBin, args, options = {}) {
  const serve = spawn(simBin, ['serve', ...args], { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  serve.stderr.on('data', (d) => process.stderr.write(d));
  let out = '';
  const base = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`uisvr-sim serve did not start: ${out}`)), 10000);
    serve.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/[^ ]+:\d+\/)/.exec(out);
      if (m) {
        clearTimeout(t);
        resolve(m[1]);
      }
    });
    serve.on('exit', (code) => reject(new Error(`uisvr-sim serve exited with ${code}: ${out}`)));
  });
  return { serve, base };
}
