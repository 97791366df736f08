import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyBefore, keyAfter, keyOffset, keyJump, onKeyframe, kfPollDelay, lowerBound } from '../../web/js/rules/kf.js';

const K = [0, 2, 4];

test('keyframe look-ups treat a time within 1 ms of a keyframe as on it', () => {
  for (const [t, before, after] of [
    [-1, null, 0],
    [0, 0, 2],
    [1.9995, 2, 4],
    [2, 2, 4],
    [2.5, 2, 4],
    [3.9989, 2, 4],
    [4, 4, null],
    [99, 4, null],
  ]) {
    assert.equal(keyBefore(K, t), before, `before ${t}`);
    assert.equal(keyAfter(K, t), after, `after ${t}`);
  }
  assert.equal(keyBefore([], 3), null);
  assert.equal(keyBefore(null, 3), null);
  assert.equal(keyAfter(null, 3), null);
});

test('keyOffset: distance back to the keyframe, ignored within half a frame', () => {
  for (const [inT, want] of [
    [2.01, 0],
    [3, 1],
    [2.019, 0],
    [2.021, 0.021],
    [2.04, 0.04],
    [0, 0],
  ]) {
    assert.ok(Math.abs(keyOffset(K, inT, 25) - want) < 1e-9, `in ${inT}`);
  }
  assert.equal(keyOffset([], 3, 25), 0);
  assert.equal(keyOffset([1], 0.5, 25), 0); // no keyframe before the In
});

test('keyJump: backwards from a keyframe goes to the one before it', () => {
  const fps = 25;
  assert.equal(keyJump(K, 2, fps, -1), 0);
  assert.equal(keyJump(K, 2.019, fps, -1), 0); // still within half a frame of 2
  assert.equal(keyJump(K, 2.04, fps, -1), 2); // one frame later: 2 is the previous one
  assert.equal(keyJump(K, 0, fps, -1), null);
  assert.equal(keyJump(K, 2, fps, 1), 4);
  assert.equal(keyJump(K, 1.9995, fps, 1), 4);
  assert.equal(keyJump(K, 4, fps, 1), null);
});

test('onKeyframe marks the frame that starts on a keyframe only', () => {
  assert.equal(onKeyframe(K, 2, 25), true);
  assert.equal(onKeyframe(K, 2.0199, 25), true);
  assert.equal(onKeyframe(K, 2.04, 25), false);
  assert.equal(onKeyframe(K, 3.9995, 25), true); // 4 is within the 1 ms tolerance
  assert.equal(onKeyframe([], 0, 25), false);
});

test('binary search agrees with a linear scan on a large index', () => {
  const times = Array.from({ length: 100000 }, (_, i) => i * 0.5);
  for (const x of [-1, 0, 0.25, 12345.5, 12345.6, 49999.5, 60000]) {
    assert.equal(lowerBound(times, x), times.findIndex((t) => t >= x) === -1 ? times.length : times.findIndex((t) => t >= x));
    const lin = times.filter((t) => t <= x + 0.001).at(-1) ?? null;
    assert.equal(keyBefore(times, x), lin, `before ${x}`);
  }
});

test('keyframe polls back off from 250 ms in 150 ms steps up to 2 s', () => {
  assert.deepEqual([0, 1, 2, 11, 12, 50].map(kfPollDelay), [250, 400, 550, 1900, 2000, 2000]);
});
