// The timeline's geometry and rules, free of the DOM: time/pixel mapping, ruler steps and
// labels, view clamping, zoom, playhead following, handle hits, handle drags and the
// quantized hover time. Node tests load this module directly.

import { lowerBound } from './kf.js';
import { clamp } from './math.js';

export const RULER = 18; // height of the ruler band
export const KFH = 9; // height of the keyframe lane
export const FILM_LANE = 34; // height of the filmstrip lane under the ruler
export const HANDLE_HIT = 6; // pixels either side of a handle that grab it

export const NICE_STEPS = Object.freeze([
  0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400,
]);

export const MARKER_LANE = 13; // height of the analysis markers' lane, when a source has one

// The media lanes inside the track (top..bottom): the filmstrip under the ruler, the
// waveform below it and, when asked for, the markers at the bottom; without pictures the
// waveform takes the track's middle.
export function laneRects(top, bottom, hasFilm, hasMarkers = false) {
  const film = hasFilm ? { y: top + 1, h: FILM_LANE } : null;
  const wy = film ? film.y + film.h + 1 : top + 1;
  const markers = hasMarkers ? { y: bottom - MARKER_LANE, h: MARKER_LANE - 1 } : null;
  const wEnd = markers ? markers.y - 1 : bottom - 1;
  return { film, wave: { y: wy, h: Math.max(0, wEnd - wy) }, markers };
}

// Labelled ticks stand at least this many pixels apart.
export const LABEL_GAP = 95;

export const spanOf = (view) => view.end - view.start || 1;

export const timeToX = (t, view, W) => ((t - view.start) / spanOf(view)) * W;

export const xToTime = (x, view, W, D) => clamp(view.start + (x / W) * spanOf(view), 0, D);

export function niceStep(raw) {
  for (const s of NICE_STEPS) if (s >= raw) return s;
  return NICE_STEPS[NICE_STEPS.length - 1];
}

const pad2 = (n) => String(n).padStart(2, '0');

export function rulerLabel(t, step) {
  // Ticks are multiples of a step computed in floating point; whole tenths (or seconds)
  // absorb the error so that 0.30000000000000004 reads 0:00.3.
  const fine = step < 1;
  const units = fine ? Math.round(Math.max(0, t) * 10) : Math.round(Math.max(0, t));
  const perSec = fine ? 10 : 1;
  const whole = Math.floor(units / perSec);
  const h = Math.floor(whole / 3600);
  const m = Math.floor(whole / 60) % 60;
  const secUnits = units - (h * 3600 + m * 60) * perSec;
  const sec = fine ? (secUnits / 10).toFixed(1).padStart(4, '0') : pad2(secUnits);
  return h ? `${h}:${pad2(m)}:${sec}` : `${m}:${sec}`;
}

// The ruler's ticks for a view W pixels wide: x on the half pixel, major every fifth.
export function rulerTicks(view, W) {
  const span = spanOf(view);
  const step = niceStep((span / W) * LABEL_GAP);
  const minor = step / 5;
  const ticks = [];
  // The tiny margin keeps a tick that sits on the view's start despite rounding.
  for (let i = Math.ceil(view.start / minor - 1e-9); i * minor <= view.end + 1e-9; i++) {
    const t = i * minor;
    const major = i % 5 === 0;
    ticks.push({
      t,
      x: Math.round(timeToX(t, view, W)) + 0.5,
      major,
      label: major ? rulerLabel(t, step) : null,
    });
  }
  return { step, minor, ticks };
}

// Where a ruler label that would start at lx (w wide) goes with the playhead at px: where it
// is when clear of the playhead's 7 px either side, just past it when the playhead covers
// only its first characters, otherwise nowhere (null).
export const PLAYHEAD_CLEAR = 7;
export function labelX(lx, w, px) {
  if (lx > px + PLAYHEAD_CLEAR || lx + w < px - PLAYHEAD_CLEAR) return lx;
  if (px < lx + 10) return px + PLAYHEAD_CLEAR + 1;
  return null;
}

// The visible span for a wanted start and end, clamped to a source of length D.
export function clampView(s, e, D) {
  const span = e - s;
  if (!(span < D)) return { start: 0, end: D };
  const start = clamp(s, 0, D - span);
  return { start, end: start + span };
}

// Ten frames, but never below a quarter second, and never more than the whole source.
export const minSpan = (D, fps) => Math.min(D, Math.max(0.25, 10 / fps));

// The view after scaling its span by factor around anchor, before clamping.
export function zoomView(view, factor, anchor, D, fps) {
  const span = spanOf(view);
  const ns = clamp(span * factor, minSpan(D, fps), D);
  const start = anchor - ((anchor - view.start) * ns) / span;
  return { start, end: start + ns };
}

// Where the view should start so that the playhead t stays visible, or null to stay put.
// jump: a seek (centre the playhead); otherwise playback (10 % from the left).
export function followStart(view, t, D, jump) {
  const span = view.end - view.start;
  if (span >= D - 1e-6) return null;
  if (t < view.start || t > view.end) return jump ? t - span / 2 : t - span * 0.1;
  if (!jump && t > view.start + span * 0.98) return t - span * 0.1;
  return null;
}

// Which handle of the range {in, out} the pointer (x, y) grabs: "out" wins over "in".
export function handleAt(x, y, range, view, W) {
  if (y < RULER - 2) return null;
  for (const kind of ['out', 'in']) {
    const t = range[kind];
    if (t != null && Math.abs(timeToX(t, view, W) - x) <= HANDLE_HIT) return kind;
  }
  return null;
}

// The new value of the dragged mark for a pointer mark time tq (already made into a
// frame start or an Out point); In and Out never come closer than one frame.
export function dragMark(kind, tq, range, D, fps) {
  const f = 1 / fps;
  if (kind === 'in') return clamp(tq, 0, (range.out ?? D) - f);
  return clamp(tq, (range.in ?? 0) + f, D);
}

// Hover thumbnails snap to 1/150 of the span (never finer than a frame) so that a moving
// pointer asks for few distinct frames.
export function hoverTime(t, view, fps, D) {
  const q = Math.max(spanOf(view) / 150, 1 / fps);
  return clamp(Math.round(t / q) * q, 0, D);
}

// Calls fn(x) once per pixel column that holds a keyframe of the view. Each column costs a
// binary search, so a zoomed-out source with many thousands of keyframes stays cheap.
export function forEachKeyColumn(times, view, W, fn) {
  if (!times || !times.length || !(W > 0)) return;
  const span = spanOf(view);
  let i = lowerBound(times, view.start);
  let last = -Infinity;
  while (i < times.length && times[i] <= view.end) {
    const x = Math.round(((times[i] - view.start) / span) * W);
    if (x !== last) {
      fn(x);
      last = x;
      // The first time that rounds to the next column.
      i = lowerBound(times, view.start + ((x + 0.5) * span) / W, i + 1);
    } else {
      i++;
    }
  }
}

// The clip a double click at t selects: the last of the source's clips that contains t.
export function clipAtTime(clips, srcId, t) {
  let hit = null;
  for (const c of clips) if (c.src === srcId && c.in <= t && t <= c.out) hit = c;
  return hit;
}

// A wheel event's meaning: a pan by seconds, or a zoom factor around the pointer.
export function wheelIntent({ deltaX, deltaY, shiftKey }, view, W) {
  if (shiftKey || Math.abs(deltaX) > Math.abs(deltaY)) {
    const d = deltaX || deltaY;
    return { pan: (d / W) * spanOf(view) };
  }
  return { zoom: Math.exp(deltaY * 0.0015) };
}

// The view that shows a clip: unchanged when it already lies wholly inside; otherwise
// centred on it, keeping the width, widened to 1.2 × the clip when that is more.
export function viewForClip(view, c) {
  if (c.in >= view.start && c.out <= view.end) return null;
  const w = Math.max(view.end - view.start, 1.2 * (c.out - c.in));
  const mid = (c.in + c.out) / 2;
  return { start: mid - w / 2, end: mid + w / 2 };
}
