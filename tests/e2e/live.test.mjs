// An MKV with H.264 and AC-3 sound: Chromium decodes the picture but not the sound, so the page
// plays it through the live remux at once (no preview copy), with sound, and every seek and
// frame step shows the frame the page names, also after a seek outside what was buffered.
// Every frame of the fixture carries its number as eight black or white blocks.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, closeAll, launchBrowser, madeFixture, openEditor, shownFrame, startTrimora, state } from './lib.mjs';

let browser;
let app;
let page;
let errors;
let dir;
let mkv;
const liveRequests = [];

// Frame N shows bit i of N (mod 256) as block i (20 px wide) across a 160x90 picture; noise in
// the colour makes the file large enough that the page stops reading well before its end.
const BITS = "geq=lum='if(bitand(N\\,pow(2\\,floor(X/20)))\\,235\\,16)':cb='128+40*random(1)':cr='128+40*random(2)'";

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-live-'));
  // 44 s, longer than the page buffers ahead, so a seek near the end starts a new remux.
  mkv = madeFixture(dir, 'ac3.mkv', [
    '-f', 'lavfi', '-i', `color=gray:size=160x90:rate=25:duration=44,${BITS}`, '-f', 'lavfi', '-i', 'sine=duration=44',
    '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '10', '-g', '25', '-c:a', 'ac3',
  ]);
  [browser, app] = await Promise.all([launchBrowser(), startTrimora()]);
  ({ page, errors } = await openEditor(browser, app));
  page.on('request', (q) => {
    if (q.url().includes('/live?')) liveRequests.push(Number(new URL(q.url()).searchParams.get('from')));
  });
});

after(async () => {
  await closeAll(browser, app);
  fs.rmSync(dir, { recursive: true, force: true });
});

// The frame label and the number drawn in the picture, once the element has settled.
async function shown() {
  const { label, picture } = await shownFrame(page);
  return { label, picture };
}

// Remux runs of the program still alive (their ffmpeg is the program's child).
function remuxChildren() {
  let n = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === app.proc.pid && fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('frag_discont')) n++;
    } catch {
      // gone meanwhile
    }
  }
  return n;
}

test('an MKV with AC-3 sound plays at once through the remux, with sound, and seeks to the right frames', async () => {
  await call(page, 'ui/sources', 'addPaths', [mkv]);
  await page.waitForFunction(() => window.trimora.S.sources.length === 1);
  const id = await state(page, 'S => S.sources[0].id');
  await call(page, 'ui/viewer', 'loadSource', id);

  // No preview job: the element is fed from a MediaSource at once.
  await page.waitForFunction(() => document.getElementById('video').readyState >= 2);
  assert.match(await page.evaluate(() => document.getElementById('video').src), /^blob:/);
  assert.equal(await state(page, 'S => Object.keys(S.proxyJob).length'), 0);
  assert.deepEqual(await shown(), { label: 'frame 0', picture: 0 });

  // It plays, with sound.
  await page.evaluate(() => document.getElementById('video').play());
  await page.waitForFunction(() => {
    const v = document.getElementById('video');
    return v.currentTime > 1 && v.webkitAudioDecodedByteCount > 0;
  });
  await call(page, 'ui/viewer', 'togglePlay');

  const label = (n) => ({ label: `frame ${n}`, picture: n % 256 });
  for (const [op, args, frame] of [
    ['seek', [4.5], 112],
    ['stepFrames', [1], 113],
    ['stepFrames', [-1], 112],
    ['stepFrames', [-1], 111],
    ['seek', [40.5], 1012], // beyond what was buffered: a new remux from there
    ['stepFrames', [-1], 1011],
    ['seek', [0.3], 7], // back to the start (trimmed or held: either way the right frame)
  ]) {
    await call(page, 'ui/viewer', op, ...args);
    assert.deepEqual(await shown(), label(frame), `${op}(${args})`);
  }
  assert.ok(liveRequests.some((f) => f > 40 && f <= 40.52), `a remux started near 40.5 s: ${liveRequests}`);

  // Leaving the source hangs up: no remux is left running.
  await call(page, 'ui/viewer', 'unloadViewer');
  for (let i = 0; i < 400 && remuxChildren() > 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(remuxChildren(), 0);
  assert.deepEqual(errors.filter((e) => !/live remux/.test(e)), []);
});
