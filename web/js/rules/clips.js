// The pure rules of marks and clips: the Out point a playhead stands for, which clip a split
// cuts, and where a reordered clip lands. Node tests load this module directly.

import { frameIndexAt, frameStartAt } from './frames.js';
import { floorToFrame, fpsOf } from './settings.js';

// Refusal distances: marks closer than this count as equal; a split needs this much room.
export const MARK_EPS = 0.000001;
export const SPLIT_EPS = 0.001;
// The shortest clip that "Add clip" accepts.
export const MIN_CLIP = 0.01;

// The Out point for a playhead at t: the start of the frame shown (Out is exclusive), but
// the whole rest of the source on its last frame.
// `tab` is the source's frame table once its real frame times are known.
export function outAtFor(t, src, tab = null) {
  if (!src) return t;
  const onLast = tab ? frameIndexAt(tab, t) >= tab.n - 1 : t >= src.duration - 1 / fpsOf(src);
  if (onLast) return src.duration;
  return tab ? frameStartAt(tab, t) : floorToFrame(t, src);
}

const inside = (c, srcId, t) => c.src === srcId && c.in + SPLIT_EPS < t && t < c.out - SPLIT_EPS;

// The clip that a split at t cuts: the editing clip when t lies inside it, else the first
// clip of the source in list order that holds t; null when none does.
export function splitTarget(clips, srcId, t, editing) {
  if (editing && inside(editing, srcId, t)) return editing;
  return clips.find((c) => inside(c, srcId, t)) || null;
}

// The position a clip at index i takes when dropped at insertion index idx (counted in the
// list before the move, 0…len), or -1 when the drop changes nothing.
export function moveTarget(i, idx, len) {
  if (!(i >= 0 && i < len) || !(idx >= 0 && idx <= len) || idx === i || idx === i + 1) return -1;
  return idx > i ? idx - 1 : idx;
}

// Moves the element at index from to index to, in place.
export function moveItem(list, from, to) {
  const [item] = list.splice(from, 1);
  list.splice(to, 0, item);
}

// The drop slot while dragging over the strip: over a card, before or after it by the
// pointer's side of its middle; elsewhere, after the last card.
export function dropSlot(pos, count, overCard, pointerX, cardLeft, cardWidth) {
  if (!overCard) return { idx: count, card: count - 1, after: true };
  const after = pointerX > cardLeft + cardWidth / 2;
  return { idx: pos + (after ? 1 : 0), card: pos, after };
}

// The total length of a clip list.
export const totalLength = (clips) => clips.reduce((sum, c) => sum + (c.out - c.in), 0);
