import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildProject, projectAsSession, projectSignature, windowTitle } from '../../web/js/rules/project.js';
import { planRestore } from '../../web/js/rules/session.js';
import { DEFAULTS } from '../../web/js/rules/settings.js';

const media = (id, path, duration = 60) => ({ id, path, name: path.split('/').pop(), duration });

function editor() {
  return {
    sources: [media('a', '/v/a.mp4'), media('b', '/v/b.mp4')],
    clips: [
      { id: 'c1', src: 'b', in: 1, out: 2, name: 'Gate, "3"' },
      { id: 'c2', src: 'a', in: 3, out: 4 },
      { id: 'c3', src: 'gone', in: 0, out: 1 },
    ],
    captions: { a: { path: '/v/a.srt', cues: [] } },
    marks: { a: { in: 5, out: null }, b: { in: null, out: null } },
    cur: 'b',
    time: 1.5,
    settings: { ...DEFAULTS, mode: 'encode', lastDir: '/home/x', volume: 0.3 },
  };
}

test('the project names sources once and clips by position, with export settings only', () => {
  const doc = buildProject(editor());
  assert.deepEqual(doc.sources, [{ path: '/v/a.mp4', marks: { in: 5, out: null }, captions: '/v/a.srt' }, { path: '/v/b.mp4' }]);
  assert.deepEqual(doc.clips, [
    { source: 1, in: 1, out: 2, name: 'Gate, "3"' },
    { source: 0, in: 3, out: 4 },
  ]);
  assert.equal(doc.current, 1);
  assert.equal(doc.export.mode, 'encode');
  assert.equal(doc.export.chapters, true);
  assert.ok(!('lastDir' in doc.export) && !('volume' in doc.export));
});

test('an opened project restores the same editor, sources under their new paths', () => {
  const S = editor();
  const saved = buildProject(S);
  // The server found b under a new folder.
  const opened = { ...saved, sources: [saved.sources[0], { ...saved.sources[1], path: '/moved/b.mp4' }] };
  const { session, missing, settings } = projectAsSession(opened);
  assert.deepEqual(missing, []);
  assert.equal(settings.mode, 'encode');
  const results = [media('a', '/v/a.mp4'), media('b2', '/moved/b.mp4')];
  const plan = planRestore(session, results, []);
  assert.deepEqual(plan.clips, [
    { src: 'b2', in: 1, out: 2, name: 'Gate, "3"' },
    { src: 'a', in: 3, out: 4 },
  ]);
  assert.deepEqual(plan.marks, { a: { in: 5, out: null } });
  assert.deepEqual(plan.captionReads, [{ id: 'a', path: '/v/a.srt' }]);
  assert.equal(plan.current, 'b2');
});

test('missing sources are named and keep their clips for the stand-in', () => {
  const saved = buildProject(editor());
  saved.sources[1].missing = true;
  const { session, missing } = projectAsSession(saved);
  assert.deepEqual(missing, ['/v/b.mp4']);
  assert.deepEqual(session.sources, ['/v/a.mp4', '/v/b.mp4']);
  assert.deepEqual(session.clips.map((c) => c.path), ['/v/b.mp4', '/v/a.mp4']);
  const plan = planRestore(session, [media('a', '/v/a.mp4'), null], []);
  assert.deepEqual(plan.add.map((m) => [m.id, !!m.missing]), [['a', false], ['missing:/v/b.mp4', true]]);
  assert.equal(plan.current, null, 'a missing source is never the one shown');
  assert.deepEqual(projectAsSession({}).session.sources, []);
});

test('the window title: project name, a marker for changes that matter, none for looking around', () => {
  const ed = editor();
  const saved = projectSignature(ed);
  const title = (e) => windowTitle('/home/x/talk.trimora', saved, projectSignature(e), e.sources.length > 0);
  assert.equal(title(ed), 'talk.trimora — Trimora');
  for (const look of [(e) => (e.time = 30), (e) => (e.cur = 'a'), (e) => (e.settings.volume = 0.9), (e) => (e.settings.lastDir = '/tmp')]) {
    const e = editor();
    look(e);
    assert.equal(title(e), 'talk.trimora — Trimora', String(look));
  }
  for (const edit of [(e) => (e.clips[0].out = 2.5), (e) => e.clips.shift(), (e) => (e.marks.b.in = 1), (e) => (e.settings.mode = 'copy'), (e) => e.sources.pop()]) {
    const e = editor();
    edit(e);
    assert.equal(title(e), '● talk.trimora — Trimora', String(edit));
  }
  assert.equal(windowTitle('C:\\v\\talk.trimora', 'x', 'x', true), 'talk.trimora — Trimora');
  assert.equal(windowTitle('', '', 'x', true), '● Untitled — Trimora');
  assert.equal(windowTitle('', '', 'x', false), 'Trimora');
});
