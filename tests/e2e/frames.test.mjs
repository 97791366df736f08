// The page's frames are the source's real frames: on an MKV whose clock starts at 2.5 s (its
// first frame 23 ms later) and on a file whose rate drops from 30 to 10 fps, a typed time,
// each frame step, the "frame N" label, the marks and the picture itself name one frame.
// Every frame of the fixtures carries its number as eight black or white blocks.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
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
let vfr;

// Frame N shows bit i of N as block i (20 px wide) across a 160x90 picture.
const BITS = "geq=lum='if(bitand(N\\,pow(2\\,floor(X/20)))\\,235\\,16)':cb=128:cr=128";

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-frames-'));
  const plain = madeFixture(dir, 'plain.mkv', ['-f', 'lavfi', '-i', `color=gray:size=160x90:rate=25:duration=6,${BITS}`,
    '-f', 'lavfi', '-i', 'sine=duration=6', '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '10', '-g', '50', '-c:a', 'aac']);
  mkv = path.join(dir, 'joined.mkv');
  ffmpeg(['-i', plain, '-c', 'copy', '-output_ts_offset', '2.5', mkv]);
  // No B-frames here: Chromium cannot show a B-frame just before a keyframe once the rate has
  // dropped (its seek allows only for the reorder delay of the file's start), a browser limit.
  vfr = madeFixture(dir, 'vfr.mp4', ['-f', 'lavfi', '-i', `color=gray:size=160x90:rate=30:duration=4,${BITS},setpts='if(lt(N\\,60)\\,N/30\\,2+(N-60)/10)/TB'`,
    '-fps_mode', 'passthrough', '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '10', '-g', '50', '-bf', '0',
    '-video_track_timescale', '90000']);
  [browser, app] = await Promise.all([launchBrowser(), startTrimora()]);
  ({ page, errors } = await openEditor(browser, app));
  await call(page, 'ui/sources', 'addPaths', [mkv, vfr]);
  await page.waitForFunction(() => {
    const S = window.trimora.S;
    return S.sources.length === 2 && S.sources.every((s) => S.kf[s.id]?.frames);
  });
});

after(async () => {
  await closeAll(browser, app);
  fs.rmSync(dir, { recursive: true, force: true });
});

const idOf = (p) => state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(p)}).id`);

const shown = () => shownFrame(page);

async function load(p) {
  await call(page, 'ui/viewer', 'loadSource', await idOf(p));
  await page.waitForFunction(() => document.getElementById('video').readyState >= 2);
}

async function typeInto(field, text) {
  await page.click(field);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('a typed In on an MKV that starts late marks, labels and shows the frame under it', async () => {
  await load(mkv);
  const src = await state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(mkv)})`);
  assert.equal(src.startTime, 2.5);
  const fr = await state(page, 'S => S.kf[S.cur].frames');
  assert.ok(Math.abs(fr.start - 0.023) < 1e-9, JSON.stringify(fr));
  assert.equal(fr.runs.length, 1);

  // 4 s lies inside frame 99, which starts at 3.983 s.
  await typeInto('#markIn', '4');
  const inT = await state(page, 'S => S.marks[S.cur].in');
  assert.ok(Math.abs(inT - 3.983) < 1e-9, String(inT));
  await typeInto('#tcCur', '4');
  assert.deepEqual(await shown(), { label: 'frame 99', picture: 99, time: inT });
  // The time as shown (00:04.023) names frame 100.
  await typeInto('#tcCur', '4.023');
  const at = await shown();
  assert.deepEqual([at.label, at.picture], ['frame 100', 100]);
  await typeInto('#markOut', '5.023');
  assert.ok(Math.abs((await state(page, 'S => S.marks[S.cur].out')) - 5.023) < 1e-9);
});

test('frame steps on an MKV that starts late: one frame a press, label and picture agree', async () => {
  await load(mkv);
  await typeInto('#tcCur', '1');
  let want = 24;
  assert.deepEqual([(await shown()).label, (await shown()).picture], [`frame ${want}`, want]);
  for (const [key, d] of [['ArrowRight', 1], ['ArrowRight', 1], ['ArrowRight', 1], ['ArrowLeft', -1]]) {
    await page.keyboard.press(key);
    want += d;
    const s = await shown();
    assert.deepEqual([s.label, s.picture], [`frame ${want}`, want], key);
  }
});

test('on a variable-rate file each press moves one frame in the 30 fps and in the 10 fps part', async () => {
  await load(vfr);
  await typeInto('#tcCur', '1.9');
  const s0 = await shown();
  assert.deepEqual([s0.label, s0.picture], ['frame 57', 57]);
  for (let want = 58; want <= 64; want++) {
    await page.keyboard.press('ArrowRight');
    const s = await shown();
    assert.deepEqual([s.label, s.picture], [`frame ${want}`, want]);
  }
  // Frame 64 starts at 2.4 s: the 10 fps part keeps each frame's own time.
  assert.ok(Math.abs((await state(page, 'S => S.time')) - 2.4) < 1e-9);
  for (let want = 63; want >= 58; want--) {
    await page.keyboard.press('ArrowLeft');
    const s = await shown();
    assert.deepEqual([s.label, s.picture], [`frame ${want}`, want]);
  }
  // Far into the slow part: the label counts real frames, not time times the average rate.
  await typeInto('#tcCur', '7.95');
  const late = await shown();
  assert.deepEqual([late.label, late.picture], ['frame 119', 119]);
  assert.deepEqual(errors, []);
});
