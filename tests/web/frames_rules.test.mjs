import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  evenFrames, frameCount, frameEnd, frameIndexAt, frameStartAt, frameTable, frameTime, insideFrame,
} from '../../web/js/rules/frames.js';

// The shapes the server sends: an MKV whose first frame is at 23 ms, 29.97 fps in millisecond
// ticks (run lengths that the ticks cannot hold exactly), and 30 fps then 10 fps.
const MKV = frameTable({ start: 0.023, tick: 0.001, runs: [[200, 0.04]] });
const NTSC = frameTable({ start: 0, tick: 0.001, runs: [[18000, 1.001 / 30]] });
const VFR = frameTable({ start: 0, tick: 1 / 90000, runs: [[60, 1 / 30], [60, 0.1]] });

test('frame k starts where the source has it', () => {
  for (const [tab, k, want] of [
    [MKV, 0, 0.023],
    [MKV, 100, 4.023],
    [MKV, 200, 8.023],
    [NTSC, 1, 0.033],
    [NTSC, 2, 0.067],
    [NTSC, 15, 0.501], // 500.5 ms rounds half up, as ffmpeg writes it
    [NTSC, 17999, 600.567],
    [VFR, 59, 59 / 30],
    [VFR, 60, 2],
    [VFR, 61, 2.1],
    [VFR, 120, 8],
    [VFR, 500, 8], // past the end: the end
  ]) {
    assert.ok(Math.abs(frameTime(tab, k) - want) < 1e-9, `${k}: ${frameTime(tab, k)} != ${want}`);
  }
  assert.equal(frameCount(VFR), 120);
  assert.ok(Math.abs(frameEnd(MKV) - 8.023) < 1e-9);
});

test('the frame shown at t is the last one starting at or before it', () => {
  for (const [tab, t, want] of [
    [MKV, 0, 0], // before the first frame: the first
    [MKV, 4, 99],
    [MKV, 4.0229999, 100], // a microsecond short of the start still counts as on it
    [MKV, 4.0229, 99],
    [MKV, 4.023, 100],
    [MKV, 99, 199],
    [VFR, 1.99, 59],
    [VFR, 2.05, 60],
    [VFR, 2.1, 61],
    [VFR, 5.35, 93],
    [NTSC, 600.567, 17999],
  ]) {
    assert.equal(frameIndexAt(tab, t), want, `t=${t}`);
  }
  assert.ok(Math.abs(frameStartAt(VFR, 5.35) - 5.3) < 1e-9);
  assert.equal(frameStartAt(VFR, 8), 8, 'the end of the last frame stays');
});

test('a player is sent to the middle of the frame, never to its edge', () => {
  assert.ok(Math.abs(insideFrame(MKV, 4.023) - 4.043) < 1e-9);
  assert.ok(Math.abs(insideFrame(VFR, 2) - 2.05) < 1e-9);
  assert.ok(Math.abs(insideFrame(VFR, 1.98) - (59.5 / 30)) < 1e-9);
  assert.ok(Math.abs(insideFrame(VFR, 100) - 7.95) < 1e-9); // past the end: the last frame
});

test('stepping visits every frame once in both parts of a variable rate', () => {
  const seen = [];
  let t = 0;
  for (let i = 0; i < 120; i++) {
    const k = frameIndexAt(VFR, insideFrame(VFR, t));
    seen.push(k);
    t = frameTime(VFR, k + 1);
  }
  assert.deepEqual(seen, [...Array(120).keys()]);
});

test('without frame times, equal frames at the probed rate stand in', () => {
  const tab = evenFrames(2, 25);
  assert.equal(frameCount(tab), 50);
  assert.equal(frameIndexAt(tab, 1), 25);
  assert.equal(frameIndexAt(tab, 0.9999999), 25);
  assert.ok(Math.abs(frameTime(tab, 10) - 0.4) < 1e-12);
  assert.equal(frameCount(evenFrames(0, 30)), 1);
  assert.equal(frameCount(frameTable({ start: 0, runs: [] })), 0);
  assert.equal(frameIndexAt(frameTable({ start: 0, runs: [] }), 5), 0);
});
