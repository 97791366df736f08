// The markers the analysis finds (silence, black picture, frozen picture, scene changes): the
// route's address, their lane on the timeline, the hover text and the jumps from marker to
// marker. Pure: node tests load this module.

import { lowerBound, upperBound } from './kf.js';
import { spanOf } from './timeline.js';

export const MARKER_KINDS = Object.freeze([
  { kind: 'silence', label: 'Silence', color: '#4fb3ff' },
  { kind: 'black', label: 'Black picture', color: '#b8c0cc' },
  { kind: 'freeze', label: 'Frozen picture', color: '#c77dff' },
  { kind: 'scene', label: 'Scene change', color: '#ffd23f' },
]);
export const KIND_NAMES = MARKER_KINDS.map((k) => k.kind);

// The thresholds the panel offers, as the route's query parameters, with the values the
// server uses when one is left out; shown in the panel's units (value × scale). Only values
// the user changed are sent.
export const THRESHOLDS = Object.freeze([
  { key: 'silenceDb', kind: 'silence', label: 'Silence: sound below', unit: 'dBFS', def: -35, step: 1, min: -90, max: 0 },
  { key: 'silenceMin', kind: 'silence', label: 'for at least', unit: 's', def: 0.5, step: 0.1, min: 0.01, max: 60 },
  { key: 'blackRatio', kind: 'black', label: 'Black: dark pixels', unit: '%', def: 98, scale: 100, step: 1, min: 1, max: 100 },
  { key: 'blackPixel', kind: 'black', label: 'a pixel dark below', unit: '%', def: 10, scale: 100, step: 1, min: 0, max: 100 },
  { key: 'blackMin', kind: 'black', label: 'for at least', unit: 's', def: 0.1, step: 0.05, min: 0.01, max: 60 },
  { key: 'freezeDb', kind: 'freeze', label: 'Frozen: change below', unit: 'dB', def: -60, step: 1, min: -90, max: 0 },
  { key: 'freezeMin', kind: 'freeze', label: 'for at least', unit: 's', def: 1, step: 0.1, min: 0.05, max: 60 },
  { key: 'sceneScore', kind: 'scene', label: 'Scene change: content above', unit: '/100', def: 10, step: 1, min: 0, max: 100 },
  { key: 'sceneRatio', kind: 'scene', label: 'and × the rolling average (0: off)', unit: '×', def: 0, step: 0.5, min: 0, max: 20 },
]);

// The address that starts or joins a source's analysis; values in the panel's units.
export function analysisPath(id, kinds, values = {}) {
  const q = new URLSearchParams({ kinds: kinds.join(',') });
  for (const t of THRESHOLDS) {
    const v = Number(values[t.key]);
    if (values[t.key] !== '' && values[t.key] != null && kinds.includes(t.kind) && Number.isFinite(v) && v !== t.def) {
      q.set(t.key, String(+(v / (t.scale ?? 1)).toPrecision(12)));
    }
  }
  return `/api/analysis/${encodeURIComponent(id)}?${q.toString().replaceAll('%2C', ',')}`;
}

// A kind's intervals as sorted [start, end] pairs (scene changes: start = end), bad ones left out.
export function kindRanges(list) {
  const out = [];
  for (const r of Array.isArray(list) ? list : []) {
    const a = Number(r?.start);
    const b = Number(r?.end ?? r?.start);
    if (Number.isFinite(a) && Number.isFinite(b) && b >= a) out.push([a, b]);
  }
  return out.sort((x, y) => x[0] - y[0] || x[1] - y[1]);
}

// The pixel runs [x, w] that ranges cover in a view W wide. Every range shows at least one
// pixel, and overlapping or neighbouring ones join; past a covered column the next range is
// found by binary search, so a long source with thousands of markers costs one step a column.
const searchCache = new WeakMap();

// The starts of sorted ranges, and the furthest end among the first i + 1 of them.
function searchOf(ranges) {
  let s = searchCache.get(ranges);
  if (!s) {
    const starts = ranges.map((r) => r[0]);
    const reach = [];
    for (const r of ranges) reach.push(Math.max(r[1], reach.length ? reach[reach.length - 1] : -Infinity));
    searchCache.set(ranges, (s = { starts, reach }));
  }
  return s;
}

export function markerRuns(ranges, view, W) {
  const runs = [];
  if (!ranges?.length || !(W > 0)) return runs;
  const span = spanOf(view);
  const toX = (t) => ((t - view.start) / span) * W;
  const { starts, reach } = searchOf(ranges);
  // Ranges that start before the view but reach into it.
  let i = lowerBound(starts, view.start);
  if (i > 0 && reach[i - 1] >= view.start) runs.push([0, Math.min(Math.ceil(W), Math.max(1, Math.ceil(toX(reach[i - 1]))))]);
  while (i < ranges.length && ranges[i][0] <= view.end) {
    const x1 = Math.max(0, Math.floor(toX(ranges[i][0])));
    let end = ranges[i][1];
    i++;
    // Everything starting within the pixel column the run ends in belongs to it.
    for (;;) {
      const x2 = Math.max(x1 + 1, Math.ceil(toX(end)));
      const colEnd = view.start + (x2 / W) * span;
      const k = upperBound(starts, colEnd);
      if (k <= i) break;
      for (let j = i; j < k; j++) end = Math.max(end, ranges[j][1]);
      i = k;
    }
    const x2 = Math.min(Math.ceil(W), Math.max(x1 + 1, Math.ceil(toX(end))));
    const last = runs[runs.length - 1];
    if (last && x1 <= last[0] + last[1]) last[1] = Math.max(last[1], x2 - last[0]);
    else if (x2 > x1) runs.push([x1, x2 - x1]);
  }
  return runs;
}

// Every start and end of the given kinds' markers, ascending and without repeats.
export function markerTimes(byKind, kinds = KIND_NAMES) {
  const ts = [];
  for (const k of kinds) for (const [a, b] of byKind?.[k] || []) ts.push(a, b);
  ts.sort((x, y) => x - y);
  return ts.filter((t, i) => i === 0 || t - ts[i - 1] > 1e-6);
}

// The next (dir > 0) or previous marker time from t; times within eps of t are where the
// playhead already stands. null when there is none.
export function markerJump(times, t, dir, eps = 0.001) {
  if (dir > 0) {
    const i = upperBound(times, t + eps);
    return i < times.length ? times[i] : null;
  }
  const i = lowerBound(times, t - eps) - 1;
  return i >= 0 ? times[i] : null;
}

// The marker under time t (tol seconds either side counts: a thin marker must stay
// hoverable), the shortest one when several overlap: {kind, start, end}, or null.
export function markerAt(byKind, t, tol, kinds = KIND_NAMES) {
  let best = null;
  for (const k of kinds) {
    for (const [a, b] of byKind?.[k] || []) {
      if (a - tol > t) break;
      if (t <= b + tol && (!best || b - a < best.end - best.start)) best = { kind: k, start: a, end: b };
    }
  }
  return best;
}
