// Sources whose file could not be found: kept in the project as stand-ins (their clips, marks
// and captions stay), and swapped for the real source once the user locates the file. Pure:
// node tests load this module.

import { readPlan } from './boring.js';
import { joinPath, splitPath } from './paths.js';

const MISSING_PREFIX = 'missing:';

export const isMissing = (s) => !!s?.missing;

// The stand-in for a file that was not found. Its id comes from its path, so a session saved
// and restored again names the same stand-in; its length is what its clips and marks reach, so
// the times shown stay where they were.
export function missingSource(path, reach = 0) {
  return {
    id: MISSING_PREFIX + path,
    path,
    name: splitPath(path)[1] || path,
    missing: true,
    duration: Number.isFinite(reach) && reach > 0 ? reach : 0,
  };
}

// For each missing source, the path where a file of the same name would be in `folder` (the
// folder the user just found one of them in), other than the one already located.
export function siblingPaths(sources, folder, exceptId) {
  return sources
    .filter((s) => isMissing(s) && s.id !== exceptId)
    .map((s) => ({ id: s.id, path: joinPath(folder, s.name) }));
}

/**
 * Swaps stand-ins for the real sources in S (in place; the caller makes it one undo step).
 * found: stand-in id → probed media record (with its colour). The real source takes the
 * stand-in's place in the list; its clips, marks and captions follow it, clips cut to its
 * length (a shorter file under the old name must not yield clips past its end). A located
 * file that is already a source joins that source instead of appearing twice.
 * Returns the ids that were relinked.
 */
export function applyRelink(S, found) {
  const done = [];
  for (const [oldId, media] of Object.entries(found)) {
    const at = S.sources.findIndex((s) => s.id === oldId);
    if (at < 0 || !media) continue;
    const dup = S.sources.some((s) => s.id === media.id);
    if (dup) S.sources.splice(at, 1);
    else S.sources[at] = media;
    const dur = Number(media.duration);
    S.clips = S.clips.flatMap((c) => {
      if (c.src !== oldId) return [c];
      const b = Number.isFinite(dur) && dur > 0 ? Math.min(c.out, dur) : c.out;
      return b > c.in ? [{ ...c, src: media.id, out: b }] : [];
    });
    // Marks are not undo state: the stand-in keeps its copy for an undo.
    if (S.marks[oldId]) S.marks[media.id] ??= { ...S.marks[oldId] };
    // A cut plan goes along only if it fits the file found (it was made for a file of one length).
    const plan = S.plans?.[oldId] ? readPlan(S.plans[oldId], dur) : null;
    if (plan) S.plans[media.id] ??= plan;
    if (S.captions[oldId]) {
      S.captions[media.id] ??= S.captions[oldId];
      delete S.captions[oldId];
    }
    if (S.cur === oldId) S.cur = media.id;
    done.push(oldId);
  }
  if (S.sel != null && !S.clips.some((c) => c.id === S.sel)) S.sel = null;
  return done;
}

// The clips that cannot be exported as they stand, by the names of their missing files.
export function missingInUse(S) {
  const names = new Set();
  for (const c of S.clips) {
    const s = S.sources.find((x) => x.id === c.src);
    if (isMissing(s)) names.add(s.name);
  }
  return [...names];
}
