// The timeline canvas: ruler, media and marker lanes, the current source's clips, the parts
// left out, the scratch selection, the In/Out handles, keyframe ticks and the playhead;
// scrubbing, handle drags, cut plan toggles, double-click selection, wheel zoom and pan, and
// the hover thumbnail. Drawn only from the frame loop.

import { kfOffset } from '../keyframes.js';
import { outAtFor } from '../rules/clips.js';
import { clamp, hexA } from '../rules/math.js';
import { fpsOf } from '../rules/settings.js';
import {
  KFH, RULER, clipAtTime, dragMark, forEachKeyColumn, handleAt, hoverTime, labelX, laneRects, rulerTicks, timeToX, wheelIntent, xToTime,
} from '../rules/timeline.js';
import { toggleStretch } from '../rules/boring.js';
import { commitStep, pushBounded, snapshot } from '../rules/undo.js';
import {
  S, activeRange, changed, cur, editingClip, fmtT, frameBefore, frameFloor, realFramesOf, requestDraw, thumbURL,
} from '../store.js';
import { setView, zoom } from '../zoom.js';
import { selectClip } from './clip_commands.js';
import { renderMarks } from './clips.js';
import { E, show } from './dom.js';
import { drawFilmLane, drawWaveLane } from './lanes.js';
import { drawMarkerLane, drawRemoved, hasMarkerLane, markerHoverText, planStretchAt } from './markers.js';
import { seek } from './viewer.js';

const HOVER_CALM_MS = 90;
const MARK = '#ffb547';

// CSS size of the canvas, kept by a resize observer so that drawing never forces layout.
let cssW = 0;
let cssH = 0;
let mono = 'monospace';
let drag = null; // {type: "scrub"|"in"|"out", wasPlaying, clip, from}
let hoverTimer = 0;

// ---- drawing ----------------------------------------------------------------------------------

function triangle(ctx, x1, y1, x2, y2, x3, y3) {
  ctx.beginPath();
  ctx.moveTo(x1, y1);
  ctx.lineTo(x2, y2);
  ctx.lineTo(x3, y3);
  ctx.closePath();
  ctx.fill();
}

export function drawTimeline() {
  const cv = E.tlCanvas;
  const W = cssW;
  const H = cssH;
  if (!cv || !(W > 0) || !(H > 0)) return;
  const dpr = window.devicePixelRatio || 1;
  const bw = Math.round(W * dpr);
  const bh = Math.round(H * dpr);
  if (cv.width !== bw || cv.height !== bh) {
    cv.width = bw;
    cv.height = bh;
  }
  const ctx = cv.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = '#0f1217';
  ctx.fillRect(0, 0, W, H);
  const src = cur();
  if (!src) return;

  const view = S.view;
  const D = src.duration;
  const x = (t) => timeToX(t, view, W);
  const top = RULER;
  const bottom = H - KFH;

  // Track, and the dark area past the source's end.
  ctx.fillStyle = '#151922';
  ctx.fillRect(0, top, W, bottom - top);

  // Media lanes, under everything that is drawn on the track.
  const lanes = laneRects(top, bottom, !!src.video, hasMarkerLane(src));
  if (lanes.film) drawFilmLane(ctx, src, view, W, lanes.film.y, lanes.film.h);
  drawWaveLane(ctx, src, view, W, lanes.wave.y, lanes.wave.h);
  if (lanes.markers) drawMarkerLane(ctx, src, view, W, lanes.markers.y, lanes.markers.h);

  const xEnd = x(D);
  if (xEnd < W) {
    ctx.fillStyle = '#0b0d11';
    ctx.fillRect(xEnd, 0, W - xEnd, H);
  }

  // Ruler. A label the playhead would cover moves just past it, or is left out when the
  // playhead stands in its middle.
  ctx.font = `10.5px ${mono}`;
  ctx.textBaseline = 'top';
  const ph = Math.round(x(S.time)) + 0.5;
  for (const tick of rulerTicks(view, W).ticks) {
    if (tick.major) {
      ctx.fillStyle = '#4a5262';
      ctx.fillRect(tick.x - 0.5, 10, 1, 8);
      ctx.fillStyle = '#8a93a3';
      const lx = labelX(tick.x + 3, ctx.measureText(tick.label).width, ph);
      if (lx != null) ctx.fillText(tick.label, lx, 1);
    } else {
      ctx.fillStyle = '#2e3440';
      ctx.fillRect(tick.x - 0.5, 13, 1, 5);
    }
  }

  // Clips of this source.
  const lossless = S.settings.mode === 'copy';
  S.clips.forEach((c, i) => {
    if (c.src !== src.id || c.out < view.start || c.in > view.end) return;
    const sel = c.id === S.sel;
    const x1 = x(c.in);
    const x2 = x(c.out);
    ctx.fillStyle = hexA(src.color, sel ? 0.42 : 0.22);
    ctx.fillRect(x1, top + 3, x2 - x1, bottom - top - 6);
    ctx.strokeStyle = hexA(src.color, sel ? 1 : 0.75);
    ctx.lineWidth = sel ? 2 : 1;
    ctx.strokeRect(x1 + 0.5, top + 3.5, Math.max(1, x2 - x1 - 1), bottom - top - 7);
    if (lossless) {
      const off = kfOffset(src.id, c.in);
      if (off > 0) {
        const xk = x(c.in - off);
        ctx.fillStyle = 'rgba(255,181,71,.55)';
        ctx.fillRect(xk, bottom - 7, x1 - xk, 3);
      }
    }
    if (x2 - x1 > 22) {
      ctx.fillStyle = '#fff';
      ctx.font = `600 11px ${mono}`;
      ctx.fillText('#' + (i + 1), Math.max(x1, 0) + 5, top + 7);
    }
  });

  drawRemoved(ctx, src, view, W, top, bottom, S.boringPanel || S.preview);

  const r = activeRange();
  const editing = !!r.clip;

  // Scratch selection.
  if (!editing && (r.in != null || r.out != null)) {
    const a = x(r.in ?? 0);
    ctx.fillStyle = 'rgba(255,181,71,.15)';
    ctx.fillRect(a, top, x(r.out ?? D) - a, bottom - top);
  }

  // Handles: triangles point into the range.
  ctx.fillStyle = MARK;
  for (const [t, d] of [
    [r.in, 1],
    [r.out, -1],
  ]) {
    if (t == null) continue;
    const hx = Math.round(x(t)) + 0.5;
    if (hx < -8 || hx > W + 8) continue;
    ctx.fillRect(hx - 1, top, 2, bottom - top);
    triangle(ctx, hx, top, hx + 9 * d, top, hx, top + 9);
    triangle(ctx, hx, bottom, hx + 9 * d, bottom, hx, bottom - 9);
  }

  // Keyframes, at most one tick per pixel column.
  const kf = S.kf[src.id];
  if (kf && kf.times && kf.times.length) {
    // Ticks in neighbouring columns merge into one rectangle, and all go out as one path.
    const y = H - KFH + 2;
    let runStart = 0;
    let runEnd = -2;
    ctx.beginPath();
    const flush = () => runEnd >= runStart && ctx.rect(runStart, y, runEnd - runStart + 1, KFH - 3);
    forEachKeyColumn(kf.times, view, W, (kx) => {
      if (kx !== runEnd + 1) {
        flush();
        runStart = kx;
      }
      runEnd = kx;
    });
    flush();
    ctx.fillStyle = '#6f7a8c';
    ctx.fill();
  }

  // Playhead.
  const px = ph;
  if (px >= -6 && px <= W + 6) {
    ctx.fillStyle = '#fff';
    ctx.fillRect(px - 0.75, 0, 1.5, H);
    triangle(ctx, px - 6, 0, px + 6, 0, px, 8);
  }
}

// ---- hover thumbnail ----------------------------------------------------------------------

export function showHover(e, t, note = '') {
  const src = cur();
  const tip = E.tlHover;
  if (!src || !tip) return;
  const img = tip.querySelector('img');
  const rect = E.tlCanvas.getBoundingClientRect();
  tip.style.left = clamp(e.clientX - rect.left, 60, cssW - 60) + 'px';
  // Over the picture's bottom edge rather than just above the timeline, where it would
  // cover the transport buttons.
  const screenBottom = E.screen.getBoundingClientRect().bottom;
  tip.style.bottom = Math.max(6, rect.bottom - screenBottom + 6) + 'px';
  tip.querySelector('span').textContent = note ? `${fmtT(t, src)}\n${note}` : fmtT(t, src);
  show(tip, true);
  clearTimeout(hoverTimer);
  if (!src.video) {
    img.removeAttribute('src');
    return;
  }
  hoverTimer = setTimeout(() => {
    const url = thumbURL(src.id, hoverTime(t, S.view, fpsOf(src), src.duration), 72);
    if (img.getAttribute('src') !== url) img.src = url;
  }, HOVER_CALM_MS);
}

export function hideHover() {
  clearTimeout(hoverTimer);
  show(E.tlHover, false);
}

// ---- pointer input ----------------------------------------------------------------------------

function pointer(e) {
  const rect = E.tlCanvas.getBoundingClientRect();
  const px = e.clientX - rect.left;
  const src = cur();
  return { x: px, y: e.clientY - rect.top, t: src ? xToTime(px, S.view, cssW, src.duration) : 0 };
}

function onDown(e) {
  const src = cur();
  if (!src || e.button !== 0 || drag) return;
  const p = pointer(e);
  E.tlCanvas.setPointerCapture(e.pointerId);
  hideHover();
  const kind = handleAt(p.x, p.y, activeRange(), S.view, cssW);
  if (kind) {
    const clip = editingClip() || null;
    drag = { type: kind, clip };
    if (clip) {
      // The whole drag is one undo step, recorded as it starts.
      drag.from = { in: clip.in, out: clip.out, undo: S.undo.slice(), redo: S.redo.slice() };
      pushBounded(S.undo, snapshot(S));
      S.redo.length = 0;
    }
    return;
  }
  const stretch = planStretchAt(src, p.x, p.y, RULER, S.view, cssW);
  if (stretch >= 0) {
    commitStep(S, () => (S.plans = { ...S.plans, [src.id]: toggleStretch(S.plans[src.id], stretch) }));
    changed();
    return;
  }
  const v = E.video;
  drag = { type: 'scrub', wasPlaying: !v.paused };
  v.pause();
  seek(p.t);
}

function dragHandle(t) {
  const src = cur();
  if (!src) return;
  const fps = fpsOf(src);
  const D = src.duration;
  const kind = drag.type;
  const tq = kind === 'out' ? outAtFor(t, src, realFramesOf(src)) : frameFloor(t, src);
  let target;
  if (drag.clip) target = drag.clip;
  else target = S.marks[src.id] ??= { in: null, out: null };
  const v = dragMark(kind, tq, target, D, fps);
  target[kind] = v;
  // The playhead shows the frame the mark keeps: the In frame, or the last frame before Out.
  seek(kind === 'in' ? v : frameBefore(v, src), false);
  renderMarks();
}

function onMove(e) {
  const src = cur();
  if (!src) return;
  const p = pointer(e);
  if (!drag) {
    E.tlCanvas.style.cursor = handleAt(p.x, p.y, activeRange(), S.view, cssW) ? 'ew-resize' : 'pointer';
    const lanes = laneRects(RULER, cssH - KFH, !!src.video, hasMarkerLane(src));
    showHover(e, p.t, markerHoverText(src, lanes.markers, p.y, p.t, S.view, cssW));
    return;
  }
  if (drag.type === 'scrub') seek(p.t);
  else dragHandle(p.t);
}

function onUp() {
  if (!drag) return;
  const d = drag;
  drag = null;
  if (d.type === 'scrub') {
    if (d.wasPlaying) E.video.play().catch(() => {});
    return;
  }
  const f = d.from;
  if (f && d.clip.in === f.in && d.clip.out === f.out) {
    // A press on a handle that moved nothing: no empty undo step, and redo survives.
    S.undo = f.undo;
    S.redo = f.redo;
  }
  changed();
}

function onDblClick(e) {
  const src = cur();
  if (!src) return;
  const c = clipAtTime(S.clips, src.id, pointer(e).t);
  if (c) selectClip(c.id, { seek: false });
}

function onWheel(e) {
  const src = cur();
  if (!src) return;
  e.preventDefault();
  const w = wheelIntent(e, S.view, cssW);
  if (w.pan != null) setView(S.view.start + w.pan, S.view.end + w.pan);
  else zoom(w.zoom, pointer(e).t);
  // The time under the pointer changed with the view.
  if (!drag) showHover(e, pointer(e).t);
}

export function bindTimeline() {
  const cv = E.tlCanvas;
  mono = getComputedStyle(document.documentElement).getPropertyValue('--mono').trim() || 'monospace';
  const measure = () => {
    cssW = cv.clientWidth;
    cssH = cv.clientHeight;
    requestDraw();
  };
  measure();
  new ResizeObserver(measure).observe(E.timeline);
  cv.addEventListener('pointerdown', onDown);
  cv.addEventListener('pointermove', onMove);
  cv.addEventListener('pointerup', onUp);
  cv.addEventListener('pointercancel', onUp);
  cv.addEventListener('lostpointercapture', onUp);
  cv.addEventListener('pointerleave', hideHover);
  cv.addEventListener('dblclick', onDblClick);
  cv.addEventListener('wheel', onWheel, { passive: false });
}
