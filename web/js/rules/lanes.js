// The media lanes' arithmetic, free of the DOM: peak pyramids and their reduction to one
// min/max per pixel column, and which filmstrip tile each slot of the lane shows.

import { lowerBound } from './kf.js';
import { spanOf, timeToX } from './timeline.js';

// Peaks arrive as (min, max) signed byte pairs. Level k of the pyramid holds the min and max
// of 2^k consecutive pairs, so any run of pairs reduces in O(log n) steps at every zoom.
export function peakPyramid(pairs) {
  const n = pairs.length >> 1;
  const mins = new Int8Array(n);
  const maxs = new Int8Array(n);
  for (let i = 0; i < n; i++) {
    mins[i] = pairs[2 * i];
    maxs[i] = pairs[2 * i + 1];
  }
  const levels = [{ mins, maxs }];
  for (let prev = levels[0]; prev.mins.length > 1; ) {
    const len = (prev.mins.length + 1) >> 1;
    const lo = new Int8Array(len);
    const hi = new Int8Array(len);
    for (let j = 0; j < len; j++) {
      const a = 2 * j;
      const b = Math.min(a + 1, prev.mins.length - 1);
      lo[j] = Math.min(prev.mins[a], prev.mins[b]);
      hi[j] = Math.max(prev.maxs[a], prev.maxs[b]);
    }
    prev = { mins: lo, maxs: hi };
    levels.push(prev);
  }
  return { count: n, levels };
}

// Min and max of pairs a..b-1 (a < b), from aligned blocks of the pyramid.
function rangeMinMax(pyr, a, b) {
  let lo = 127;
  let hi = -128;
  const top = pyr.levels.length - 1;
  while (a < b) {
    // The largest block that starts at a (its alignment) and fits before b.
    const fit = 31 - Math.clz32(b - a);
    const k = Math.min(top, fit, a ? 31 - Math.clz32(a & -a) : fit);
    const L = pyr.levels[k];
    const j = a >> k;
    if (L.mins[j] < lo) lo = L.mins[j];
    if (L.maxs[j] > hi) hi = L.maxs[j];
    a += 1 << k;
  }
  return [lo, hi];
}

// One (min, max) per pixel column of a view W columns wide; columns without peaks (before
// the start or past the end) get min > max. Every column shows at least the pair under it.
export function peakColumns(pyr, pps, view, W) {
  const cols = Math.max(0, Math.ceil(W));
  const mins = new Int8Array(cols).fill(127);
  const maxs = new Int8Array(cols).fill(-128);
  const n = pyr.count;
  if (!n || !(pps > 0)) return { mins, maxs };
  const perCol = spanOf(view) / W;
  for (let c = 0; c < cols; c++) {
    const t0 = view.start + c * perCol;
    let a = Math.floor(t0 * pps);
    let b = Math.ceil((t0 + perCol) * pps);
    if (b <= a) b = a + 1;
    if (a < 0) a = 0;
    if (b > n) b = n;
    if (a >= b) continue;
    const [lo, hi] = rangeMinMax(pyr, a, b);
    mins[c] = lo;
    maxs[c] = hi;
  }
  return { mins, maxs };
}

// The lane is cut into slots one tile wide, anchored at the source's start so that panning
// moves them with the picture. Each slot shows the tile nearest its middle: zoomed in, tiles
// repeat; zoomed out, they thin out. The last slot is cut at the source's end.
export function filmSlots(times, view, W, tileW, D) {
  const slots = [];
  if (!times || !times.length || !(tileW > 0) || !(W > 0)) return slots;
  const span = spanOf(view);
  const x0 = timeToX(0, view, W);
  const xEnd = Math.min(W, timeToX(D, view, W));
  let k = Math.max(0, Math.floor(-x0 / tileW));
  let lastI = -1;
  for (let x = x0 + k * tileW; x < xEnd; k++, x = x0 + k * tileW) {
    const tc = view.start + ((x + tileW / 2) / W) * span;
    let i = lowerBound(times, tc);
    if (i >= times.length || (i > 0 && tc - times[i - 1] <= times[i] - tc)) i--;
    slots.push({ x, w: Math.min(tileW, xEnd - x), i, repeat: i === lastI });
    lastI = i;
  }
  return slots;
}

// Paints peak columns (one per CSS pixel) into a w×h RGBA pixel buffer at device pixel
// ratio dpr: each column a bar from its max to its min around the middle, in colour rgba
// (a 32-bit little-endian pixel). A bitmap is blitted in one call however dense the peaks.
export function paintPeaks(px, w, h, cols, dpr, rgba) {
  px.fill(0);
  const mid = h / 2;
  const k = h / 2 / 127;
  for (let X = 0; X < w; X++) {
    const c = Math.floor(X / dpr);
    const lo = cols.mins[c];
    const hi = cols.maxs[c];
    if (!(lo <= hi)) continue;
    const y0 = Math.max(0, Math.floor(mid - hi * k));
    const y1 = Math.min(h, Math.max(y0 + 1, Math.ceil(mid - lo * k)));
    for (let y = y0; y < y1; y++) px[y * w + X] = rgba;
  }
}

// "#rrggbb" and an opacity as one little-endian RGBA pixel.
export function rgbaPixel(hex, a) {
  const n = parseInt(String(hex).slice(1, 7), 16) || 0;
  return ((Math.round(a * 255) << 24) | ((n & 255) << 16) | (n & 0xff00) | ((n >> 16) & 255)) >>> 0;
}
