// The page's one store: the state object S, the derived accessors every region reads, and the
// notices that say what in S changed. Modules change S, then call one of the notices; app.js
// subscribes and runs the renderers in its own order, so no module has to reach up the import
// graph. No DOM access: node tests load this module.

import { apiURL } from './api.js';
import { fmtTime } from './rules/format.js';
import { evenFrames, frameIndexAt, frameStartAt, frameTable, frameTime } from './rules/frames.js';
import { DEFAULTS, PALETTE, fpsOf } from './rules/settings.js';

function freshState() {
  return {
    info: null,
    sources: [],
    adding: [], // files being read for the source list: { key, path, name }
    clips: [],
    captions: {},
    cur: null,
    marks: {},
    sel: null,
    kf: {},
    lanes: {},
    analysis: {},
    plans: {},
    preview: false,
    boringPanel: false,
    play: {},
    proxyJob: {},
    jobs: {},
    exportJob: null,
    settings: { ...DEFAULTS },
    time: 0,
    rate: 1,
    reverse: 0,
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
const evenTables = new Map();
export function realFramesOf(src) {
  const fr = src && S.kf[src.id]?.frames;
  if (!fr) return null;
  let tab = tables.get(fr);
  if (!tab) tables.set(fr, (tab = frameTable(fr)));
  return tab;
}
export function framesOf(src) {
  const real = realFramesOf(src);
  if (real) return real;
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

const subscribers = new Map(); // topic -> Set of functions

// Topics: 'project' (what is saved changed), 'view' (only what is shown), 'draw' (the timeline
// canvas), 'save', 'keyframes' (a source's keyframe index, with its id), 'analysis' (a source's
// markers), and any a module adds.
export function subscribe(topic, fn) {
  let set = subscribers.get(topic);
  if (!set) subscribers.set(topic, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}

export function notify(topic, ...args) {
  const set = subscribers.get(topic);
  if (set) for (const fn of [...set]) fn(...args);
}

// Every change of the project ends here: everything is rendered again and saved soon.
export const changed = () => notify('project');
// Something shown changed but nothing that is saved.
export const renderAll = () => notify('view');
export const requestDraw = () => notify('draw');
// A setting changed that is saved but shown where it was changed.
export const saveSoon = () => notify('save');
