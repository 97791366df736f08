// Small numeric helpers.

export function clamp(v, a, b) {
  return Math.min(b, Math.max(a, v));
}

// A "#rrggbb" colour as rgba() with opacity a.
export function hexA(hex, a) {
  const n = parseInt(String(hex).slice(1, 7), 16) || 0;
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${a})`;
}
