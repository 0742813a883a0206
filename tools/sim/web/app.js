// The handset simulator page: polls the server for the panel, the power
// state, the console's packets and the service's traces, and sends key codes
// and client commands; with several handsets, each is polled and keyed on
// its own.
'use strict';

// The keypad's layout, by the names printed on the keys; codes and logical
// keys come from the server (/api/meta), a release being the code with
// bit 7 set. Each button shows its name, the logical key the service makes
// of it and the code. null: a gap.
const KEYPAD_ROWS = [
  ['Soft 1', 'V', 'Soft 2'], ['\u25c0', 'OK', '\u25b6'], ['W', 'Del', 'w'], ['Hold', null, 'Fcn'],
  ['1', '2', '3'], ['4', '5', '6'], ['7', '8', '9'], ['*', '0', '#'],
];
const KEY_CLASS = {  // the others are digits
  'Soft 1': 'soft', 'Soft 2': 'soft', '\u25c0': 'nav', '\u25b6': 'nav', OK: 'ok', W: 'nav', w: 'nav', Hold: 'hold',
  Fcn: 'fcn',
};

// The computer's keyboard, by KeyboardEvent.key; the key held is then
// remembered by KeyboardEvent.code, so that its release finds it again
// (Shift+3 pressed, Shift let go first, 3 let go). name: the keypad's key;
// in what, {key} stands for its logical key. app: the application (uiphone)
// uses the key.
const KEYBOARD = [
  { keys: ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '#'], label: '0 to 9, *, #', what: 'the digit keys',
    app: true },
  { keys: ['Enter'], label: 'Enter', name: 'OK', what: 'OK (confirm, {key})', app: true },
  { keys: ['Backspace'], label: 'Backspace', name: 'Del', what: 'Del (delete, {key})', app: true },
  { keys: ['F1'], label: 'F1', name: 'Soft 1', what: 'Soft 1 ({key})', app: true },
  { keys: ['F2'], label: 'F2', name: 'Soft 2', what: 'Soft 2 ({key})', app: true },
  { keys: ['ArrowLeft'], label: '\u2190', name: '\u25c0', what: '\u25c0 ({key}): left', app: true },
  { keys: ['ArrowRight'], label: '\u2192', name: '\u25b6', what: '\u25b6 ({key}): right', app: true },
  { keys: ['ArrowUp'], label: '\u2191', name: 'W', what: 'W: up', app: true },
  { keys: ['ArrowDown'], label: '\u2193', name: 'w', what: 'w: down', app: true },
  { keys: ['h', 'H'], label: 'H', name: 'Hold', what: 'Hold ({key}); let go after more than 10 s: factory reset' },
  { keys: ['f', 'F'], label: 'F', name: 'Fcn', what: 'Fcn ({key})' },
  { keys: ['v', 'V'], label: 'V', name: 'V', what: 'V' },
];

// The applications whose keys the legend's marks (app: true) describe.
const APP_KEYS_KNOWN = ['uiphone'];

// What the console's commands do, by letter; the letters themselves are
// those the server lists (/api/meta), in this order first.
const COMMAND_WHAT = {
  T: 'text screen', w: 'whole-screen text', i: 'entry screen', p: 'masked entry', I: 'whole-screen entry',
  P: 'whole-screen masked entry', M: 'menu', t: 'page text down (hex lines)', S: 'input method (ALPHABET / DTMF)',
  m: 'preset the entry', L: 'take input from the text', G: 'fetch the typed text', B: 'status icon (item, state bytes)',
  W: 'reload wallpaper and title', o: 'display power (lock, unlock, dison, disoff)',
};

const EXAMPLES = [
  { label: 'Text screen', letter: 'T', payload: 'disp\n<MHello\n' },
  { label: 'Entry screen', letter: 'i', payload: 'disp\n<MEnter number\n<i1\n' },
  { label: 'Menu', letter: 'M', payload: '<RCall history\nContacts\nSettings\n<ZAbout' },
  { label: 'Notification', letter: 'T', payload: 'disp\n<MIncoming call\n\nnotify\n<MAnswer   Reject\n' },
  { label: 'Letters', letter: 'S', payload: 'ALPHABET' },
  { label: 'Mute icon', letter: 'B', payload: '\\x02\\x01' },
  { label: 'Display off', letter: 'o', payload: 'disoff' },
  { label: 'Display on', letter: 'o', payload: 'dison' },
];

// What the logical keys of key packets mean, where it is not the key's own
// name: the releases the service forwards, and the Fcn key.
const KEY_MEANING = {
  A: 'the release of OK (S)', b: 'the release of Soft 1 (B)', Z: 'the release of Soft 2 (Y)',
  '\u00c1': 'the release of Del (C)', z: 'the Fcn key', S: 'OK', B: 'Soft 1', Y: 'Soft 2', C: 'Del',
};

const HOLD_RESET_S = 11;  // whole seconds between press and release that start the factory reset

const $ = (id) => document.getElementById(id);

// The server's lists (/api/meta): the command letters and the keys.
const meta = { commands: '', keys: [] };
const keyNamed = (name) => meta.keys.find((k) => k.name === name);
let holdCode;  // the Hold key's code
const POWER_NAMES = ['Off', 'Dimmed', 'On'];

function showError(text) {
  $('error').textContent = text || '';
}

async function post(path, body, type = 'application/x-www-form-urlencoded') {
  const res = await fetch(path, { method: 'POST', headers: { 'Content-Type': type }, body });
  const json = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(json.error || `${path}: HTTP ${res.status}`);
  return json;
}

async function getJson(path) {
  const res = await fetch(path, { cache: 'no-store' });
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res.json();
}

// ---- the handsets ----

// One handset on the page: its elements (found by their data-part inside
// root), the prefix of its routes, and what its view has seen so far. The
// page shows one handset with the console, or several side by side.
const handsets = [];
let active;  // the handset the computer's keyboard drives

function makeHandset(root, api, index, name = '') {
  const hs = {
    root, api, index, name, part: (p) => root.querySelector(`[data-part="${p}"]`),
    console: false,  // the page's console shows this handset's client
    held: new Set(),  // codes whose press went out and whose release did not
    keyChain: Promise.resolve(),
    holdTimer: null,
    seen: { frames: -1, console: 0, traces: 0 },
    shown: { power: 2 },
  };
  const panel = hs.part('panel');
  hs.ctx = panel.getContext('2d');
  hs.image = hs.ctx.createImageData(160, 128);
  hs.part('save').href = `${api}/api/frame.png?scale=4`;
  hs.part('restart').addEventListener('click', () => restartService(hs));
  handsets.push(hs);
  return hs;
}

// ---- keys ----

// Key codes go out one after another, so that a release never overtakes
// its press.
function sendKey(hs, code) {
  hs.keyChain = hs.keyChain
    .then(() => post(`${hs.api}/api/key`, `code=0x${hex2(code)}`))
    .then(() => showError(''))
    .catch((e) => showError(e.message));
  return hs.keyChain;
}

function press(hs, code) {
  if (hs.held.has(code)) return;
  hs.held.add(code);
  hs.part('keypad').querySelector(`[data-code="${code}"]`)?.classList.add('down');
  sendKey(hs, code);
  if (code === holdCode) holdStart(hs);
}
function release(hs, code) {
  if (!hs.held.has(code)) return;
  hs.held.delete(code);
  hs.part('keypad').querySelector(`[data-code="${code}"]`)?.classList.remove('down');
  sendKey(hs, code | 0x80);
  if (code === holdCode) holdEnd(hs);
}

// While Hold is down: how long, and whether letting go now starts the
// factory reset (the service counts whole seconds from press to release).
function holdStart(hs) {
  const t0 = Date.now();
  const note = hs.part('hold-note');
  const show = () => {
    const s = (Date.now() - t0) / 1000;
    const armed = s >= HOLD_RESET_S;
    note.textContent = armed ? `Hold held ${s.toFixed(1)} s: letting go now starts the factory reset`
      : `Hold held ${s.toFixed(1)} s: let go after ${HOLD_RESET_S} s to start the factory reset`;
    note.classList.toggle('armed', armed);
  };
  show();
  note.hidden = false;
  hs.holdTimer = setInterval(show, 100);
}
function holdEnd(hs) {
  clearInterval(hs.holdTimer);
  hs.holdTimer = null;
  hs.part('hold-note').hidden = true;
}

function hex2(n) {
  return n.toString(16).padStart(2, '0');
}

function buildKeypad(hs) {
  const pad = hs.part('keypad');
  for (const row of KEYPAD_ROWS) {
    for (const name of row) {
      const k = name && keyNamed(name);
      if (!k) {
        pad.appendChild(document.createElement('span'));
        continue;
      }
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'key ' + (KEY_CLASS[k.name] || 'digit');
      b.dataset.code = k.code;
      b.dataset.key = k.key;
      b.title = `code 0x${hex2(k.code)} (release 0x${hex2(k.code | 0x80)}), logical key ${k.key}` +
        (k.sub ? `, with Fcn ${k.sub}` : '');
      b.innerHTML = `<span class="name"></span><span class="sub"></span>`;
      b.querySelector('.name').textContent = k.name;
      b.querySelector('.sub').textContent = (k.sub ? `Fcn ${k.sub}` : k.key) + ` \u00b7 ${hex2(k.code)}`;
      b.addEventListener('pointerdown', (e) => { e.preventDefault(); press(hs, k.code); });
      for (const ev of ['pointerup', 'pointerleave', 'pointercancel'])
        b.addEventListener(ev, () => release(hs, k.code));
      b.addEventListener('contextmenu', (e) => e.preventDefault());
      pad.appendChild(b);
    }
  }
}

function buildLegend() {
  const legend = $('legend');
  for (const k of KEYBOARD) {
    const tr = legend.insertRow();
    tr.insertCell().innerHTML = `<kbd></kbd>`;
    tr.cells[0].firstChild.textContent = k.label;
    tr.insertCell().textContent = k.what.replace('{key}', keyNamed(k.name)?.key ?? '?');
    const app = tr.insertCell();
    app.className = 'app-key';
    app.textContent = k.app ? '\u25cf' : '';
    if (k.app) app.title = 'the application uses this key';
  }
}

function keyboardCode(e) {
  const named = KEYBOARD.find((k) => k.name && k.keys.includes(e.key));
  const b = named ? keyNamed(named.name) : meta.keys.find((k) => /^[0-9*#]$/.test(k.key) && k.key === e.key);
  return b ? b.code : undefined;
}

const keyboardHeld = new Map();  // KeyboardEvent.code -> [handset, key code]
function typingInForm(e) {
  const t = e.target;
  return t instanceof HTMLElement && (t.closest('textarea, input, select') || t.isContentEditable);
}
window.addEventListener('keydown', (e) => {
  if (typingInForm(e) || e.ctrlKey || e.altKey || e.metaKey) return;
  const code = keyboardCode(e);
  if (code === undefined || !active) return;
  e.preventDefault();
  if (e.repeat || keyboardHeld.has(e.code)) return;  // a held key is one press
  keyboardHeld.set(e.code, [active, code]);
  press(active, code);
});
window.addEventListener('keyup', (e) => {
  const held = keyboardHeld.get(e.code);
  if (held === undefined) return;
  e.preventDefault();
  keyboardHeld.delete(e.code);
  release(...held);
});
window.addEventListener('blur', () => {
  for (const [, held] of keyboardHeld) release(...held);
  keyboardHeld.clear();
});

// ---- console ----

// The payload as bytes: the text in UTF-8, with the escapes read when asked.
function payloadBytes(text, escapes) {
  const enc = new TextEncoder();
  if (!escapes) return Array.from(enc.encode(text));
  const out = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c !== '\\') {
      const cp = text.codePointAt(i);
      const s = String.fromCodePoint(cp);
      out.push(...enc.encode(s));
      i += s.length - 1;
      continue;
    }
    const n = text[i + 1];
    if (n === 'n') out.push(10);
    else if (n === 't') out.push(9);
    else if (n === '\\') out.push(92);
    else if (n === 'x' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 2, i + 4))) {
      out.push(parseInt(text.slice(i + 2, i + 4), 16));
      i += 2;
    } else throw new Error(`unknown escape at character ${i + 1} (write \\\\ for a backslash)`);
    i += 1;
  }
  return out;
}

// A payload for the log: printable ASCII as it is, other bytes escaped.
function showBytes(s) {
  let o = '';
  for (const ch of s) {
    const c = ch.charCodeAt(0);
    if (ch === '\\') o += '\\\\';
    else if (ch === '\n') o += '\\n';
    else if (c >= 0x20 && c < 0x7f) o += ch;
    else o += '\\x' + hex2(c);
  }
  return o;
}

function buildConsole() {
  const sel = $('letter');
  const known = Object.keys(COMMAND_WHAT).filter((l) => meta.commands.includes(l));
  const letters = known.concat([...meta.commands].filter((l) => !known.includes(l)));
  for (const l of letters) sel.add(new Option(COMMAND_WHAT[l] ? `${l} \u2013 ${COMMAND_WHAT[l]}` : l, l));
  for (const ex of EXAMPLES) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = ex.label;
    b.className = 'example';
    b.addEventListener('click', () => {
      sel.value = ex.letter;
      $('payload').value = ex.payload;
      $('escapes').checked = true;
    });
    $('examples').appendChild(b);
  }
  $('send-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const status = $('send-status');
    try {
      if (sel.value.length !== 1 || !meta.commands.includes(sel.value))
        throw new Error(`'${sel.value}' is not one of the command letters ${meta.commands}`);
      const bytes = payloadBytes($('payload').value, $('escapes').checked);
      await post(`/api/send?letter=${encodeURIComponent(sel.value)}`, new Uint8Array(bytes),
        'application/octet-stream');
      status.textContent = `sent ${sel.value} with ${bytes.length} bytes` +
        (handsets[0].shown.power === 0 && sel.value !== 'o' ? ' (display off: a key wakes it)' : '');
      status.className = '';
    } catch (err) {
      status.textContent = err.message;
      status.className = 'bad';
    }
  });
  $('connect').addEventListener('click', async () => {
    try {
      await post('/api/connect', '');
      $('send-status').textContent = 'connected';
    } catch (err) {
      $('send-status').textContent = err.message;
    }
  });
  $('disconnect').addEventListener('click', async () => {
    try {
      await post('/api/disconnect', '');
      $('send-status').textContent = 'disconnected';
    } catch (err) {
      $('send-status').textContent = err.message;
    }
  });
}

function addConsoleItem(it) {
  const li = document.createElement('li');
  li.className = it.dir;
  li.dataset.kind = it.kind;
  li.dataset.payload = it.payload;
  if (it.dir === 'note') {
    li.textContent = it.payload;
  } else {
    const arrow = it.dir === 'sent' ? '\u2192' : '\u2190';
    const len = String(it.payload.length).padStart(4, '0');
    li.innerHTML = `<span class="arrow"></span> <b></b> <span class="len"></span> <code></code>`;
    li.querySelector('.arrow').textContent = arrow;
    li.querySelector('b').textContent = it.kind;
    li.querySelector('.len').textContent = len;
    li.querySelector('code').textContent = showBytes(it.payload);
    if (it.dir === 'received' && it.kind === 'K' && KEY_MEANING[it.payload]) {
      const why = document.createElement('span');
      why.className = 'why';
      why.textContent = ` \u2014 ${KEY_MEANING[it.payload]}`;
      li.appendChild(why);
    }
  }
  const list = $('packets');
  list.appendChild(li);
  while (list.children.length > 300) list.firstChild.remove();
  list.scrollTop = list.scrollHeight;
}

// ---- panel, state, traces ----

function drawFrame(hs, buf, frames) {
  const src = new Uint8Array(buf);
  const dst = hs.image.data;
  for (let p = 0, q = 0; p + 2 < src.length && q < dst.length; p += 3, q += 4) {
    // 6-bit channels widened to 8 bits: 63 becomes 255.
    const r = src[p] & 63, g = src[p + 1] & 63, b = src[p + 2] & 63;
    dst[q] = (r << 2) | (r >> 4);
    dst[q + 1] = (g << 2) | (g >> 4);
    dst[q + 2] = (b << 2) | (b >> 4);
    dst[q + 3] = 255;
  }
  hs.ctx.putImageData(hs.image, 0, 0);
  hs.part('panel').dataset.frames = frames;
}

// The console's part of the state: the page alone with one handset has it.
function showConsoleState(st) {
  $('client-state').textContent = st.client ? '(connected)' : '(not connected)';
  $('client-state').className = st.client ? '' : 'bad';
  $('disconnect').disabled = !st.client;
  $('connect').textContent = st.client ? 'Reconnect' : 'Connect';
  const owner = $('owner');
  owner.className = st.client ? 'small owns' : 'small';
  owner.textContent = st.client
    ? 'The console now owns the screen and the keys (the newest client does)' +
      (st.app ? '; Disconnect gives them back to the application.' : '.')
    : 'Not connected: the console connects when you send a command or press Connect, and then owns the ' +
      'screen and the keys' + (st.app ? ' (the application has them until then).' : '.');
}

async function refresh(hs) {
  const { api, part, seen } = hs;
  const st = await getJson(`${api}/api/state`);
  hs.shown.power = st.power;
  part('service').textContent = `uisvr: ${st.service}`;
  part('restart').hidden = !st.tracing;
  if (hs.console) showConsoleState(st);
  // Connected: the service holds a connection other than the console's,
  // whichever client it is.
  const app = part('app');
  app.hidden = !st.app;
  app.dataset.connected = st.app_connected;
  app.textContent = !st.app ? '' : st.app.startsWith('running')
    ? `application: ${st.app_connected ? 'connected' : 'not connected'}` : `application: ${st.app}`;
  // The marks of the keys the application uses, for an application whose keys
  // the page knows only (the same application runs beside every handset).
  if (hs.index === 0) {
    const known = APP_KEYS_KNOWN.includes(st.app_name);
    for (const el of document.querySelectorAll('#legend .app-key')) el.hidden = !known;
    $('legend-app').hidden = !known;
  }
  part('pad-note').hidden = st.client || st.app_connected;
  part('screen').dataset.power = st.power;
  part('screen-note').hidden = st.power !== 0;
  part('power').textContent = POWER_NAMES[st.power];
  part('power').dataset.power = st.power;
  part('frames').textContent = st.frames ? `frame ${st.frames}` : 'no frame yet';
  const rb = part('reboot');
  rb.hidden = st.reboots === 0 && st.controller;
  if (!st.controller) rb.textContent = 'no service controller channel (tmp/svcctl) in this tree';
  else if (st.reboots) {
    rb.textContent = `The service asked the service controller to reboot at ${st.reboot_at}` +
      (st.reboots > 1 ? ` (${st.reboots} requests)` : '') + (st.tracing ? '; Restart service starts it again.' : '.');
  }
  if (st.frames !== seen.frames) {
    const res = await fetch(`${api}/api/frame`, { cache: 'no-store' });
    if (res.ok) {
      drawFrame(hs, await res.arrayBuffer(), st.frames);
      seen.frames = st.frames;
    }
  }
  if (hs.console && st.console > seen.console) {
    const c = await getJson(`${api}/api/console?since=${seen.console}`);
    for (const it of c.items) addConsoleItem(it);
    seen.console = c.next;
  }
  const pre = part('trace');
  if (!st.tracing) {
    pre.textContent = 'attached to a service started elsewhere: its traces go to its own terminal';
  } else if (st.traces > seen.traces) {
    const t = await getJson(`${api}/api/traces?since=${seen.traces}`);
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    for (const l of t.lines) {
      const div = document.createElement('div');
      div.className = l.stream;
      div.textContent = l.text;
      pre.appendChild(div);
    }
    while (pre.children.length > 400) pre.firstChild.remove();
    if (atEnd) pre.scrollTop = pre.scrollHeight;
    seen.traces = t.next;
  }
}

// Each handset is polled on its own; a poll error names the handset when
// there are several, and is cleared by that handset's next good poll.
async function pollLoop(hs) {
  const error = $('error');
  const mine = String(hs.index);
  for (;;) {
    try {
      await refresh(hs);
      if (error.dataset.poll === mine) {
        showError('');
        delete error.dataset.poll;
      }
    } catch (e) {
      showError(`lost the simulator${hs.name ? ` (handset ${hs.name})` : ''}: ${e.message}`);
      error.dataset.poll = mine;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function restartService(hs) {
  const button = hs.part('restart');
  button.disabled = true;
  try {
    await post(`${hs.api}/api/restart`, '');
    // Whatever failed before (keys the stopped service did not read) is over.
    await hs.keyChain;
    showError('');
    delete $('error').dataset.poll;
  } catch (e) {
    showError(e.message);
  }
  button.disabled = false;
}

// A copy of an element of the single handset's page for one of several
// handsets: the same parts, without the ids, which belong to the first page.
function copyPart(el) {
  const c = el.cloneNode(true);
  c.removeAttribute('id');
  for (const d of c.querySelectorAll('[id]')) d.removeAttribute('id');
  return c;
}

// Several handsets: a column for each (#handset-1, #handset-2, ...) with its
// name, status, panel, keypad and traces; the keyboard's legend beside them.
function buildPair() {
  const main = document.querySelector('main');
  const parts = { status: [$('service'), $('restart'), $('app')], handset: $('handset'), traces: $('traces') };
  main.dataset.layout = 'pair';
  main.style.setProperty('--handsets', meta.handsets.length);
  document.title = `uisvr handsets ${meta.handsets.map((h) => h.name).join(', ')}`;
  for (const [i, h] of meta.handsets.entries()) {
    const col = document.createElement('section');
    col.className = 'pair-col';
    col.id = `handset-${i + 1}`;
    col.setAttribute('aria-label', `handset ${h.name}`);
    col.innerHTML = '<h2><span class="pair-name"></span><span class="small pair-dir"></span></h2>' +
      '<div class="pair-status"></div>';
    col.querySelector('.pair-name').textContent = h.name;
    col.querySelector('.pair-dir').textContent = h.dir;
    for (const el of parts.status) col.querySelector('.pair-status').appendChild(copyPart(el));
    col.appendChild(copyPart(parts.handset));
    col.appendChild(copyPart(parts.traces));
    main.insertBefore(col, $('side'));
    const hs = makeHandset(col, h.api, i, h.name);
    col.addEventListener('pointerdown', () => activate(hs));
  }
  for (const el of [...parts.status, parts.handset, parts.traces, $('console')]) el.remove();
  $('pair-note').hidden = false;
  activate(handsets[0]);
}

function activate(hs) {
  active = hs;
  for (const h of handsets) h.root.classList.toggle('active', h === hs);
}

// The page is built once the server has given its lists.
async function start() {
  for (;;) {
    try {
      Object.assign(meta, await getJson('/api/meta'));
      break;
    } catch (e) {
      showError(`lost the simulator: ${e.message}`);
      await new Promise((r) => setTimeout(r, 500));
    }
  }
  showError('');
  holdCode = keyNamed('Hold')?.code;
  if (meta.handsets?.length > 1) {
    buildPair();
  } else {
    active = makeHandset(document.body, '', 0);
    active.console = true;
    buildConsole();
  }
  for (const hs of handsets) buildKeypad(hs);
  buildLegend();
  for (const hs of handsets) pollLoop(hs);
}

start();
