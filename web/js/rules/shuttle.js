// Playback speed: the speed menu's choices and the J/K/L shuttle rules. Pure.

export const RATES = Object.freeze([0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4]);
export const SHUTTLE_MAX = 8;
// Browsers cannot play backwards smoothly: J holds step back one second this often.
export const HOP_SECONDS = 1;
export const HOP_MS = 250;

// L: from a pause plays at normal speed; while playing, each press doubles up to the cap.
export function nextForwardRate(playing, rate) {
  if (!playing || !(rate > 0)) return 1;
  return Math.min(SHUTTLE_MAX, rate * 2);
}

export const fmtRate = (r) => `${Number(r.toFixed(2))}×`;
