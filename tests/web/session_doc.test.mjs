import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as D from '../../web/js/rules/session.js';
import { DEFAULTS } from '../../web/js/rules/settings.js';

const media = (id, path, duration = 60) => ({ id, path, name: path.split(/[\\/]/).pop(), duration });

function project() {
  const a = { ...media('aaa', 'D:\\v\\a.mp4'), color: '#4c8dff' };
  const b = { ...media('bbb', 'D:\\v\\b.mp4'), color: '#3ccf91' };
  return {
    sources: [a, b],
    clips: [
      { id: 'c1', src: 'aaa', in: 1, out: 2 },
      { id: 'c2', src: 'bbb', in: 3, out: 4.5, name: 'Été, "2"' },
      { id: 'c3', src: 'aaa', in: 5, out: 6, name: '' },
    ],
    recent: ['D:\\v\\b.mp4'],
    captions: { aaa: { path: 'D:\\v\\a.srt', name: 'a.srt', cues: [{ start: 0, end: 1, text: 'x' }] }, gone: { path: '/x.srt' } },
    marks: { aaa: { in: 7, out: null }, bbb: { in: null, out: null }, gone: { in: 1, out: 2 } },
    cur: 'bbb',
    time: 3.25,
    settings: { ...DEFAULTS, mode: 'gif' },
  };
}

test('the document names everything by path and leaves out page-only state', () => {
  const S = project();
  const doc = D.buildSession(S);
  assert.deepEqual(doc, {
    version: 1,
    sources: ['D:\\v\\a.mp4', 'D:\\v\\b.mp4'],
    clips: [
      { path: 'D:\\v\\a.mp4', in: 1, out: 2 },
      { path: 'D:\\v\\b.mp4', in: 3, out: 4.5, name: 'Été, "2"' },
      { path: 'D:\\v\\a.mp4', in: 5, out: 6 },
    ],
    current: 'D:\\v\\b.mp4',
    time: 3.25,
    marks: { 'D:\\v\\a.mp4': { in: 7, out: null } },
    captions: { 'D:\\v\\a.mp4': 'D:\\v\\a.srt' },
    settings: S.settings,
    recent: ['D:\\v\\b.mp4'],
  });
  // Names come back with their clips.
  const plan = D.planRestore(doc, [S.sources[0], S.sources[1]]);
  assert.deepEqual(plan.clips.map((c) => c.name), [undefined, 'Été, "2"', undefined]);
  S.cur = null;
  assert.equal(D.buildSession(S).current, null);
});

test('cut plans are stored by path and read back only for a file of the same length', () => {
  const S = project();
  S.plans = { aaa: { points: [0, 10, 20, 60], keep: [true, false, true] }, gone: { points: [0, 5], keep: [true] } };
  const doc = JSON.parse(JSON.stringify(D.buildSession(S)));
  assert.deepEqual(doc.plans, { 'D:\\v\\a.mp4': { points: [0, 10, 20, 60], keep: [true, false, true] } });
  assert.deepEqual(D.planRestore(doc, S.sources).plans, { aaa: S.plans.aaa });
  // The file is now 50 s long: its plan no longer fits.
  assert.deepEqual(D.planRestore(doc, [media('aaa', 'D:\\v\\a.mp4', 50), S.sources[1]]).plans, {});
  const bad = [
    { points: [0, 60], keep: [1] },
    { points: [0, 30, 30, 60], keep: [true, false, true] },
    { points: [1, 60], keep: [true] },
    { points: [0, 60], keep: [] },
    { points: 'x', keep: [] },
    null,
  ];
  for (const p of bad) {
    assert.deepEqual(D.planRestore({ ...doc, plans: { 'D:\\v\\a.mp4': p } }, S.sources).plans, {}, JSON.stringify(p));
  }
  delete S.plans;
  assert.equal('plans' in D.buildSession(S), false, 'no plans, no member');
});

test('a held project is written back unchanged, with the present settings', () => {
  const stored = { version: 1, sources: ['/v/a.mp4'], clips: [{ path: '/v/a.mp4', in: 0, out: 1 }], current: '/v/a.mp4', time: 2, marks: { '/v/a.mp4': { in: 1, out: null } }, captions: { '/v/a.mp4': '/v/a.srt' }, settings: { mode: 'copy' } };
  const held = D.heldProject(stored);
  const S = { sources: [], clips: [], marks: {}, captions: {}, cur: null, time: 0, settings: { ...DEFAULTS, mode: 'encode' } };
  const doc = D.buildSession(S, held);
  assert.deepEqual(doc, { ...stored, settings: S.settings, recent: [] });
});

test('recent videos: newest first, each once, ten at most', () => {
  const ten = Array.from({ length: 10 }, (_, i) => `/v/${i}.mp4`);
  assert.deepEqual(D.rememberRecent(ten, ['/v/5.mp4', '/v/new.mp4']).slice(0, 3), ['/v/new.mp4', '/v/5.mp4', '/v/0.mp4']);
  assert.equal(D.rememberRecent(ten, ['/v/new.mp4']).length, 10);
  assert.equal(D.rememberRecent(ten, ['/v/new.mp4']).at(-1), '/v/8.mp4');
  assert.deepEqual(D.rememberRecent(undefined, ['/a']), ['/a']);
  assert.deepEqual(D.readRecent({ recent: ['/a', 3, '', null, '/b'] }), ['/a', '/b']);
  assert.deepEqual(D.readRecent({ recent: 'x' }), []);
});

test('settings: stored values over the defaults; an older document lacks keys', () => {
  const old = { ...DEFAULTS, mode: 'encode', quality: 26 };
  delete old.gifLoop;
  const got = D.readSettings({ settings: old }, DEFAULTS);
  assert.equal(got.gifLoop, true);
  assert.equal(got.mode, 'encode');
  assert.equal(got.quality, 26);
  assert.deepEqual(D.readSettings({}, DEFAULTS), { ...DEFAULTS });
  assert.deepEqual(D.readSettings({ settings: 'junk' }, DEFAULTS), { ...DEFAULTS });
  assert.deepEqual(D.readSettings(null, DEFAULTS), { ...DEFAULTS });
});

test('restore plan: missing videos stay as stand-ins with their clips, marks and captions', () => {
  const doc = {
    sources: ['/v/a.mp4', '/v/gone.mp4', '/v/b.mp4', '/v/./a.mp4', 42],
    clips: [
      { path: '/v/a.mp4', in: 1, out: 2 },
      { path: '/v/gone.mp4', in: 0, out: 1 },
      { path: '/v/b.mp4', in: 3, out: 3 }, // empty: dropped
      { path: '/v/b.mp4', in: '4', out: '5' }, // numbers as text still count
      { path: '/v/./a.mp4', in: 8, out: 9 }, // another spelling of a's path: same source
      { path: '/v/b.mp4', in: -2, out: 99 }, // kept inside the source
      { path: '/v/b.mp4', in: 'x', out: 5 },
      null,
    ],
    marks: { '/v/a.mp4': { in: 2 }, '/v/gone.mp4': { in: 1, out: 2 }, '/v/b.mp4': { in: null, out: 7.5 } },
    captions: { '/v/a.mp4': '/v/a.srt', '/v/gone.mp4': '/v/gone.srt' },
    current: '/v/gone.mp4',
    time: 12.5,
  };
  const a = media('aaa', '/v/a.mp4');
  const b = media('bbb', '/v/b.mp4', 30);
  const plan = D.planRestore(doc, [a, null, b, a]);
  const gone = { id: 'missing:/v/gone.mp4', path: '/v/gone.mp4', name: 'gone.mp4', missing: true, duration: 2 };
  assert.deepEqual(plan.add, [a, gone, b], 'the stand-in keeps its place and reaches as far as its clips and marks');
  assert.deepEqual(plan.missing, ['/v/gone.mp4']);
  assert.deepEqual(plan.clips, [
    { src: 'aaa', in: 1, out: 2 },
    { src: gone.id, in: 0, out: 1 },
    { src: 'bbb', in: 4, out: 5 },
    { src: 'aaa', in: 8, out: 9 },
    { src: 'bbb', in: 0, out: 30 },
  ]);
  assert.deepEqual(plan.marks, { aaa: { in: 2, out: null }, [gone.id]: { in: 1, out: 2 }, bbb: { in: null, out: 7.5 } });
  assert.deepEqual(plan.captionReads, [
    { id: 'aaa', path: '/v/a.srt' },
    { id: gone.id, path: '/v/gone.srt' },
  ]);
  assert.equal(plan.current, null, 'a missing current video: the page shows the first source found');
  assert.equal(plan.time, 12.5);

  // Sources already present are not appended twice.
  assert.deepEqual(D.planRestore(doc, [a, null, b, a], ['aaa']).add.map((m) => m.id), [gone.id, 'bbb']);
  const again = D.planRestore({ sources: ['/v/b.mp4'], current: '/v/b.mp4' }, [b]);
  assert.deepEqual([again.current, again.time, again.clips], ['bbb', 0, []]);
});

test('the toasts name the files without their folders', () => {
  assert.equal(
    D.missingToast(['D:\\v\\gone.mp4']),
    '1 video from your last session could not be found (use Locate… on it to find it):\ngone.mp4',
  );
  assert.equal(
    D.missingToast(['/v/x.mp4', '/w/y.mkv']),
    '2 videos from your last session could not be found (use Locate… on each to find it):\nx.mp4\ny.mkv',
  );
  assert.equal(D.lostCaptionsToast(['/v/a.srt']), 'Captions from your last session could not be loaded:\na.srt');
});

test('stored sources: only non-empty texts count', () => {
  assert.deepEqual(D.storedSources({ sources: ['/a', '', null, 3, '/b'] }), ['/a', '/b']);
  assert.deepEqual(D.storedSources({ sources: 'x' }), []);
  assert.deepEqual(D.storedSources({}), []);
});
