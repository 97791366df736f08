// Undo snapshots of the project: clip records are copied, source records, caption files and
// cut plans (never changed in place) are shared. Pure: these functions act only on the state object they are given.

export const UNDO_LIMIT = 300;

export function snapshot(S) {
  return {
    clips: S.clips.map((c) => ({ ...c })),
    sources: S.sources.slice(),
    captions: { ...S.captions },
    plans: { ...S.plans },
    sel: S.sel,
  };
}

export function pushBounded(stack, item, limit = UNDO_LIMIT) {
  stack.push(item);
  if (stack.length > limit) stack.splice(0, stack.length - limit);
}

export function restoreSnapshot(S, snap) {
  S.clips = snap.clips;
  S.sources = snap.sources;
  S.captions = snap.captions;
  S.plans = snap.plans;
  S.sel = snap.sel != null && snap.clips.some((c) => c.id === snap.sel) ? snap.sel : null;
}

// Records the present as one undo step, then lets fn change the project in place.
export function commitStep(S, fn) {
  pushBounded(S.undo, snapshot(S));
  S.redo.length = 0;
  fn();
}

// Moves one step from `from` to `to`; false when there is nothing to move.
function travel(S, from, to) {
  if (!from.length) return false;
  const snap = from.pop();
  pushBounded(to, snapshot(S));
  restoreSnapshot(S, snap);
  return true;
}

export const undoStep = (S) => travel(S, S.undo, S.redo);
export const redoStep = (S) => travel(S, S.redo, S.undo);
