import { test } from 'node:test';
import assert from 'node:assert/strict';
import { analysisPath, kindRanges, markerAt, markerJump, markerRuns, markerTimes } from '../../web/js/rules/markers.js';

// Brute force: which pixel columns of the view the ranges cover, each range at least its own.
function naiveColumns(ranges, view, W) {
  const cols = new Set();
  const x = (t) => ((t - view.start) / (view.end - view.start)) * W;
  for (const [a, b] of ranges) {
    if (b < view.start || a > view.end) continue;
    const x1 = Math.max(0, Math.floor(x(a)));
    const x2 = Math.min(W, Math.max(x1 + 1, Math.ceil(x(b))));
    for (let c = x1; c < x2; c++) cols.add(c);
  }
  return cols;
}

test('marker runs cover the columns of every marker at every zoom, however short or many', () => {
  let seed = 11;
  const rnd = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32;
  const D = 7200;
  // Thousands of markers on a two-hour source: many far shorter than a pixel, some long, some
  // overlapping, scene changes of no length at all.
  const ranges = kindRanges(
    Array.from({ length: 3000 }, () => {
      const start = rnd() * D;
      const len = rnd() < 0.7 ? rnd() * 0.05 : rnd() < 0.5 ? 0 : rnd() * 300;
      return { start, end: start + len };
    }),
  );
  const W = 900;
  for (const view of [
    { start: 0, end: D },
    { start: 1000, end: 1600 },
    { start: 3333.3, end: 3334.1 },
    { start: 7190, end: 7200 },
  ]) {
    const runs = markerRuns(ranges, view, W);
    const got = new Set();
    let prevEnd = -1;
    for (const [x, w] of runs) {
      assert.ok(w >= 1 && x > prevEnd, `runs are apart and in order at ${view.start}`);
      prevEnd = x + w;
      for (let c = x; c < x + w; c++) got.add(c);
    }
    assert.deepEqual([...got].sort((a, b) => a - b), [...naiveColumns(ranges, view, W)].sort((a, b) => a - b),
      `columns at ${view.start}..${view.end}`);
  }
  assert.deepEqual(markerRuns([[5, 5]], { start: 0, end: 10 }, 100), [[50, 1]], 'a scene change is one pixel');
  assert.deepEqual(markerRuns([[0, 100]], { start: 40, end: 50 }, 100), [[0, 100]], 'a marker wider than the view');
  assert.deepEqual(markerRuns([], { start: 0, end: 10 }, 100), []);
});

test('marker times, jumps and the marker under the pointer', () => {
  const byKind = {
    silence: kindRanges([{ start: 2, end: 4 }, { start: 8, end: 9 }]),
    black: kindRanges([{ start: 3, end: 3.5 }]),
    scene: kindRanges([{ start: 4, end: 4 }, { start: 6, end: 6 }]),
    freeze: kindRanges([{ start: 'bad' }, null, { start: 5, end: 4 }]),
  };
  assert.deepEqual(byKind.freeze, [], 'malformed intervals are left out');
  const times = markerTimes(byKind);
  assert.deepEqual(times, [2, 3, 3.5, 4, 6, 8, 9]);
  assert.deepEqual(markerTimes(byKind, ['scene']), [4, 6]);
  const jumps = [
    [0, 1, 2], [2, 1, 3], [2.0004, 1, 3], [3.7, 1, 4], [9, 1, null],
    [0, -1, null], [2, -1, null], [2.0004, -1, null], [3.7, -1, 3.5], [100, -1, 9],
  ];
  for (const [t, dir, want] of jumps) assert.equal(markerJump(times, t, dir), want, `from ${t} by ${dir}`);

  const at = (t, tol = 0.01) => markerAt(byKind, t, tol);
  assert.deepEqual(at(3.2), { kind: 'black', start: 3, end: 3.5 }, 'the shortest of overlapping markers');
  assert.deepEqual(at(2.5), { kind: 'silence', start: 2, end: 4 });
  assert.deepEqual(at(6.005), { kind: 'scene', start: 6, end: 6 }, 'an instant, within the tolerance');
  assert.equal(at(6.05), null);
  assert.equal(at(5), null);
});

test('the analysis address sends only the thresholds changed from the defaults, of the kinds asked, in the route\'s units', () => {
  assert.equal(analysisPath('a b', ['silence', 'black', 'freeze', 'scene']), '/api/analysis/a%20b?kinds=silence,black,freeze,scene');
  assert.equal(
    analysisPath('x', ['silence', 'black', 'scene'], { silenceDb: -40, silenceMin: 0.5, blackRatio: 90, blackPixel: 7, freezeDb: -50, sceneScore: '30' }),
    '/api/analysis/x?kinds=silence,black,scene&silenceDb=-40&blackRatio=0.9&blackPixel=0.07&sceneScore=30',
  );
  assert.equal(analysisPath('x', ['freeze'], { freezeDb: 'abc', freezeMin: '' }), '/api/analysis/x?kinds=freeze');
});
