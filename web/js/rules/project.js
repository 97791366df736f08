// Project files: the editor's state as the document the server writes to a .trimora file, and
// an opened document in the session document's shape, so one restore plan serves both.
// Sources are listed once; clips name theirs by position, so a source found under a new
// path when the file is opened keeps its clips. Pure: node tests load this module.

import { splitPath } from './paths.js';
import { DEFAULTS } from './settings.js';

// Export settings travel with the project; where the user browses and how loud the player is
// do not.
const NOT_EXPORT = new Set(['lastDir', 'lastProject', 'volume', 'muted']);
export const EXPORT_KEYS = Object.freeze(Object.keys(DEFAULTS).filter((k) => !NOT_EXPORT.has(k)));

const isObj = (v) => v != null && typeof v === 'object' && !Array.isArray(v);

export function buildProject(S) {
  const index = new Map(S.sources.map((s, i) => [s.id, i]));
  return {
    sources: S.sources.map((s) => {
      const m = S.marks[s.id];
      const c = S.captions[s.id];
      const out = { path: s.path };
      if (m && (m.in != null || m.out != null)) out.marks = { in: m.in ?? null, out: m.out ?? null };
      if (c) out.captions = c.path;
      return out;
    }),
    clips: S.clips
      .filter((c) => index.has(c.src))
      .map((c) => ({ source: index.get(c.src), in: c.in, out: c.out, ...(c.name ? { name: c.name } : {}) })),
    current: index.get(S.cur) ?? null,
    time: S.time,
    export: Object.fromEntries(EXPORT_KEYS.map((k) => [k, S.settings[k]])),
  };
}

// What decides whether the editor differs from its project file: the document without the
// playhead and the source on screen (looking around changes nothing worth saving), as a short
// FNV-1a hash to keep in settings.
export function projectSignature(S) {
  const text = JSON.stringify({ ...buildProject(S), time: null, current: null });
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return (h >>> 0).toString(16);
}

// The window title: the project's file name, "●" when it has unsaved changes. Work that was
// never saved as a project is "Untitled"; an empty editor is just the program's name.
export function windowTitle(projectPath, savedSig, currentSig, hasWork) {
  const name = projectPath ? splitPath(String(projectPath))[1] : hasWork ? 'Untitled' : '';
  if (!name) return 'Trimora';
  const dirty = projectPath ? savedSig !== currentSig : true;
  return `${dirty ? '● ' : ''}${name} — Trimora`;
}

/**
 * An opened project (sources resolved by the server, "missing" on those it could not find)
 * as { session, missing, settings }: `session` in the shape planRestore reads (every source,
 * found or not), `missing` the paths of the sources not found (no need to probe them),
 * `settings` the stored export settings that are known.
 */
export function projectAsSession(doc) {
  const sources = Array.isArray(doc?.sources) ? doc.sources.filter(isObj) : [];
  // A source not found keeps its place: the page holds it as a stand-in until it is located.
  const pathOf = (i) => {
    const s = Number.isInteger(i) ? sources[i] : undefined;
    return s && typeof s.path === 'string' && s.path ? s.path : null;
  };
  const session = { sources: [], clips: [], marks: {}, captions: {}, current: pathOf(doc?.current), time: doc?.time };
  sources.forEach((s, i) => {
    const path = pathOf(i);
    if (!path) return;
    session.sources.push(path);
    if (isObj(s.marks)) session.marks[path] = s.marks;
    if (typeof s.captions === 'string' && s.captions) session.captions[path] = s.captions;
  });
  for (const c of Array.isArray(doc?.clips) ? doc.clips : []) {
    const path = isObj(c) ? pathOf(c.source) : null;
    if (path) session.clips.push({ path, in: c.in, out: c.out, ...(typeof c.name === 'string' && c.name ? { name: c.name } : {}) });
  }
  const settings = {};
  if (isObj(doc?.export)) for (const k of EXPORT_KEYS) if (k in doc.export) settings[k] = doc.export[k];
  return { session, missing: sources.filter((s) => s.missing).map((s) => String(s.path)), settings };
}
