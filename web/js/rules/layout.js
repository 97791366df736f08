// The editor's panel sizes: what a drag may make of them, and what is remembered. Pure: node
// tests load this module.

export const COLLAPSED_SIDE = 40; // px: the list of sources folded to its toggle
export const COLLAPSED_CLIPS = 41; // px: the clips folded to their head
const MIN_PICTURE = 140; // px the viewer keeps for the picture and its rows, however the clips grow

// Sizes within what leaves the editor usable in a window of width × height. null stands for
// "the stylesheet's default" (which follows the screen's height).
export function clampSizes({ side = null, clips = null, tl = null } = {}, width, height) {
  const clamp = (v, lo, hi) => (v == null || !Number.isFinite(Number(v)) ? null : Math.round(Math.min(Math.max(Number(v), lo), Math.max(lo, hi))));
  return {
    side: clamp(side, 200, Math.min(560, width * 0.45)),
    // Below the clips: the top bar, the viewer's transport, timeline and marks rows, and a picture.
    clips: clamp(clips, 96, height - 52 - 24 - 230 - MIN_PICTURE),
    tl: clamp(tl, 56, 320),
  };
}

// The stored layout, read defensively (another version of the page may have written it).
export function readLayout(text) {
  let v = null;
  try {
    v = JSON.parse(text || 'null');
  } catch {
    v = null;
  }
  const o = v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  const n = (x) => (Number.isFinite(x) ? x : null);
  return { side: n(o.side), clips: n(o.clips), tl: n(o.tl), sideCollapsed: o.sideCollapsed === true, clipsCollapsed: o.clipsCollapsed === true };
}
