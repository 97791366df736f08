import { test } from 'node:test';
import assert from 'node:assert/strict';
import { outAtFor, splitTarget, moveTarget, moveItem, dropSlot, totalLength } from '../../web/js/rules/clips.js';

const close = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg ?? ''} ${a} != ${b}`);
const src = { id: 's', duration: 4, video: { fps: 25 } };

test('outAt: the start of the frame shown, or the whole rest on the last frame', () => {
  for (const [t, want] of [
    [0, 0],
    [1, 1],
    [1.03, 1],
    [2.04, 2.04], // exactly on a frame stays on it
    [3.95, 3.92],
    [3.96, 4], // last frame: Out takes the full length
    [3.999, 4],
  ]) {
    close(outAtFor(t, src), want, `t ${t}`);
  }
  // A length that is not a whole number of frames still ends at the length.
  close(outAtFor(9.99, { duration: 10.007, video: { fps: 25 } }), 10.007);
  // Without a video stream frames count at 30 per second.
  close(outAtFor(1.02, { duration: 5, video: null }), 1);
});

test('split: refused on a clip edge, prefers the editing clip, else the first clip holding t', () => {
  const a = { id: 'a', src: 's', in: 0, out: 4 };
  const b = { id: 'b', src: 's', in: 1, out: 3 };
  const other = { id: 'o', src: 'x', in: 0, out: 4 };
  const clips = [other, a, b];
  assert.equal(splitTarget(clips, 's', 2, null), a, 'first in list order');
  assert.equal(splitTarget(clips, 's', 2, b), b, 'the editing clip when it holds t');
  assert.equal(splitTarget(clips, 's', 3.5, b), a, 'editing clip not holding t');
  for (const t of [1, 1.0005, 1.001, 3, 2.9995]) {
    assert.equal(splitTarget([b], 's', t, b), null, `t ${t} is on an edge`);
  }
  assert.equal(splitTarget([a], 's', 0.002, null), a);
  assert.equal(splitTarget([other], 's', 2, null), null, "another video's clip");
});

test('moveClipTo: dropping beside itself does nothing; later slots shift by one', () => {
  const len = 4;
  for (const [i, idx, want] of [
    [1, 1, -1], // just before itself
    [1, 2, -1], // just after itself
    [1, 0, 0],
    [1, 3, 2],
    [1, 4, 3], // to the end
    [0, 4, 3],
    [3, 0, 0],
    [3, 4, -1],
    [0, 5, -1], // out of range
    [-1, 0, -1], // unknown clip
  ]) {
    assert.equal(moveTarget(i, idx, len), want, `i ${i} idx ${idx}`);
  }
  const list = ['a', 'b', 'c', 'd'];
  moveItem(list, 1, moveTarget(1, 4, 4));
  assert.deepEqual(list, ['a', 'c', 'd', 'b']);
  moveItem(list, 3, moveTarget(3, 0, 4));
  assert.deepEqual(list, ['b', 'a', 'c', 'd']);
});

test('drop slots: right of a card middle goes after it; off the cards goes last', () => {
  assert.deepEqual(dropSlot(2, 5, true, 151, 100, 100), { idx: 3, card: 2, after: true });
  assert.deepEqual(dropSlot(2, 5, true, 150, 100, 100), { idx: 2, card: 2, after: false });
  assert.deepEqual(dropSlot(-1, 5, false, 0, 0, 0), { idx: 5, card: 4, after: true });
});

test('total length sums the clips', () => {
  close(totalLength([{ in: 1, out: 2.5 }, { in: 0, out: 4 }]), 5.5);
  assert.equal(totalLength([]), 0);
});
