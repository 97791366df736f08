import { test } from 'node:test';
import assert from 'node:assert/strict';
import { filmSlots, paintPeaks, peakColumns, peakPyramid, rgbaPixel } from '../../web/js/rules/lanes.js';

// Brute force: min and max of the pairs under each column, the reference for the pyramid.
function naive(pairs, pps, view, W) {
  const n = pairs.length / 2;
  const out = [];
  const per = (view.end - view.start) / W;
  for (let c = 0; c < W; c++) {
    const t0 = view.start + c * per;
    let a = Math.floor(t0 * pps);
    let b = Math.max(a + 1, Math.ceil((t0 + per) * pps));
    a = Math.max(0, a);
    b = Math.min(n, b);
    if (a >= b) {
      out.push(null);
      continue;
    }
    let lo = 127;
    let hi = -128;
    for (let i = a; i < b; i++) {
      lo = Math.min(lo, pairs[2 * i]);
      hi = Math.max(hi, pairs[2 * i + 1]);
    }
    out.push([lo, hi]);
  }
  return out;
}

test('peak columns match a brute-force reduction at every zoom, past the end included', () => {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) % 255) - 127;
  const n = 1003; // odd, so that every pyramid level has a ragged end
  const pairs = new Int8Array(2 * n);
  for (let i = 0; i < n; i++) {
    const a = rnd();
    const b = rnd();
    pairs[2 * i] = Math.min(a, b);
    pairs[2 * i + 1] = Math.max(a, b);
  }
  const pyr = peakPyramid(pairs);
  const D = n / 100;
  for (const [view, W] of [
    [{ start: 0, end: D }, 37], // many pairs per column
    [{ start: 0, end: D }, 1000], // about one pair per column
    [{ start: 2.5, end: 2.6 }, 300], // zoomed in: several columns per pair
    [{ start: 9, end: 12 }, 120], // the view runs past the end
    [{ start: 1.234, end: 7.891 }, 333],
  ]) {
    const got = peakColumns(pyr, 100, view, W);
    const want = naive(pairs, 100, view, W);
    want.forEach((w, c) => {
      if (w == null) assert.ok(got.mins[c] > got.maxs[c], `column ${c} empty`);
      else assert.deepEqual([got.mins[c], got.maxs[c]], w, `view ${view.start}-${view.end} W ${W} column ${c}`);
    });
  }
});

test('peak columns of no peaks are all empty', () => {
  const got = peakColumns(peakPyramid(new Int8Array(0)), 100, { start: 0, end: 5 }, 10);
  assert.ok(got.mins.every((v, i) => v > got.maxs[i]));
});

test('film slots: anchored at the start, nearest tile, repeat when zoomed in, thin out when zoomed out', () => {
  const times = [0, 2, 4, 6, 8]; // a 10 s source
  const cases = [
    // [view, W, tileW, wanted tile per slot]
    [{ start: 0, end: 10 }, 100, 20, [0, 1, 2, 3, 4]], // one tile per slot
    [{ start: 0, end: 10 }, 100, 50, [1, 4]], // wide tiles: some are skipped
    [{ start: 0, end: 2 }, 100, 20, [0, 0, 0, 1, 1]], // zoomed in: repeats (a tie keeps the earlier)
  ];
  for (const [view, W, tw, want] of cases) {
    assert.deepEqual(filmSlots(times, view, W, tw, 10).map((s) => s.i), want, JSON.stringify(view) + ' ' + tw);
  }
  // Panned: slots keep their place relative to time 0 and are cut at the source's end.
  const panned = filmSlots(times, { start: 5, end: 10 }, 100, 30, 10);
  assert.deepEqual(panned.map((s) => Math.round(s.x)), [-10, 20, 50, 80]);
  assert.equal(panned.at(-1).w, 20);
  const cut = filmSlots(times, { start: 0, end: 20 }, 100, 30, 10);
  assert.deepEqual(cut.map((s) => [s.x, s.w]), [[0, 30], [30, 20]]);
  assert.deepEqual(filmSlots([], { start: 0, end: 1 }, 100, 30, 1), []);
});

test('painted peaks: a bar from max to min per column, at least one pixel, empty columns clear', () => {
  const cols = { mins: Int8Array.from([-127, 0, 127, 10]), maxs: Int8Array.from([127, 0, -128, 64]) };
  const bars = (px, w, h) =>
    Array.from({ length: w }, (_, x) => {
      const ys = [];
      for (let y = 0; y < h; y++) if (px[y * w + x]) ys.push(y);
      return ys.length ? [ys[0], ys.at(-1)] : null;
    });
  const one = new Uint32Array(4 * 10).fill(7);
  paintPeaks(one, 4, 10, cols, 1, 1);
  assert.deepEqual(bars(one, 4, 10), [[0, 9], [5, 5], null, [2, 4]]);
  // At device pixel ratio 2 every column is two pixels wide.
  const two = new Uint32Array(8 * 20);
  paintPeaks(two, 8, 20, cols, 2, 1);
  assert.deepEqual(bars(two, 8, 20), [[0, 19], [0, 19], [10, 10], [10, 10], null, null, [4, 9], [4, 9]]);
  assert.equal(rgbaPixel('#4c8dff', 1), 0xffff8d4c);
});
