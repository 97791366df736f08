// Shared end-to-end support: builds the real binary, starts it with an isolated home,
// makes small media fixtures once with ffmpeg, and opens the editor in headless Chromium.

import { chromium } from 'playwright-core';
import { after, before } from 'node:test';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { watchAddress } from './address.mjs';
import { fileURLToPath } from 'node:url';

// How long a test waits for something that must happen (a scan, an export, an element):
// the wait ends as soon as it happens, so only a hang uses it up; a busy machine is slow,
// not broken.
export const PATIENCE = 120000;
export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const CHROMIUM = process.env.CHROMIUM || '/usr/lib/chromium/chromium';

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  if (r.status !== 0) {
    throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}):\n${(r.stderr || r.stdout || '').slice(-4000)}`);
  }
  return r.stdout;
}

// Runs fn while holding a lock folder, so that test files running in parallel processes
// do not build or make fixtures at the same time. A lock whose owner has died is taken over.
function withLock(lockDir, fn) {
  const owner = path.join(lockDir, 'pid');
  const deadline = Date.now() + 15 * 60 * 1000;
  for (;;) {
    try {
      fs.mkdirSync(lockDir);
      fs.writeFileSync(owner, String(process.pid));
      break;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      let alive = true;
      try {
        const pid = Number(fs.readFileSync(owner, 'utf8'));
        if (pid) process.kill(pid, 0);
      } catch (err) {
        // No pid yet (the owner is between its two steps) counts as alive.
        alive = err.code !== 'ESRCH';
      }
      if (!alive) fs.rmSync(lockDir, { recursive: true, force: true });
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + lockDir);
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
    }
  }
  try {
    return fn();
  } finally {
    fs.rmSync(lockDir, { recursive: true, force: true });
  }
}

let binary = null;

// The binary under test: TRIMORA_BIN, else an up-to-date build in TRIMORA_BUILD_DIR
// (build-page by default; the page is embedded at build time, so it is rebuilt here).
export function trimoraBinary() {
  if (binary) return binary;
  if (process.env.TRIMORA_BIN) return (binary = process.env.TRIMORA_BIN);
  const dir = process.env.TRIMORA_BUILD_DIR || path.join(REPO, 'build-page');
  fs.mkdirSync(dir, { recursive: true });
  withLock(path.join(dir, '.e2e-build-lock'), () => {
    if (!fs.existsSync(path.join(dir, 'build.ninja')) && !fs.existsSync(path.join(dir, 'Makefile'))) {
      run('cmake', ['-S', REPO, '-B', dir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release']);
    }
    run('cmake', ['--build', dir, '-j4', '--target', 'trimora']);
  });
  return (binary = path.join(dir, 'trimora'));
}

// ---- fixtures ------------------------------------------------------------------------------

const FIXTURE_VERSION = 2;

function ffmpeg(args, out) {
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args, out]);
}

const SRT = `1
00:00:00,500 --> 00:00:02,000
Hello <i>world</i>

2
00:00:01,000 --> 00:00:03,000
{\\an8}Second <font color="red">line</font>
`;

function makeFixtures(dir) {
  const lavfi = (src) => ['-f', 'lavfi', '-i', src];
  const h264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p'];
  // 4 s at 25 fps with a keyframe every second: keyframes at 0, 1, 2, 3.
  ffmpeg(
    [
      ...lavfi('testsrc2=size=320x180:rate=25:duration=4'),
      ...lavfi('sine=frequency=440:duration=4'),
      ...h264, '-g', '25', '-keyint_min', '25', '-sc_threshold', '0',
      '-c:a', 'aac', '-shortest', '-movflags', '+faststart',
    ],
    path.join(dir, 'clip25.mp4'),
  );
  ffmpeg([...lavfi('testsrc2=size=240x240:rate=30:duration=2'), ...h264, '-g', '30'], path.join(dir, 'square30.mp4'));
  ffmpeg([...lavfi('testsrc=size=320x240:rate=24:duration=2'), ...h264], path.join(dir, 'third24.mkv'));
  // MPEG-4 Part 2 in AVI: Chromium reports a media error, so the page needs a preview copy
  // (long enough that making it takes a moment).
  ffmpeg([...lavfi('testsrc2=size=640x360:rate=25:duration=12'), '-c:v', 'mpeg4', '-q:v', '5'], path.join(dir, 'legacy.avi'));
  ffmpeg([...lavfi('sine=frequency=330:duration=3'), '-c:a', 'aac'], path.join(dir, 'tone.m4a'));
  fs.writeFileSync(path.join(dir, 'subs.srt'), SRT);
}

let fixtureDir = null;

// Paths of the shared fixtures, made once per machine and fixture version.
export function fixtures() {
  if (!fixtureDir) {
    const dir = path.join(os.tmpdir(), `trimora-e2e-fixtures-v${FIXTURE_VERSION}`);
    if (!fs.existsSync(path.join(dir, '.complete'))) {
      withLock(dir + '.lock', () => {
        if (fs.existsSync(path.join(dir, '.complete'))) return;
        fs.rmSync(dir, { recursive: true, force: true });
        fs.mkdirSync(dir, { recursive: true });
        makeFixtures(dir);
        fs.writeFileSync(path.join(dir, '.complete'), '');
      });
    }
    fixtureDir = dir;
  }
  const f = (name) => path.join(fixtureDir, name);
  return {
    dir: fixtureDir,
    clip25: f('clip25.mp4'),
    square30: f('square30.mp4'),
    third24: f('third24.mkv'),
    legacy: f('legacy.avi'),
    tone: f('tone.m4a'),
    srt: f('subs.srt'),
  };
}

/**
 * A fixture made by ffmpeg from `args` (without the output), copied into `dir` as `name`.
 * Made once per machine: kept in the fixture folder under a name keyed by the arguments, so
 * any file asking for the same arguments gets the same file. A copy, so that what a test
 * writes beside its sources stays in its own folder.
 */
export function madeFixture(dir, name, args) {
  const key = crypto.createHash('sha256').update(JSON.stringify([FIXTURE_VERSION, args])).digest('hex').slice(0, 16);
  const cached = path.join(fixtures().dir, 'made', `${key}-${name}`);
  if (!fs.existsSync(cached)) {
    fs.mkdirSync(path.dirname(cached), { recursive: true });
    // Made under a name of its own and moved into place: files running in parallel never see
    // half a file, and two that make it at once both leave a whole one.
    const tmp = `${cached}.${process.pid}${path.extname(name)}`;
    ffmpeg(args, tmp);
    fs.renameSync(tmp, cached);
  }
  const to = path.join(dir, name);
  fs.copyFileSync(cached, to);
  return to;
}

// ---- the program ----------------------------------------------------------------------------

// A fake zenity that answers with the paths written to the file named by TRIMORA_FAKE_DIALOG
// (one per line; an empty or missing file is a cancelled dialog; "!exit N" fails with N).
function fakeDialogBin(home) {
  const bin = path.join(home, 'fakebin');
  fs.mkdirSync(bin, { recursive: true });
  const script = `#!/bin/sh
sep='
'
for a in "$@"; do
  case "$a" in --separator=*) sep="\${a#--separator=}";; esac
done
printf '%s\\n' "$*" >> "$TRIMORA_FAKE_DIALOG.log"
[ -s "$TRIMORA_FAKE_DIALOG" ] || exit 1
case "$(head -n 1 "$TRIMORA_FAKE_DIALOG")" in '!exit '*)
  echo "fake dialog failure" >&2
  exit "$(head -n 1 "$TRIMORA_FAKE_DIALOG" | cut -d' ' -f2)";;
esac
awk -v s="$sep" 'NR > 1 { printf "%s", s } { printf "%s", $0 }' "$TRIMORA_FAKE_DIALOG"
`;
  fs.writeFileSync(path.join(bin, 'zenity'), script, { mode: 0o755 });
  return bin;
}

/**
 * Starts trimora on port 0 with its own HOME and XDG folders.
 * Options: args (extra command-line arguments), fakeDialog (put a fake zenity on PATH and
 * give the program a display so that native dialogs are offered), env (extra variables).
 */
// What a program learnt about this machine's ffmpeg (its version and listings), kept across
// the tests' fresh homes: each start would otherwise run ffmpeg four times to learn it again.
// The program checks every entry against the tool's size and time, so a changed ffmpeg is
// examined afresh.
const toolsShared = () => path.join(os.tmpdir(), `trimora-e2e-tools-v${FIXTURE_VERSION}.json`);
const toolsCache = (home) => path.join(home, '.cache', 'trimora', 'tools.json');

function seedToolCheck(home) {
  try {
    fs.mkdirSync(path.dirname(toolsCache(home)), { recursive: true });
    fs.copyFileSync(toolsShared(), toolsCache(home));
  } catch {
    // none kept yet: this program examines ffmpeg itself
  }
}

// Keeps the home's cache once it describes a real ffmpeg (not a test's fake script in the
// temporary folder) with its listings. Kept as text: the times in it are 64-bit integers,
// which JSON.parse would round.
function keepToolCheck(home) {
  if (fs.existsSync(toolsShared())) return;
  let text;
  try {
    text = fs.readFileSync(toolsCache(home), 'utf8');
    const known = Object.entries(JSON.parse(text));
    if (!known.some(([tool, e]) => e?.version && e?.encoders && !tool.startsWith(os.tmpdir() + path.sep))) return;
  } catch {
    return;
  }
  const tmp = `${toolsShared()}.${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, toolsShared());
}

export async function startTrimora({ args = [], fakeDialog = false, env = {} } = {}) {
  const bin = trimoraBinary();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-home-'));
  seedToolCheck(home);
  const childEnv = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    ...env,
  };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  delete childEnv.TRIMORA_WEB_ROOT;
  let dialogFile = null;
  if (fakeDialog) {
    dialogFile = path.join(home, 'dialog-answer');
    childEnv.PATH = fakeDialogBin(home) + path.delimiter + childEnv.PATH;
    childEnv.DISPLAY = ':99';
    childEnv.TRIMORA_FAKE_DIALOG = dialogFile;
  }
  const proc = spawn(bin, ['--no-browser', '--keep-alive', ...args], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const printed = watchAddress(proc, exited, 20000, () => stderr);
  const url = await printed.url;
  return {
    url,
    origin: new URL(url).origin,
    home,
    proc,
    stdout: () => printed.text,
    stderr: () => stderr,
    // Answers the next native dialog with these paths (none: the user cancels; ['!exit 3']:
    // the dialog program fails).
    answerDialog(paths) {
      if (!dialogFile) throw new Error('started without fakeDialog');
      fs.writeFileSync(dialogFile, paths.join('\n'));
    },
    dialogLog: () => (dialogFile && fs.existsSync(dialogFile + '.log') ? fs.readFileSync(dialogFile + '.log', 'utf8') : ''),
    async stop() {
      if (proc.exitCode == null && proc.signalCode == null) proc.kill('SIGTERM');
      const killer = setTimeout(() => proc.kill('SIGKILL'), 8000);
      const r = await exited;
      clearTimeout(killer);
      keepToolCheck(home);
      return r;
    },
    cleanup() {
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// ---- the browser ------------------------------------------------------------------------------

// Closes the browser and stops and removes the program (either may be missing after a
// failed start).
export async function closeAll(browser, app) {
  await browser?.close();
  await app?.stop();
  app?.cleanup();
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-dev-shm-usage',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

/**
 * Opens the printed editor address (token exchange included) in a fresh browser context and
 * waits until start-up has finished. `errors` collects console errors and page exceptions.
 */
export async function openEditor(browser, app, { viewport = { width: 1440, height: 900 }, waitReady = true } = {}) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(PATIENCE);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => {
    // 404 is the media lanes' documented answer for a source without that media, and the
    // answer of a server without those routes; the browser still logs it as a failed load.
    if (m.type() === 'error' && !/\/api\/(waveform|filmstrip)\?/.test(m.location()?.url || '')) errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.url);
  if (waitReady) await page.waitForFunction(() => window.trimora?.S?.restored === true);
  return { page, context, errors };
}

/**
 * A test file's usual set-up: before its tests, a browser and a program (startTrimora's
 * options) and, unless open is false, the editor opened in a page (openEditor's viewport);
 * after them, everything closed and removed. Returns the object those fields are filled into
 * when the tests run: browser, app and, when opened, page, context and errors; a file's own
 * before hook awaits `ready` (which resolves to the same object) before it uses them.
 */
export function useEditor({ open = true, viewport, ...startOptions } = {}) {
  const ed = {};
  let settle;
  // Node's test runner may start a file's own before hooks alongside this one: they await this.
  ed.ready = new Promise((resolve, reject) => (settle = { resolve, reject }));
  ed.ready.catch(() => {});
  before(async () => {
    try {
      [ed.browser, ed.app] = await Promise.all([launchBrowser(), startTrimora(startOptions)]);
      if (open) Object.assign(ed, await openEditor(ed.browser, ed.app, viewport ? { viewport } : {}));
      settle.resolve(ed);
    } catch (e) {
      settle.reject(e);
      throw e;
    }
  });
  after(async () => {
    await ed.context?.close();
    await closeAll(ed.browser, ed.app);
  });
  return ed;
}

// True when got is within tol of want: numbers, or arrays of them (a pixel's channels) element by element.
export function near(got, want, tol) {
  if (Array.isArray(want)) return got.length === want.length && got.every((v, i) => Math.abs(v - want[i]) <= tol);
  return Math.abs(got - want) <= tol;
}

// Calls an exported function of one of the page's modules (the same instance the page uses).
export function call(page, mod, fn, ...args) {
  return page.evaluate(
    async ([m, f, a]) => {
      const r = await (await import(m))[f](...a);
      return r === undefined ? null : JSON.parse(JSON.stringify(r));
    },
    [`/js/${mod}.js`, fn, args],
  );
}

// Reads a value from the page state S with a function given as text, e.g. "S => S.time".
export function state(page, expr) {
  return page.evaluate((e) => new Function('S', `return (${e})(S)`)(window.trimora.S), expr);
}

// For a 160x90 source whose frame N shows bit i of N as block i (20 px wide, white for 1):
// what the screen shows once the element has settled: the frame label, the number drawn in
// the picture and the page's time.
export async function shownFrame(page) {
  // The element can report its seek done a moment before the new picture is the one drawn, so
  // the reading is taken again until label and picture settle on one frame (or 3 s pass: a
  // lasting disagreement is returned for the test to see).
  const end = Date.now() + 3000;
  for (;;) {
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.readyState >= 2 && !v.seeking;
    });
    const r = await page.evaluate(() => {
      const v = document.getElementById('video');
      const c = document.createElement('canvas');
      c.width = 160;
      c.height = 90;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0, 160, 90);
      const row = g.getImageData(0, 45, 160, 1).data;
      let n = 0;
      for (let i = 0; i < 8; i++) if (row[(i * 20 + 10) * 4] > 128) n |= 1 << i;
      return { label: document.getElementById('tcFrame').textContent.replace(' · keyframe', ''), picture: n, time: window.trimora.S.time };
    });
    if (r.label === `frame ${r.picture}` || Date.now() > end) return r;
    await new Promise((res) => setTimeout(res, 50));
  }
}

export async function screenshot(page, name) {
  const dir = process.env.TRIMORA_SCREENSHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + '.png') });
}
