// A source's real frames: the server's compact frame times ({start, tick, runs: [[count,
// seconds per frame], ...]}, in presentation order) made into a table that answers "which
// frame shows at t" and "when does frame k start" by binary search. Before the index has
// arrived (or for a file without frame times) a table of equal frames at the probed rate
// stands in. Pure: node tests load this module.

// Times this close before a frame's start count as on it.
export const FRAME_EPS = 0.000001;

export function frameTable(fr) {
  const runs = [];
  let first = 0;
  let offset = 0;
  for (const [count, dur] of fr.runs || []) {
    if (!(count > 0) || !(dur >= 0)) continue;
    runs.push({ first, offset, count, dur });
    first += count;
    offset += count * dur;
  }
  // Time bases are 1/N: dividing by N gives the times written as decimals exactly.
  const per = fr.tick > 0 ? Math.round(1 / fr.tick) : 0;
  return { start: Number(fr.start) || 0, per: per > 0 && Math.abs(per * fr.tick - 1) < 1e-9 ? per : 0, runs, n: first };
}

// Equal frames at fps from 0 up to duration (at least one frame).
export function evenFrames(duration, fps) {
  const n = Math.max(1, Math.ceil(duration * fps - 0.001));
  return frameTable({ start: 0, runs: [[n, 1 / fps]] });
}

export const frameCount = (tab) => tab.n;

// Index of the run holding frame k (the last run for k = n).
function runOf(tab, k) {
  let lo = 0;
  let hi = tab.runs.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >>> 1;
    if (tab.runs[mid].first <= k) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// Start of frame k (k = n gives the end of the last frame). The run times may be off by less
// than half a tick; rounding (half up, as ffmpeg rounds) gives the exact time back.
export function frameTime(tab, k) {
  if (!tab.runs.length) return tab.start;
  k = Math.min(Math.max(0, Math.floor(k)), tab.n);
  const r = tab.runs[runOf(tab, k)];
  let off = r.offset + (k - r.first) * r.dur;
  if (tab.per) off = Math.floor(off * tab.per + 0.5 + 1e-6) / tab.per;
  return tab.start + off;
}

export const frameEnd = (tab) => frameTime(tab, tab.n);

// The frame shown at t: the last one starting at or before t; 0 before the first.
export function frameIndexAt(tab, t) {
  let lo = 0;
  let hi = tab.n - 1;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >>> 1;
    if (frameTime(tab, mid) <= t + FRAME_EPS) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The start of the frame shown at t; the end of the last frame is a place of its own.
export const frameStartAt = (tab, t) => (tab.n && t >= frameEnd(tab) - FRAME_EPS ? t : frameTime(tab, frameIndexAt(tab, t)));

// Where a player should stand to show the frame at t: the frame's middle, so that a player
// rounding its clock never lands on the frame's edge (and shows the frame before).
export function insideFrame(tab, t) {
  const k = frameIndexAt(tab, t);
  const a = frameTime(tab, k);
  const b = frameTime(tab, Math.min(k + 1, tab.n));
  return a + (b - a) / 2;
}
