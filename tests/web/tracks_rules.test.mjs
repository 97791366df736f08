import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  captionTracksRequest, moved, sourceTracksRequest, readChoice, trackRows, tracksRequest, withBurn, withDefault, withKeep,
} from '../../web/js/rules/tracks.js';
import { buildSession, planRestore } from '../../web/js/rules/session.js';
import { buildProject, projectAsSession } from '../../web/js/rules/project.js';

// Audio 1 (default), subtitles 2 (text), audio 3, subtitles 4 (pictures); the video is no row.
const src = {
  id: 'A',
  path: '/v/a.mkv',
  duration: 10,
  streams: [
    { index: 0, type: 'video', codec: 'h264' },
    { index: 1, type: 'audio', codec: 'aac', language: 'eng', channels: 2, default: true },
    { index: 2, type: 'subtitle', codec: 'subrip', language: 'eng' },
    { index: 3, type: 'audio', codec: 'ac3', language: 'deu', channels: 6 },
    { index: 4, type: 'subtitle', codec: 'hdmv_pgs_subtitle', language: 'fra' },
  ],
};
const brief = (rows) => rows.map((r) => `${r.index}${r.keep ? '' : '-'}${r.default ? '*' : ''}${r.burn ? '!' : ''}`);

test('without a choice the rows are what an export keeps anyway', () => {
  assert.deepEqual(brief(trackRows(src, null, false)), ['1*', '2', '3-', '4-']);
  assert.deepEqual(brief(trackRows(src, null, true)), ['1*', '2', '3', '4-']);
});

test('edits on the table', () => {
  const rows = trackRows(src, null, true);
  const after = (choice) => brief(trackRows(src, choice));
  const cases = [
    ['keep off', withKeep(rows, 2, false), ['1*', '2-', '3', '4-']],
    ['default moves within its kind', withDefault(rows, 3), ['1', '2', '3*', '4-']],
    ['the default clicked again is none', withDefault(rows, 1), ['1', '2', '3', '4-']],
    ['a subtitle default leaves the audio one', withDefault(rows, 2), ['1*', '2*', '3', '4-']],
    // Up passes over the subtitle row to the audio track before it.
    ['up among its kind', moved(rows, 3, -1), ['3', '2', '1*', '4-']],
    ['first of its kind stays', moved(rows, 1, -1), ['1*', '2', '3', '4-']],
    ['down among its kind', moved(rows, 2, 1), ['1*', '4-', '3', '2']],
    ['burn a text track', withBurn(rows, 2), ['1*', '2!', '3', '4-']],
    ['pictures cannot be burned', withBurn(rows, 4), ['1*', '2', '3', '4-']],
  ];
  for (const [name, choice, want] of cases) assert.deepEqual(after(choice), want, name);
  assert.equal(withBurn(trackRows(src, withBurn(rows, 2)), 2).burn, null, 'burning the same track again stops it');
});

test('the request names only the sources the clips use', () => {
  const S = {
    clips: [{ src: 'A' }, { src: 'A' }],
    tracks: {
      A: { picks: [{ index: 3, keep: true, default: true }], burn: 2 },
      B: { picks: [{ index: 1, keep: false, default: false }], burn: null },
    },
  };
  assert.deepEqual(tracksRequest(S), { A: [{ index: 3, keep: true, default: true }] });
  assert.deepEqual(captionTracksRequest(S), { A: 2 });
  // A remux is of one source, used by a clip or not.
  assert.deepEqual(sourceTracksRequest(S, 'B'), { B: [{ index: 1, keep: false, default: false }] });
  assert.deepEqual(sourceTracksRequest(S, 'C'), {});
});

test('stored choices are checked against the source as probed now', () => {
  const cases = [
    ['kept as stored', { picks: [{ index: 3, keep: true, default: true }, { index: 1, keep: false }], burn: 2 },
      { picks: [{ index: 3, keep: true, default: true }, { index: 1, keep: false, default: false }], burn: 2 }],
    ['gone streams, the video, repeats and a picture burn dropped',
      { picks: [{ index: 9 }, { index: 0 }, { index: 1 }, { index: 1, keep: false }, { index: '3' }], burn: 4 },
      { picks: [{ index: 1, keep: true, default: false }], burn: null }],
    ['nothing left is no choice', { picks: [{ index: 9 }] }, null],
    ['not a choice', [1, 2], null],
  ];
  for (const [name, value, want] of cases) assert.deepEqual(readChoice(value, src), want, name);
});

test('choices travel by path through the session and the project file', () => {
  const choice = { picks: [{ index: 3, keep: true, default: true }, { index: 1, keep: true, default: false }], burn: 2 };
  const S = {
    sources: [src], clips: [{ src: 'A', in: 0, out: 1 }], marks: {}, captions: {}, tracks: { A: choice }, rotate: { A: 270 },
    cur: 'A', time: 0, settings: {},
  };
  const fresh = { ...src, id: 'A2' };  // probed again, under a new id
  const viaSession = planRestore(JSON.parse(JSON.stringify(buildSession(S))), [fresh]);
  assert.deepEqual([viaSession.tracks, viaSession.rotate], [{ A2: choice }, { A2: 270 }]);
  const { session } = projectAsSession(JSON.parse(JSON.stringify(buildProject(S))));
  const viaProject = planRestore(session, [fresh]);
  assert.deepEqual([viaProject.tracks, viaProject.rotate], [{ A2: choice }, { A2: 270 }]);
  assert.deepEqual(planRestore({ sources: ['/v/a.mkv'], rotate: { '/v/a.mkv': 45 } }, [fresh]).rotate, {}, 'no odd turns');
});

test('quarter turns: the cycle, the fit of a turned picture, and the request', async () => {
  const { nextTurn, turnTransform } = await import('../../web/js/rules/turn.js');
  const { clipRecords } = await import('../../web/js/rules/export.js');
  assert.deepEqual([0, 90, 180, 270, 45].map(nextTurn), [90, 180, 270, 0, 90]);
  const cases = [
    [0, 640, 360, 1920, 1080, ''],
    [180, 640, 360, 1920, 1080, 'rotate(180deg)'],
    // 16:9 in a 16:9 box fills it; turned it is 9:16 and must shrink to the box's height: 360/640.
    [90, 640, 360, 1920, 1080, 'rotate(90deg) scale(0.5625)'],
    // A portrait picture in a wide box turned to landscape grows to the box's width.
    [270, 640, 360, 1080, 1920, 'rotate(270deg) scale(1.7778)'],
    [90, 0, 0, 1920, 1080, 'rotate(90deg)'],
  ];
  for (const [deg, bw, bh, vw, vh, want] of cases) assert.equal(turnTransform(deg, bw, bh, vw, vh), want, `${deg} ${vw}x${vh}`);
  const S = { clips: [{ src: 'A', in: 0, out: 1 }, { src: 'B', in: 1, out: 2 }], rotate: { A: 90 } };
  assert.deepEqual(clipRecords(S), [{ src: 'A', in: 0, out: 1, rotate: 90 }, { src: 'B', in: 1, out: 2 }]);
});

test('a file’s own unapplied turn (a Matroska ROTATE tag) shows with the user’s', async () => {
  const { shownTurn } = await import('../../web/js/rules/turn.js');
  const tagged = (rotation) => ({ id: 'A', video: { rotation, rotationTag: true } });
  for (const [src, user, want] of [
    [{ id: 'A', video: { rotation: 270 } }, 0, 0], // a display matrix: the browser turns it itself
    [{ id: 'A', video: { rotation: 270 } }, 90, 90],
    [tagged(270), 0, 90], // ROTATE=90: a quarter turn clockwise
    [tagged(270), 90, 180],
    [tagged(90), 90, 0],
    [{ id: 'A' }, 180, 180], // sound only
    [undefined, 0, 0],
  ]) {
    assert.equal(shownTurn({ rotate: user ? { A: user } : {} }, src), want, JSON.stringify([src, user]));
  }
});

test('the audio level reaches the request, except for GIFs', async () => {
  const { buildRequest } = await import('../../web/js/rules/export.js');
  const { DEFAULTS } = await import('../../web/js/rules/settings.js');
  const S = { clips: [{ src: 'A', in: 0, out: 1 }], sources: [], captions: {}, tracks: {}, rotate: {}, info: {} };
  const ask = (settings) => {
    const r = buildRequest({ ...S, settings: { ...DEFAULTS, ...settings } }, '/o.mkv', false);
    return [r.volume, r.loudness];
  };
  assert.deepEqual(ask({}), [undefined, undefined]);
  assert.deepEqual(ask({ mode: 'copy', audioGain: -6, loudness: '-23' }), [-6, { target: -23, truePeak: -1 }]);
  assert.deepEqual(ask({ mode: 'gif', audioGain: -6, loudness: '-16' }), [undefined, undefined]);
});
