// The editor's single state object, its settings defaults, the source palette and the
// derived accessors every region reads. No DOM access: node tests load this module.

import { fmtTime } from './format.js';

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

export function frameFloor(t, src = cur()) {
  const fps = fpsOf(src);
  return Math.floor(t * fps + 0.001) / fps;
}

let idCounter = 0;
export function newId() {
  return 'c' + Date.now().toString(36) + (idCounter++).toString(36);
}

export function thumbURL(id, t, h) {
  const q = new URLSearchParams({ id, t: Math.max(0, t).toFixed(3), h: String(h) });
  return '/api/thumb?' + q;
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
