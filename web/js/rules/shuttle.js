// Playback speed: the speed menu's choices and the J/K/L shuttle rules. Pure.

export const RATES = Object.freeze([0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4]);
export const SHUTTLE_MAX = 8;
// Browsers refuse negative rates, so J moves the playhead back itself this often.
export const REVERSE_TICK_MS = 40;

// L: from a pause plays at normal speed; while playing, each press doubles up to the cap.
export function nextForwardRate(playing, rate) {
  if (!playing || !(rate > 0)) return 1;
  return Math.min(SHUTTLE_MAX, rate * 2);
}

// J: from anything but playing backwards starts backwards at normal speed; each further
// press doubles, up to the cap. `reverse` is the backwards speed (0 when not going back).
export function nextReverseRate(reverse) {
  return reverse > 0 ? Math.min(SHUTTLE_MAX, reverse * 2) : 1;
}

// Where the playhead goes after `ms` of backwards play at `reverse`; null once it has
// reached the start (the playback stops there).
export function reverseStep(time, reverse, ms) {
  const t = time - (reverse * ms) / 1000;
  return t > 0 ? t : null;
}

export const fmtRate = (r) => `${Number(r.toFixed(2))}×`;
