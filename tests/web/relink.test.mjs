import assert from 'node:assert/strict';
import { test } from 'node:test';
import { applyRelink, missingInUse, missingSource, siblingPaths } from '../../web/js/rules/relink.js';

const media = (id, path, duration = 10) => ({ id, path, name: path.split('/').pop(), duration, video: {} });

function editor() {
  const a = missingSource('/old/a.mp4', 8);
  const b = missingSource('/old/b.mp4', 3);
  const c = media('ccc', '/v/c.mp4');
  return {
    sources: [a, c, b],
    clips: [
      { id: 'k1', src: a.id, in: 1, out: 2 },
      { id: 'k2', src: a.id, in: 4, out: 8 }, // past the end of the shorter file found
      { id: 'k3', src: c.id, in: 0, out: 1 },
      { id: 'k4', src: b.id, in: 0, out: 3 },
    ],
    marks: { [a.id]: { in: 1, out: null } },
    plans: { [a.id]: { points: [0, 2, 5], keep: [true, false] } },
    captions: { [a.id]: { path: '/old/a.srt' } },
    cur: c.id,
    sel: 'k2',
  };
}

test('a located file takes the stand-in\'s place, clips, marks and captions', () => {
  const S = editor();
  const [a] = S.sources;
  const found = media('aaa', '/new/a.mp4', 5);
  assert.deepEqual(applyRelink(S, { [a.id]: found }), [a.id]);
  assert.deepEqual(S.sources.map((s) => s.id), ['aaa', 'ccc', 'missing:/old/b.mp4'], 'same place in the list');
  assert.deepEqual(
    S.clips.map((c) => [c.id, c.src, c.in, c.out]),
    [['k1', 'aaa', 1, 2], ['k2', 'aaa', 4, 5], ['k3', 'ccc', 0, 1], ['k4', 'missing:/old/b.mp4', 0, 3]],
  );
  assert.deepEqual(S.marks.aaa, { in: 1, out: null });
  assert.deepEqual(S.plans.aaa, { points: [0, 2, 5], keep: [true, false] }, 'the cut plan fits the file found');
  assert.deepEqual(S.captions, { aaa: { path: '/old/a.srt' } });
  assert.equal(S.sel, 'k2');
  assert.deepEqual(missingInUse(S), ['b.mp4']);
});

test('a clip wholly past the located file\'s end goes; a file already open is not listed twice', () => {
  const S = editor();
  const [a, , b] = S.sources;
  applyRelink(S, { [a.id]: media('aaa', '/new/a.mp4', 3), [b.id]: media('ccc', '/v/c.mp4') });
  assert.deepEqual(S.sources.map((s) => s.id), ['aaa', 'ccc']);
  assert.equal(S.plans.aaa, undefined, 'a plan made for a file of another length stays behind');
  assert.deepEqual(S.clips.map((c) => [c.id, c.src]), [['k1', 'aaa'], ['k3', 'ccc'], ['k4', 'ccc']]);
  assert.equal(S.sel, null, 'the selected clip went with the part past the end');
  assert.deepEqual(missingInUse(S), []);
});

test('the other missing files are looked for under their names in the folder found', () => {
  const S = editor();
  assert.deepEqual(siblingPaths(S.sources, '/new', S.sources[0].id), [{ id: 'missing:/old/b.mp4', path: '/new/b.mp4' }]);
  assert.deepEqual(missingSource('/x/y.mkv', Number.NaN).duration, 0);
});
