import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BORING_DEFAULTS, keepsText, keptParts, planFromParts, planParts, removeRange, skipTarget, stretchAt, toggleStretch,
  wholePlan,
} from '../../web/js/rules/boring.js';

const iv = (...pairs) => pairs.map(([start, end]) => ({ start, end, score: 1 }));
const bare = { kinds: ['silence'], combine: 'any', before: 0, after: 0, minKeep: 0, minRemove: 0 };
const flat = (parts) => parts.map((p) => [+p.in.toFixed(6), +p.out.toFixed(6)]);

test('kept parts: overlaps, margins past the ends, minimum lengths and empty results', () => {
  const cases = [
    ['nothing found keeps the whole source', {}, {}, 10, [[0, 10]]],
    ['silence over everything keeps nothing', { silence: iv([0, 10]) }, {}, 10, []],
    ['silence past both ends is clipped, nothing kept', { silence: iv([-1, 4], [3, 12]) }, {}, 10, []],
    ['overlapping and touching intervals join', { silence: iv([2, 4], [3, 5], [5, 6]) }, {}, 10, [[0, 2], [6, 10]]],
    ['kinds join with any', { silence: iv([2, 4]), black: iv([3, 6]) }, { kinds: ['silence', 'black'] }, 10, [[0, 2], [6, 10]]],
    ['kinds must overlap with all', { silence: iv([2, 4], [7, 8]), black: iv([3, 6]) },
      { kinds: ['silence', 'black'], combine: 'all' }, 10, [[0, 3], [4, 10]]],
    ['all with one kind empty removes nothing', { silence: iv([2, 4]) }, { kinds: ['silence', 'freeze'], combine: 'all' }, 10, [[0, 10]]],
    ['kinds not chosen, or scene changes, never remove', { black: iv([2, 4]), scene: iv([5, 5]) },
      { kinds: ['silence', 'scene'] }, 10, [[0, 10]]],
    ['margins widen each kept part', { silence: iv([2, 5]) }, { before: 0.2, after: 0.3 }, 10, [[0, 2.3], [4.8, 10]]],
    ['margins stop at the ends of the source', { silence: iv([0, 2], [8, 10]) }, { before: 0.5, after: 0.5 }, 10, [[1.5, 8.5]]],
    ['a stretch narrower than both margins is kept', { silence: iv([2, 5], [5.3, 8]) }, { before: 0.2, after: 0.2 }, 10,
      [[0, 2.2], [4.8, 5.5], [7.8, 10]]],
    ['margins that meet join the parts', { silence: iv([4, 4.3]) }, { before: 0.2, after: 0.2 }, 10, [[0, 10]]],
    ['a short kept part goes', { silence: iv([2, 5], [5.1, 9]) }, { minKeep: 0.5 }, 10, [[0, 2], [9, 10]]],
    ['the minimum applies after the margins', { silence: iv([2, 5], [5.1, 9]) }, { minKeep: 0.5, before: 0.2, after: 0.2 }, 10,
      [[0, 2.2], [4.8, 5.3], [8.8, 10]]],
    ['a short removed stretch stays', { silence: iv([4, 4.4], [6, 8]) }, { minRemove: 0.5 }, 10, [[0, 6], [8, 10]]],
    ['a short stretch at either end stays', { silence: iv([0, 0.3], [9.8, 10]) }, { minRemove: 0.5 }, 10, [[0, 10]]],
    ['a dropped short part leaves one long removed stretch',
      { silence: iv([2, 4.8], [5, 8]) }, { minKeep: 0.5, minRemove: 0.5 }, 10, [[0, 2], [8, 10]]],
    ['a part that is too short everywhere leaves nothing', { silence: iv([0, 4.9], [5.1, 10]) }, { minKeep: 1 }, 10, []],
    ['malformed intervals are left out', { silence: [{ start: 'x', end: 3 }, { start: 6, end: 5 }, null].filter(Boolean) }, {}, 10,
      [[0, 10]]],
  ];
  for (const [name, intervals, o, D, want] of cases) {
    assert.deepEqual(flat(keptParts(intervals, { ...bare, ...o }, D)), want, name);
  }
});

test('kept parts snap to the frame grid; parts that snap shut vanish', () => {
  const snap = (t) => Math.round(t * 25) / 25;
  const parts = keptParts({ silence: iv([1.03, 3.005], [3.01, 5]) }, { ...bare }, 6, snap);
  assert.deepEqual(flat(parts), [[0, 1.04], [5, 6]]);
  assert.deepEqual(keptParts({}, BORING_DEFAULTS, 0), [], 'an empty source');
});

test('cut plan: from parts and back, toggles keep their cut points, removed ranges split stretches', () => {
  const parts = [{ in: 1, out: 3 }, { in: 5, out: 10 }];
  const plan = planFromParts(parts, 10);
  assert.deepEqual(plan, { points: [0, 1, 3, 5, 10], keep: [false, true, false, true] });
  assert.deepEqual(planParts(plan), parts);
  // Keeping the stretch between two parts joins them; taking it back splits them again.
  const joined = toggleStretch(plan, stretchAt(plan, 4));
  assert.deepEqual(planParts(joined), [{ in: 1, out: 10 }]);
  assert.deepEqual(planParts(toggleStretch(joined, 2)), parts);
  assert.deepEqual(toggleStretch(plan, 9), plan, 'no such stretch');
  assert.equal(stretchAt(plan, 10), 3, 'the end belongs to the last stretch');
  assert.equal(stretchAt(plan, 0), 0);

  assert.deepEqual(planFromParts([], 10), { points: [0, 10], keep: [false] });
  assert.deepEqual(planFromParts([{ in: 0, out: 10 }], 10), { points: [0, 10], keep: [true] });

  // Marking what to remove, starting from the whole source.
  let p = removeRange(wholePlan(10), 2, 4);
  assert.deepEqual(p, { points: [0, 2, 4, 10], keep: [true, false, true] });
  p = removeRange(p, 3, 6); // overlaps the first: joined removal, one new point
  assert.deepEqual(planParts(p), [{ in: 0, out: 2 }, { in: 6, out: 10 }]);
  assert.deepEqual(p.points, [0, 2, 3, 4, 6, 10]);
  p = removeRange(p, 8.0002, 12); // a hair from no point: cut; past the end: clipped
  assert.deepEqual(planParts(p), [{ in: 0, out: 2 }, { in: 6, out: 8.0002 }]);
  assert.deepEqual(planParts(removeRange(p, 0, 10)), []);
  assert.equal(removeRange(p, 5, 5), p, 'an empty range changes nothing');
  assert.deepEqual(removeRange(wholePlan(10), 2.0001, 4).points, [0, 2.0001, 4, 10]);
  assert.deepEqual(removeRange({ points: [0, 2, 10], keep: [true, true] }, 1.9998, 4).points, [0, 2, 4, 10],
    'a point within a hair of an existing one is that one');
});

test('preview skips removed stretches and stops after the last part', () => {
  const parts = [{ in: 1, out: 3 }, { in: 5, out: 8 }];
  const cases = [
    [0, 0, 1], [1, 0, null], [2.99, 0, null], [3, 0, 5], [4, 0, 5], [7, 0, null], [8, 0, 10], [9.5, 0, 10],
    [2.95, 0.1, 5], [0.85, 0.1, 1], [0.95, 0.1, null], [7.95, 0.1, 10], [7.85, 0.1, null],
  ];
  for (const [t, lead, want] of cases) assert.equal(skipTarget(parts, t, 10, lead), want, `t=${t} lead=${lead}`);
  assert.equal(skipTarget([{ in: 0, out: 10 }], 9.99, 10, 0.1), null, 'a part that runs to the end plays to the end');
  assert.equal(skipTarget([], 3, 10), 10, 'nothing kept: nothing plays');
});

test('the live count', () => {
  const cases = [
    [[{ in: 0, out: 4323 }], 7120, 'keeps 1 part, 1:12:03 of 1:58:40'],
    [[{ in: 0, out: 30 }, { in: 40, out: 70.4 }], 125, 'keeps 2 parts, 1:00 of 2:05'],
    [[], 3600, 'keeps 0 parts, 0:00:00 of 1:00:00'],
  ];
  for (const [parts, D, want] of cases) assert.equal(keepsText(parts, D), want);
});
