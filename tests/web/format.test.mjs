import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fmtTime, fmtLen, fmtETA, fmtBytes, fmtFps, parseTime } from '../../web/js/rules/format.js';

const table = (fn, rows) => {
  for (const [args, want] of rows) {
    assert.equal(fn(...[].concat(args)), want, `${fn.name}(${JSON.stringify(args)})`);
  }
};

test('fmtTime', () => {
  table(fmtTime, [
    [0, '00:00.000'],
    [83.5, '01:23.500'],
    [3723.5, '1:02:03.500'],
    [[5, true], '0:00:05.000'],
    [-2, '00:00.000'],
    [59.9996, '01:00.000'], // rounding to whole milliseconds carries into the minutes
    [null, '–'],
    [NaN, '–'],
    [Infinity, '–'],
  ]);
});

test('fmtLen', () => {
  table(fmtLen, [
    [4.25, '4.25 s'],
    [12.34, '12.3 s'],
    [65, '1:05.0'],
    [83.46, '1:23.5'],
    [3725.04, '1:02:05.0'],
    [119.97, '2:00.0'], // tenths carry into the minutes, never "1:60.0"
    [3600, '1:00:00.0'],
    [undefined, '–'],
  ]);
});

test('fmtETA', () => {
  table(fmtETA, [
    [0.3, '1 s'],
    [42.4, '42 s'],
    [125, '2 min 05 s'],
    [119.6, '2 min 00 s'],
    [3599.7, '60 min 00 s'],
    [7260, '2 h 1 min'],
    [-1, ''],
    [NaN, ''],
  ]);
});

test('fmtBytes', () => {
  table(fmtBytes, [
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [52428800, '50 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2048 * 1024 ** 4, '2048 TB'], // TB is the last unit
  ]);
});

test('fmtFps', () => {
  table(fmtFps, [
    [29.97002997, '29.97 fps'],
    [25, '25 fps'],
    [23.976023976, '23.976 fps'],
    [59.94005994, '59.94 fps'],
  ]);
});

test('parseTime reads typed times and rejects everything else', () => {
  table(parseTime, [
    ['1:02:03.5', 3723.5],
    ['02:03', 123],
    ['83.5', 83.5],
    ['1,5', 1.5],
    ['  7  ', 7],
    ['0:0:0', 0],
    ['', null],
    ['   ', null],
    ['1:2:3:4', null],
    ['-5', null],
    ['1:', null],
    ['abc', null],
    ['1.', null],
    ['.5', null],
    ['1:2,5,5', null], // only the first comma becomes a point
  ]);
});
