// The editor's single state object, its settings defaults, the source palette and the
// derived accessors every region reads. No DOM access: node tests load this module.

import { apiURL } from './api.js';
import { fmtTime } from './format.js';
import { evenFrames, frameIndexAt, frameStartAt, frameTable, frameTime } from './frame_rules.js';

export const DEFAULTS = Object.freeze({
  mode: 'copy',
  join: true,
  output: '',
  allAudio: true,
  noAudio: false,
  vcodec: 'libx264',
  quality: 20,
  speed: 'balanced',
  height: 0,
  fps: '',
  acodec: 'aac',
  abitrate: 192,
  gifHeight: 480,
  gifFps: '15',
  gifDither: 'sierra2_4a',
  gifLoop: true,
  burnCaptions: true,
  chapters: true,
  captionSize: 'medium',
  captionStyle: 'outline',
  lastDir: '',
  volume: 1,
  muted: false,
});

export const PALETTE = Object.freeze([
  '#4c8dff', '#3ccf91', '#ff8a4c', '#c77dff', '#ffd23f', '#ff5d8f', '#2ec4d6', '#a3d14b',
]);

function freshState() {
  return {
    info: null,
    sources: [],
    clips: [],
    captions: {},
    cur: null,
    marks: {},
    sel: null,
    kf: {},
    lanes: {},
    play: {},
    proxyJob: {},
    jobs: {},
    exportJob: null,
    settings: { ...DEFAULTS },
    time: 0,
    rate: 1,
    view: { start: 0, end: 1 },
    playSelEnd: null,
    undo: [],
    redo: [],
    restored: false,
    recent: [],
  };
}

export const S = freshState();

// Puts S back to its initial contents (tests use it between cases).
export function resetState() {
  for (const k of Object.keys(S)) delete S[k];
  Object.assign(S, freshState());
}

export const srcById = (id) => S.sources.find((s) => s.id === id);
export const cur = () => (S.cur == null ? undefined : srcById(S.cur));

export function fpsOf(src) {
  const f = src && src.video && src.video.fps;
  return f > 0 ? f : 30;
}

export function marksOf(id) {
  return (S.marks[id] ??= { in: null, out: null });
}

export const selClip = () => (S.sel == null ? undefined : S.clips.find((c) => c.id === S.sel));

export function editingClip() {
  const c = selClip();
  return c && c.src === S.cur ? c : undefined;
}

export function activeRange() {
  const c = editingClip();
  if (c) return { in: c.in, out: c.out, clip: c };
  if (!cur()) return { in: null, out: null, clip: null };
  const m = marksOf(S.cur);
  return { in: m.in, out: m.out, clip: null };
}

// The source's frame table: its real frame times once the server has read them, equal
// frames at the probed rate until then. Tables are made once per answer.
const tables = new WeakMap();
export const hasFrameTimes = (src) => !!(src && S.kf[src.id]?.frames);
const evenTables = new Map();
export function framesOf(src) {
  const fr = src && S.kf[src.id]?.frames;
  if (fr) {
    let tab = tables.get(fr);
    if (!tab) tables.set(fr, (tab = frameTable(fr)));
    return tab;
  }
  const key = `${src?.duration ?? 0}/${fpsOf(src)}`;
  let tab = evenTables.get(key);
  if (!tab) evenTables.set(key, (tab = evenFrames(src?.duration ?? 0, fpsOf(src))));
  return tab;
}

// The start of the frame shown at t.
export const frameFloor = (t, src = cur()) => frameStartAt(framesOf(src), t);
// The number of the frame shown at t, from 0.
export const frameNo = (t, src = cur()) => frameIndexAt(framesOf(src), t);
// The start of frame k (the end of the last frame for k = frame count).
export const frameAt = (k, src = cur()) => frameTime(framesOf(src), k);
// The start of the last frame before an Out point (Out itself is not kept).
export const frameBefore = (out, src = cur()) => frameAt(frameNo(out - 0.00001, src), src);

let idCounter = 0;
export function newId() {
  return 'c' + Date.now().toString(36) + (idCounter++).toString(36);
}

export function thumbURL(id, t, h) {
  const q = new URLSearchParams({ id, t: Math.max(0, t).toFixed(3), h: String(h) });
  return apiURL('/api/thumb?' + q);
}

export function fmtT(t, src = cur()) {
  return fmtTime(t, !!src && src.duration >= 3600);
}

// The first palette colour no current source uses; with all in use, cycle by position.
export function assignColor(src) {
  const used = new Set(S.sources.filter((s) => s !== src).map((s) => s.color));
  const free = PALETTE.find((c) => !used.has(c));
  if (free) return free;
  const before = S.sources.indexOf(src);
  return PALETTE[(before < 0 ? S.sources.length : before) % PALETTE.length];
}
