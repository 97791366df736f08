// The session document: built from the page state, and read back into a restore plan.
// Pure: node tests load this module. Videos and caption files are named by path, never by
// id, since ids are recomputed by probing and clip ids live only within one page load.

import { readPlan } from './boring.js';
import { splitPath } from './paths.js';
import { missingSource } from './relink.js';

const isObj = (v) => v != null && typeof v === 'object' && !Array.isArray(v);
const num = (v) => (v == null || v === '' ? null : Number.isFinite(Number(v)) ? Number(v) : null);

// The project parts of a stored document, kept as they are while they cannot be loaded.
const PROJECT_KEYS = ['sources', 'clips', 'current', 'time', 'marks', 'captions', 'plans'];

export function buildSession(S, held = null) {
  if (held) {
    const doc = { version: 1 };
    for (const k of PROJECT_KEYS) if (held[k] !== undefined) doc[k] = held[k];
    doc.settings = S.settings;
    doc.recent = S.recent ?? [];
    return doc;
  }
  const byId = new Map(S.sources.map((s) => [s.id, s]));
  const marks = {};
  const captions = {};
  const plans = {};
  for (const s of S.sources) {
    const p = S.plans?.[s.id];
    if (p) plans[s.path] = { points: p.points, keep: p.keep };
    const m = S.marks[s.id];
    if (m && (m.in != null || m.out != null)) marks[s.path] = { in: m.in ?? null, out: m.out ?? null };
    const c = S.captions[s.id];
    if (c) captions[s.path] = c.path;
  }
  return {
    version: 1,
    sources: S.sources.map((s) => s.path),
    clips: S.clips
      .filter((c) => byId.has(c.src))
      .map((c) => ({ path: byId.get(c.src).path, in: c.in, out: c.out, ...(c.name ? { name: c.name } : {}) })),
    current: byId.get(S.cur)?.path ?? null,
    time: S.time,
    marks,
    captions,
    // Cut plans only when there are some, so that older documents read the same.
    ...(Object.keys(plans).length ? { plans } : {}),
    settings: S.settings,
    recent: S.recent ?? [],
  };
}

export const RECENT_MAX = 10;

// The recent videos with `paths` put first (most recent first), each once, at most RECENT_MAX.
export function rememberRecent(recent, paths) {
  const fresh = [...paths].reverse();
  return [...fresh, ...(recent || []).filter((p) => !fresh.includes(p))].slice(0, RECENT_MAX);
}

export function readRecent(doc) {
  return Array.isArray(doc?.recent) ? doc.recent.filter((p) => typeof p === 'string' && p).slice(0, RECENT_MAX) : [];
}

export function readSettings(doc, defaults) {
  return { ...defaults, ...(isObj(doc?.settings) ? doc.settings : {}) };
}

export function storedSources(doc) {
  return Array.isArray(doc?.sources) ? doc.sources.filter((p) => typeof p === 'string' && p) : [];
}

export function heldProject(doc) {
  const held = {};
  for (const k of PROJECT_KEYS) held[k] = doc[k];
  return held;
}

/**
 * Turns a stored document and the probe results of its sources (results[i] is the media
 * record of storedSources(doc)[i], or null when its probe failed) into what the page adopts:
 * the sources to append, the clips, marks, cut plans and caption files to read, keyed by source
 * id, the missing paths and the source to show. A file not found becomes a stand-in
 * (relink.js) that keeps its clips and marks until it is located. Clips are kept inside their
 * source's length: a file replaced by a shorter one under the same name must not yield clips
 * past its end.
 */
export function planRestore(doc, results, knownIds = []) {
  const paths = storedSources(doc);
  const known = new Set(knownIds);
  const idOf = new Map();
  const media = new Map();
  const add = [];
  const missing = [];
  const clipList = Array.isArray(doc.clips) ? doc.clips.filter(isObj) : [];
  const markList = isObj(doc.marks) ? doc.marks : {};
  paths.forEach((p, i) => {
    let m = results[i];
    if (!m) {
      missing.push(p);
      const mk = isObj(markList[p]) ? markList[p] : {};
      const reach = Math.max(0, ...clipList.filter((c) => c.path === p).map((c) => Number(c.out) || 0), num(mk.in) ?? 0, num(mk.out) ?? 0);
      m = missingSource(p, reach);
    }
    idOf.set(p, m.id);
    media.set(m.id, m);
    if (!known.has(m.id)) {
      known.add(m.id);
      add.push(m);
    }
  });

  const clips = [];
  for (const c of clipList) {
    const id = idOf.get(c.path);
    if (id == null) continue;
    const dur = Number(media.get(id).duration);
    const a = Math.max(0, Number(c.in));
    const b = Number.isFinite(dur) && dur > 0 ? Math.min(Number(c.out), dur) : Number(c.out);
    if (b > a) clips.push({ src: id, in: a, out: b, ...(typeof c.name === 'string' && c.name ? { name: c.name } : {}) });
  }

  const marks = {};
  for (const [p, m] of Object.entries(markList)) {
    const id = idOf.get(p);
    if (id != null && isObj(m)) marks[id] = { in: num(m.in), out: num(m.out) };
  }

  const plans = {};
  for (const [p, stored] of Object.entries(isObj(doc.plans) ? doc.plans : {})) {
    const id = idOf.get(p);
    // A missing file's plan is kept as stored, to be held against the file once it is located.
    const m = id != null ? media.get(id) : null;
    const plan = m ? readPlan(stored, m.missing ? Number(stored?.points?.at?.(-1)) : Number(m.duration)) : null;
    if (plan) plans[id] = plan;
  }

  const captionReads = [];
  for (const [p, cap] of Object.entries(isObj(doc.captions) ? doc.captions : {})) {
    const id = idOf.get(p);
    if (id != null && typeof cap === 'string' && cap) captionReads.push({ id, path: cap });
  }

  return {
    add,
    clips,
    marks,
    plans,
    captionReads,
    missing,
    current: typeof doc.current === 'string' && !missing.includes(doc.current) ? (idOf.get(doc.current) ?? null) : null,
    time: Number.isFinite(Number(doc.time)) ? Math.max(0, Number(doc.time)) : 0,
  };
}

const baseName = (p) => splitPath(p)[1];

export function missingToast(paths) {
  const n = paths.length;
  return (
    `${n} video${n === 1 ? '' : 's'} from your last session could not be found (use Locate… on ${n === 1 ? 'it' : 'each'} to find it):\n` +
    paths.map(baseName).join('\n')
  );
}

export function lostCaptionsToast(paths) {
  return 'Captions from your last session could not be loaded:\n' + paths.map(baseName).join('\n');
}
