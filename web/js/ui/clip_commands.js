// Clip commands: clips made from the marks or from a whole source, In/Out on the marks or on
// the editing clip, split, duplicate, delete and reorder. Every structural change is one undo
// step through commit; the refusals are the clip rules' (rules/clips.js).

import { MARK_EPS, MIN_CLIP, moveItem, moveTarget, outAtFor, splitTarget } from '../rules/clips.js';
import { fmtLen } from '../rules/format.js';
import { clamp } from '../rules/math.js';
import { viewForClip } from '../rules/timeline.js';
import { S, changed, cur, editingClip, fmtT, frameFloor, marksOf, newId, realFramesOf, srcById } from '../store.js';
import { setView } from '../zoom.js';
import { E, toast } from './dom.js';
import { commit } from './sources.js';
import { loadSource, seek, syncTime } from './viewer.js';
export const clipNo = (c) => S.clips.indexOf(c) + 1;
const clipById = (id) => S.clips.find((c) => c.id === id);

export function addWhole(id) {
  const s = srcById(id);
  if (!s) return;
  const c = { id: newId(), src: id, in: 0, out: s.duration };
  commit(() => S.clips.push(c));
  if (S.cur !== id) loadSource(id);
  toast(`Added all of "${s.name}" as clip ${clipNo(c)}. Press S at the playhead to split it.`, 'ok');
}

export const outAt = (t) => outAtFor(t, cur(), realFramesOf(cur()));

export function setIn(t) {
  const s = cur();
  if (!s) {
    toast('Add a video first.');
    return;
  }
  syncTime();
  t = clamp(t ?? frameFloor(S.time, s), 0, s.duration);
  const c = editingClip();
  if (c) {
    if (t >= c.out - MARK_EPS) {
      toast('The In point must be before the Out point.');
      return;
    }
    commit(() => (c.in = t));
    return;
  }
  const m = marksOf(s.id);
  m.in = t;
  if (m.out != null && m.out <= t) m.out = null;
  changed();
}

export function setOut(t) {
  const s = cur();
  if (!s) {
    toast('Add a video first.');
    return;
  }
  syncTime();
  t = clamp(t ?? outAtFor(S.time, s, realFramesOf(s)), 0, s.duration);
  const c = editingClip();
  if (c) {
    if (t <= c.in + MARK_EPS) {
      toast('The Out point must be after the In point.');
      return;
    }
    commit(() => (c.out = t));
    return;
  }
  const m = marksOf(s.id);
  m.out = t;
  if (m.in != null && m.in >= t) m.in = null;
  changed();
}

export function endEditing() {
  S.sel = null;
  changed();
}

export function addClipOrDone() {
  if (editingClip()) {
    endEditing();
    return;
  }
  const s = cur();
  if (!s) {
    toast('Add a video first.');
    return;
  }
  const m = marksOf(s.id);
  if (m.in == null && m.out == null) {
    toast('Set an In and/or Out point first (I and O keys).');
    return;
  }
  const a = m.in ?? 0;
  const b = m.out ?? s.duration;
  if (b - a < MIN_CLIP) {
    toast('The clip is empty — the Out point must be after the In point.');
    return;
  }
  const c = { id: newId(), src: s.id, in: a, out: b };
  commit(() => {
    S.clips.push(c);
    S.marks[s.id] = { in: null, out: null };
  });
  toast(`Clip ${clipNo(c)} added (${fmtLen(b - a)})`, 'ok');
  requestAnimationFrame(() => E.clipList.scrollTo({ left: E.clipList.scrollWidth, behavior: 'smooth' }));
}

export function selectClip(id, { seek: seekTo = true } = {}) {
  const c = clipById(id);
  if (!c) return;
  S.sel = id;
  if (c.src !== S.cur) loadSource(c.src, { start: c.in });
  else if (seekTo) seek(c.in, false);
  const v = viewForClip(S.view, c);
  if (v) setView(v.start, v.end);
  changed();
}

export function split() {
  const s = cur();
  let t = 0;
  let target = null;
  if (s) {
    syncTime();
    t = frameFloor(S.time, s);
    target = splitTarget(S.clips, s.id, t, editingClip());
  }
  if (!target) {
    toast(
      'Put the playhead inside one of this video\'s clips to split it.\nTip: "+ Whole" adds the entire video as one clip.',
    );
    return;
  }
  commit(() => {
    const i = S.clips.indexOf(target);
    S.clips.splice(i + 1, 0, { id: newId(), src: target.src, in: t, out: target.out });
    target.out = t;
    S.sel = null;
  });
  toast('Split at ' + fmtT(t, s), 'ok');
}

export function deleteClip(id) {
  if (!clipById(id)) return;
  commit(() => {
    S.clips = S.clips.filter((c) => c.id !== id);
    if (S.sel === id) S.sel = null;
  });
}

export function duplicateClip(id) {
  const i = S.clips.findIndex((c) => c.id === id);
  if (i < 0) return;
  commit(() => S.clips.splice(i + 1, 0, { ...S.clips[i], id: newId() }));
}

export function moveClipBy(id, d) {
  const i = S.clips.findIndex((c) => c.id === id);
  const j = i + d;
  if (i < 0 || j < 0 || j >= S.clips.length) return;
  commit(() => moveItem(S.clips, i, j));
}

export function moveClipTo(id, idx) {
  const i = S.clips.findIndex((c) => c.id === id);
  const to = moveTarget(i, idx, S.clips.length);
  if (to < 0) return;
  commit(() => moveItem(S.clips, i, to));
}
