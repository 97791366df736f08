// Keyframe look-ups over ascending time lists (binary searches) and the keyframe poll
// schedule. Pure: node tests load this module.

// Times within this distance of a keyframe count as lying on it.
export const KF_TOL = 0.001;

// Index of the first time greater than x (times.length when none).
export function upperBound(times, x) {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (times[mid] > x) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Index of the first time at or after x (times.length when none), searching from lo.
export function lowerBound(times, x, lo = 0) {
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (times[mid] >= x) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export function lastAtOrBefore(times, x) {
  const i = upperBound(times || [], x);
  return i > 0 ? times[i - 1] : null;
}

export function firstAfter(times, x) {
  const i = upperBound(times || [], x);
  return times && i < times.length ? times[i] : null;
}

// The keyframe at or before t, with the tolerance.
export const keyBefore = (times, t) => lastAtOrBefore(times, t + KF_TOL);
// The first keyframe clearly after t.
export const keyAfter = (times, t) => firstAfter(times, t + KF_TOL);

// How much earlier than inT a stream copy starts: the distance back to the keyframe,
// ignored when it is within half a frame.
export function keyOffset(times, inT, fps) {
  const k = keyBefore(times, inT);
  if (k == null) return 0;
  const d = inT - k;
  return d > 0.5 / fps ? d : 0;
}

// Target of a keyframe jump from t: backwards skips a keyframe within half a frame of t.
export function keyJump(times, t, fps, dir) {
  return dir < 0 ? lastAtOrBefore(times, t - 0.5 / fps - KF_TOL) : firstAfter(times, t + KF_TOL);
}

// Whether the frame at t starts on a keyframe.
export function onKeyframe(times, t, fps) {
  const k = keyBefore(times, t);
  return k != null && t - k < 0.5 / fps;
}

// Wait before the i-th repeated keyframe poll (i counts from 0).
export const kfPollDelay = (i) => Math.min(2000, 250 + 150 * i);
