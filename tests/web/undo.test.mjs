import { test } from 'node:test';
import assert from 'node:assert/strict';
import { commitStep, undoStep, redoStep, UNDO_LIMIT } from '../../web/js/rules/undo.js';

const project = () => ({
  sources: [{ id: 'a', name: 'a.mp4' }],
  clips: [{ id: 'c1', src: 'a', in: 1, out: 2 }],
  captions: { a: { name: 'a.srt', cues: [] } },
  sel: 'c1',
  undo: [],
  redo: [],
});

test('undo restores clip times changed in place; redo brings them back', () => {
  const S = project();
  commitStep(S, () => {
    S.clips[0].in = 1.5;
  });
  assert.equal(S.clips[0].in, 1.5);
  assert.equal(undoStep(S), true);
  assert.equal(S.clips[0].in, 1);
  assert.equal(redoStep(S), true);
  assert.equal(S.clips[0].in, 1.5);
  assert.equal(redoStep(S), false);
});

test('snapshots share source records and caption files', () => {
  const S = project();
  const src = S.sources[0];
  const cap = S.captions.a;
  commitStep(S, () => {
    S.sources = [];
    S.captions = {};
    S.clips = [];
    S.sel = null;
  });
  undoStep(S);
  assert.equal(S.sources[0], src);
  assert.equal(S.captions.a, cap);
  assert.equal(S.sel, 'c1');
});

test('a selection whose clip is gone after restoring is cleared', () => {
  const S = project();
  S.sel = null;
  commitStep(S, () => {
    S.clips.push({ id: 'c2', src: 'a', in: 3, out: 4 });
    S.sel = 'c2';
  });
  undoStep(S);
  assert.equal(S.sel, null);
  redoStep(S);
  assert.equal(S.sel, 'c2');
});

test('a new step empties the redo stack', () => {
  const S = project();
  commitStep(S, () => S.clips.pop());
  undoStep(S);
  assert.equal(S.redo.length, 1);
  commitStep(S, () => {
    S.sel = null;
  });
  assert.equal(S.redo.length, 0);
});

test('the 301st step drops the oldest snapshot', () => {
  const S = project();
  for (let i = 0; i < UNDO_LIMIT + 1; i++) {
    commitStep(S, () => {
      S.clips[0].out = 10 + i;
    });
  }
  assert.equal(S.undo.length, UNDO_LIMIT);
  // The oldest kept snapshot is the state after the first step, not the original.
  assert.equal(S.undo[0].clips[0].out, 10);
  let n = 0;
  while (undoStep(S)) n++;
  assert.equal(n, UNDO_LIMIT);
  assert.equal(S.clips[0].out, 10);
});
