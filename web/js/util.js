// Small helpers with no DOM access.

export function clamp(v, a, b) {
  return Math.min(b, Math.max(a, v));
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
