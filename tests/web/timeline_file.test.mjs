import { test } from 'node:test';
import assert from 'node:assert/strict';

import { placeImported, suggestedTimelinePath } from '../../web/js/rules/timeline_file.js';

const sources = [
  { id: 'a', path: '/films/Take One.mov', duration: 10 },
  { id: 'b', path: '/other/second.mp4', duration: 4 },
];

test('imported clips land on open sources by path, then by file name, and the rest are named', () => {
  const reply = {
    clips: [
      { path: '/films/Take One.mov', in: 1, out: 2, name: 'Opening' },
      { path: 'D:/moved/SECOND.mp4', in: 0.5, out: 4.02 }, // past the end by rounding: clamped
      { path: 'second.mp4', in: 5, out: 6 },
      { path: '/films/missing.mov', in: 0, out: 1, name: 'Lost' },
      { path: '/films/Take One.mov', in: 3, out: 3 },
    ],
    problems: ['event 007 (x.mov): only cuts can be placed, not transitions'],
  };
  const { clips, errors } = placeImported(reply, sources);
  assert.deepEqual(clips, [
    { src: 'a', in: 1, out: 2, name: 'Opening' },
    { src: 'b', in: 0.5, out: 4 },
  ]);
  assert.deepEqual(errors, [
    'event 007 (x.mov): only cuts can be placed, not transitions',
    'clip 3: 00:00:05.000 is past the end of second.mp4',
    'clip 4 (Lost): missing.mov is not open',
    'clip 5: In must be before Out',
  ]);
});

test('the Save dialog starts beside the first clip, or where the last timeline went', () => {
  const clips = [{ src: 'b' }];
  assert.equal(suggestedTimelinePath(sources, clips, 'fcpxml'), '/other/second_timeline.fcpxml');
  assert.equal(suggestedTimelinePath(sources, clips, 'xmeml', '/cuts/final.fcpxml'), '/cuts/final.xml');
  assert.equal(suggestedTimelinePath([], [], 'edl'), '');
});
