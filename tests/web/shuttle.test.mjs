import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RATES, SHUTTLE_MAX, fmtRate, nextForwardRate, nextReverseRate, reverseStep } from '../../web/js/rules/shuttle.js';

test('L: from a pause normal speed, then doubling up to 8×', () => {
  const presses = [];
  let playing = false;
  let rate = 0.5; // chosen in the menu before
  for (let i = 0; i < 6; i++) {
    rate = nextForwardRate(playing, rate);
    playing = true;
    presses.push(rate);
  }
  assert.deepEqual(presses, [1, 2, 4, 8, 8, 8]);
  assert.equal(nextForwardRate(true, 0.25), 0.5, 'a slow choice doubles from where it is');
  assert.equal(nextForwardRate(true, 3), 6);
  assert.equal(nextForwardRate(true, 6), SHUTTLE_MAX);
});

test('J: backwards at normal speed, then doubling up to 8×; the playhead moves back at that pace and stops at 0', () => {
  const seen = [];
  let r = 0;
  for (let i = 0; i < 5; i++) seen.push((r = nextReverseRate(r)));
  assert.deepEqual(seen, [1, 2, 4, 8, 8]);
  assert.equal(reverseStep(10, 1, 40), 9.96);
  assert.equal(reverseStep(10, 4, 500), 8);
  assert.equal(reverseStep(0.1, 8, 40), null, 'past the start');
  assert.equal(reverseStep(0.32, 8, 40), null, 'exactly at the start');
  assert.equal(fmtRate(-2), '-2×');
});

test('the speed menu spans 0.25× to 4× and reads as users write it', () => {
  assert.equal(RATES[0], 0.25);
  assert.equal(RATES.at(-1), 4);
  assert.ok(RATES.includes(1));
  assert.deepEqual([0.25, 1, 1.5, 8].map(fmtRate), ['0.25×', '1×', '1.5×', '8×']);
});
