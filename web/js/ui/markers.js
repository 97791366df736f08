// The analysis markers on the timeline: their lane (one row per kind that spans time, scene
// changes as ticks across it), what the parts to keep leave out, the cut plan's strip, the
// hover text over a marker and the jumps from marker to marker.

import { gapsOf, stretchAt } from '../rules/boring.js';
import { fmtLen } from '../rules/format.js';
import { hexA } from '../rules/math.js';
import { MARKER_KINDS, markerAt, markerJump, markerRuns, markerTimes } from '../rules/markers.js';
import { spanOf, timeToX } from '../rules/timeline.js';
import { fpsOf } from '../rules/settings.js';
import { S, cur, fmtT } from '../store.js';
import { resultParts } from './analysis.js';
import { toast } from './dom.js';
import { seek, syncTime } from './viewer.js';

const ROWS = ['silence', 'black', 'freeze'];
const COLOR = Object.fromEntries(MARKER_KINDS.map((k) => [k.kind, k.color]));
const LABEL = Object.fromEntries(MARKER_KINDS.map((k) => [k.kind, k.label]));
export const PLAN_STRIP = 7; // the cut plan's strip along the top of the track
const HOVER_PX = 3; // how near a marker the pointer counts as over it
const rowHeight = (laneH) => Math.floor(laneH / ROWS.length);

// Whether the timeline gives the source a markers lane: once its analysis was asked for, or
// markers found earlier were there to show.
export const hasMarkerLane = (src) => !!S.analysis[src.id];

export function drawMarkerLane(ctx, src, view, W, y, h) {
  const rec = S.analysis[src.id];
  if (!rec) return;
  ctx.fillStyle = '#10141b';
  ctx.fillRect(0, y, Math.min(W, timeToX(src.duration, view, W)), h);
  const rowH = rowHeight(h);
  if (rec.byKind) {
    ROWS.forEach((k, i) => {
      ctx.fillStyle = COLOR[k];
      for (const [x, w] of markerRuns(rec.byKind[k], view, W)) ctx.fillRect(x, y + i * rowH, w, rowH - 1);
    });
    ctx.fillStyle = COLOR.scene;
    for (const [x, w] of markerRuns(rec.byKind.scene, view, W)) ctx.fillRect(x, y, w, h);
  }
  if (rec.status === 'making') {
    const xEnd = Math.min(W, timeToX(src.duration, view, W));
    ctx.fillStyle = hexA('#4fb3ff', 0.25);
    ctx.fillRect(0, y + h - 2, xEnd, 2);
    ctx.fillStyle = hexA('#4fb3ff', 0.9);
    ctx.fillRect(0, y + h - 2, xEnd * Math.min(1, Math.max(0, rec.progress)), 2);
  }
}

// What the kept parts leave out, dimmed across the track; with a cut plan, its strip on top
// (kept stretches green, removed ones red) and its cut points.
export function drawRemoved(ctx, src, view, W, top, bottom, showParts) {
  const plan = S.plans[src.id];
  const parts = showParts || plan ? resultParts(src) : null;
  if (!parts) return;
  const gaps = gapsOf(parts.map((p) => [p.in, p.out]), src.duration);
  ctx.fillStyle = 'rgba(6,8,12,.62)';
  for (const [x, w] of markerRuns(gaps, view, W)) ctx.fillRect(x, top, w, bottom - top);
  ctx.fillStyle = 'rgba(255,93,93,.8)';
  for (const [x, w] of markerRuns(gaps, view, W)) ctx.fillRect(x, bottom - 2, w, 2);
  if (!plan) return;
  const stretches = plan.keep.map((k, i) => [plan.points[i], plan.points[i + 1]]);
  for (const keep of [true, false]) {
    ctx.fillStyle = keep ? 'rgba(60,207,145,.85)' : 'rgba(255,93,93,.85)';
    const mine = stretches.filter((_, i) => plan.keep[i] === keep);
    for (const [x, w] of markerRuns(mine, view, W)) ctx.fillRect(x, top, w, PLAN_STRIP);
  }
  ctx.fillStyle = '#fff';
  const inner = plan.points.slice(1, -1).map((t) => [t, t]);
  for (const [x] of markerRuns(inner, view, W)) ctx.fillRect(x, top, 1, PLAN_STRIP + 4);
}

// The stretch of the cut plan a click at (x, y) toggles, or -1 when it is not on the strip.
export function planStretchAt(src, x, y, top, view, W) {
  const plan = src && S.plans[src.id];
  if (!plan || y < top || y > top + PLAN_STRIP + 2) return -1;
  return stretchAt(plan, view.start + (x / W) * spanOf(view));
}

// The hover text for a pointer at time t and height y over the markers lane, or '': the
// marker of the row under the pointer, else a scene change (its tick crosses every row).
export function markerHoverText(src, lane, y, t, view, W) {
  const rec = S.analysis[src.id];
  if (!rec?.byKind || !lane || y < lane.y || y > lane.y + lane.h) return '';
  const tol = (HOVER_PX * spanOf(view)) / W;
  const row = ROWS[Math.floor((y - lane.y) / rowHeight(lane.h))];
  const m = (row && markerAt(rec.byKind, t, tol, [row])) || markerAt(rec.byKind, t, tol, ['scene']);
  if (!m) return '';
  if (m.kind === 'scene') return `${LABEL.scene} at ${fmtT(m.start, src)}`;
  return `${LABEL[m.kind]} ${fmtT(m.start, src)} → ${fmtT(m.end, src)} (${fmtLen(m.end - m.start)})`;
}

const timesCache = new WeakMap();

// Moves the playhead to the next (dir > 0) or previous marker start or end.
export function gotoMarker(dir) {
  const s = cur();
  if (!s) return;
  const rec = S.analysis[s.id];
  if (!rec?.byKind) {
    toast(rec ? 'Still looking for markers…' : 'Open "Boring parts" to find this video\'s markers first.');
    return;
  }
  let times = timesCache.get(rec.byKind);
  if (!times) timesCache.set(rec.byKind, (times = markerTimes(rec.byKind)));
  syncTime();
  // The playhead stands on a frame start: a marker anywhere in that frame is reached already.
  const t = markerJump(times, S.time, dir, dir > 0 ? 1 / fpsOf(s) - 0.0005 : 0.0005);
  if (t != null) seek(t);
}
