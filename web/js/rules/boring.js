// "Remove the boring parts": from the analysis intervals and the user's margins and minimum
// lengths to the parts of a source that are kept; the editable plan of cut points between
// which parts are kept or removed; and what preview playback skips. Pure: node tests load it.

import { upperBound } from './kf.js';

// Kinds that span time and so can be removed; scene changes are instants and only mark.
export const REMOVABLE = Object.freeze(['silence', 'black', 'freeze']);

export const BORING_DEFAULTS = Object.freeze({
  kinds: ['silence'],
  // 'any': a stretch any chosen kind covers is removed; 'all': only where all of them overlap.
  combine: 'any',
  before: 0.2,
  after: 0.2,
  minKeep: 0.5,
  minRemove: 0.5,
});

// Ranges shorter than this are rounding left-overs, not parts.
const TINY = 1e-6;

// [start, end] pairs, clipped to [0, D], sorted and with overlapping or touching ones joined.
export function unionRanges(list, D = Infinity) {
  const rs = [];
  for (const r of list || []) {
    const a = Math.max(0, Number(r.start ?? r[0]));
    const b = Math.min(D, Number(r.end ?? r[1]));
    if (b - a > TINY) rs.push([a, b]);
  }
  rs.sort((x, y) => x[0] - y[0]);
  const out = [];
  for (const r of rs) {
    const last = out[out.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else out.push(r);
  }
  return out;
}

// Where two sorted disjoint range lists overlap.
export function intersectRanges(A, B) {
  const out = [];
  for (let i = 0, j = 0; i < A.length && j < B.length; ) {
    const a = Math.max(A[i][0], B[j][0]);
    const b = Math.min(A[i][1], B[j][1]);
    if (b - a > TINY) out.push([a, b]);
    if (A[i][1] < B[j][1]) i++;
    else j++;
  }
  return out;
}

// The complement of sorted disjoint ranges within [0, D].
export function gapsOf(ranges, D) {
  const out = [];
  let at = 0;
  for (const [a, b] of ranges) {
    if (a - at > TINY) out.push([at, a]);
    at = Math.max(at, b);
  }
  if (D - at > TINY) out.push([at, D]);
  return out;
}

// The stretches the chosen kinds call boring, joined by o.combine.
export function boringRanges(intervals, o, D) {
  const kinds = (o.kinds || []).filter((k) => REMOVABLE.includes(k));
  if (!kinds.length) return [];
  const per = kinds.map((k) => unionRanges(intervals?.[k], D));
  if (o.combine === 'all') return per.reduce((acc, r) => intersectRanges(acc, r));
  return unionRanges(per.flat(), D);
}

/**
 * The parts of a source of length D to keep, as [{in, out}] in time order. Each stretch
 * between boring ranges is kept, widened by o.before and o.after (never past the ends);
 * then kept parts shorter than o.minKeep go, and removed stretches shorter than o.minRemove
 * (the ends of the source included) are kept after all. So no part of the result is shorter
 * than minKeep and nothing shorter than minRemove is cut out. snap, when given, moves every
 * boundary onto the source's frame grid.
 */
export function keptParts(intervals, o, D, snap = null) {
  if (!(D > 0)) return [];
  const before = Math.max(0, Number(o.before) || 0);
  const after = Math.max(0, Number(o.after) || 0);
  const minKeep = Math.max(0, Number(o.minKeep) || 0);
  const minRemove = Math.max(0, Number(o.minRemove) || 0);

  const widened = gapsOf(boringRanges(intervals, o, D), D).map(([a, b]) => [a - before, b + after]);
  let keep = unionRanges(widened, D).filter(([a, b]) => b - a >= minKeep - TINY);

  const joined = [];
  for (const r of keep) {
    const last = joined[joined.length - 1];
    if (last && r[0] - last[1] < minRemove - TINY) last[1] = r[1];
    else joined.push([...r]);
  }
  if (joined.length) {
    if (joined[0][0] < minRemove - TINY) joined[0][0] = 0;
    const end = joined[joined.length - 1];
    if (D - end[1] < minRemove - TINY) end[1] = D;
  }
  keep = joined;

  if (snap) keep = unionRanges(keep.map(([a, b]) => [snap(a), snap(b)]), D);
  return keep.map(([a, b]) => ({ in: a, out: b }));
}

// ---- the cut plan -------------------------------------------------------------------------

// A plan is the cut points of a source (0 and D included, ascending) and, for each stretch
// between two neighbours, whether it is kept. Points stay when the user toggles a stretch, so
// a choice can be taken back; parts() joins kept neighbours.
const POINT_EPS = 0.0005;

export function planFromParts(parts, D) {
  const points = [0];
  const keep = [];
  const cutAt = (t, kept) => {
    if (t - points[points.length - 1] > POINT_EPS) {
      keep.push(kept);
      points.push(t);
    }
  };
  for (const p of parts) {
    cutAt(p.in, false);
    cutAt(p.out, true);
  }
  cutAt(D, false);
  if (points.length === 1) {
    points.push(D);
    keep.push(parts.length > 0);
  }
  return { points, keep };
}

// A stored plan read back for a source of length D, or null when it is malformed or was made
// for a file of another length (the file changed under its name).
export function readPlan(x, D) {
  const { points, keep } = x ?? {};
  if (!Array.isArray(points) || !Array.isArray(keep) || points.length < 2 || keep.length !== points.length - 1) return null;
  if (!points.every((t, i) => Number.isFinite(t) && (i === 0 ? t === 0 : t > points[i - 1]))) return null;
  if (!keep.every((k) => typeof k === 'boolean') || Math.abs(points[points.length - 1] - D) > POINT_EPS) return null;
  return { points: points.slice(), keep: keep.slice() };
}

// The plan of a whole source kept in one piece: the start of "mark what to remove".
export const wholePlan = (D) => ({ points: [0, D], keep: [true] });

// Index of the stretch that holds t (the last one for t at or past the end).
export function stretchAt(plan, t) {
  return Math.min(plan.keep.length - 1, Math.max(0, upperBound(plan.points, t) - 1));
}

export function toggleStretch(plan, i) {
  if (!(i >= 0 && i < plan.keep.length)) return plan;
  const keep = plan.keep.slice();
  keep[i] = !keep[i];
  return { points: plan.points, keep };
}

// The plan with [a, b] removed: cut points at a and b (unless one lies within a hair of an
// existing point), every stretch between them marked removed.
export function removeRange(plan, a, b) {
  const D = plan.points[plan.points.length - 1];
  a = Math.max(0, a);
  b = Math.min(D, b);
  if (!(b - a > POINT_EPS)) return plan;
  const points = plan.points.slice();
  const keep = plan.keep.slice();
  for (const t of [a, b]) {
    const i = upperBound(points, t) - 1;
    const near = Math.abs(points[i] - t) <= POINT_EPS || (i + 1 < points.length && points[i + 1] - t <= POINT_EPS);
    if (near || i >= keep.length) continue;
    points.splice(i + 1, 0, t);
    keep.splice(i + 1, 0, keep[i]);
  }
  for (let i = 0; i < keep.length; i++) {
    if (points[i] >= a - POINT_EPS && points[i + 1] <= b + POINT_EPS) keep[i] = false;
  }
  return { points, keep };
}

// The kept parts of a plan, neighbours joined.
export function planParts(plan) {
  const out = [];
  for (let i = 0; i < plan.keep.length; i++) {
    if (!plan.keep[i]) continue;
    const a = plan.points[i];
    const b = plan.points[i + 1];
    const last = out[out.length - 1];
    if (last && Math.abs(last.out - a) <= POINT_EPS) last.out = b;
    else out.push({ in: a, out: b });
  }
  return out;
}

// ---- preview and summary ----------------------------------------------------------------

// Where playback at t goes while previewing the parts: null to play on (t inside a part),
// the next part's start, or D when no part follows. lead: how far ahead of a removed
// stretch the jump is taken, so that a frame loop's late look does not show it; within lead
// of a part's start, playing on reaches it as soon as a jump would.
export function skipTarget(parts, t, D, lead = 0) {
  for (const p of parts) {
    if (t < p.in - lead) return p.in;
    if (t < p.out - lead) return null;
  }
  return parts.length && parts[parts.length - 1].out >= D - TINY ? null : D;
}

// "1:12:03" (or "12:03" under an hour when the whole is too), whole seconds.
export function fmtClock(t, hours = false) {
  const s = Math.round(Math.max(0, t));
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  const ss = String(s % 60).padStart(2, '0');
  return h || hours ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

// The live count: "keeps 41 parts, 1:12:03 of 1:58:40".
export function keepsText(parts, D) {
  const kept = parts.reduce((sum, p) => sum + (p.out - p.in), 0);
  const hours = D >= 3599.5;
  const n = parts.length;
  return `keeps ${n} part${n === 1 ? '' : 's'}, ${fmtClock(kept, hours)} of ${fmtClock(D, hours)}`;
}
