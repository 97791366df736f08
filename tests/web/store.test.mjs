import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULTS, PALETTE, fpsOf } from '../../web/js/rules/settings.js';
import {
  S, resetState, activeRange, frameAt, frameBefore, frameFloor, frameNo, thumbURL, fmtT, assignColor, newId, marksOf,
} from '../../web/js/store.js';

const src = (id, extra = {}) => ({ id, name: id + '.mp4', duration: 60, video: { fps: 25 }, audio: [], ...extra });

beforeEach(resetState);

test('the settings start as a copy of the defaults', () => {
  assert.deepEqual(S.settings, { ...DEFAULTS });
  S.settings.mode = 'gif';
  assert.equal(DEFAULTS.mode, 'copy');
  resetState();
  assert.equal(S.settings.mode, 'copy');
});

test('fpsOf falls back to 30 without a usable rate', () => {
  assert.equal(fpsOf(undefined), 30);
  assert.equal(fpsOf(src('a', { video: null })), 30);
  assert.equal(fpsOf(src('a', { video: { fps: 0 } })), 30);
  assert.equal(fpsOf(src('a')), 25);
});

test('frameFloor keeps a time that lies on a frame and snaps others down', () => {
  const s = src('a');
  for (const [t, want] of [
    [0, 0],
    [0.04, 0.04],
    [0.0399, 0],
    [33.5, 33.48],
    [9.96, 9.96],
    [60, 60], // the end stays the end
    [59.99, 59.96],
  ]) {
    assert.ok(Math.abs(frameFloor(t, s) - want) < 1e-9, `${t}`);
  }
  const ntsc = src('b', { video: { fps: 30000 / 1001 } });
  assert.ok(Math.abs(frameFloor(30 / (30000 / 1001), ntsc) - 1.001) < 1e-9);
});

test('once the server has read the frame times, frames are the real ones', () => {
  const s = src('a');
  S.sources.push(s);
  assert.equal(frameNo(4, s), 100);
  // An MKV whose first frame lies at 23 ms: 4 s shows frame 99, which started at 3.983 s.
  S.kf.a = { status: 'done', times: [0.023], frames: { start: 0.023, tick: 0.001, runs: [[1500, 0.04]] } };
  assert.equal(frameNo(4, s), 99);
  assert.ok(Math.abs(frameFloor(4, s) - 3.983) < 1e-9);
  assert.ok(Math.abs(frameAt(100, s) - 4.023) < 1e-9);
  assert.ok(Math.abs(frameBefore(4.023, s) - 3.983) < 1e-9);
  assert.ok(Math.abs(frameBefore(60, s) - 59.983) < 1e-9); // Out at the end keeps the last frame
});

test('activeRange edits the selected clip of the current source, else its scratch marks', () => {
  assert.deepEqual(activeRange(), { in: null, out: null, clip: null });
  S.sources = [src('a'), src('b')];
  S.cur = 'a';
  marksOf('a').in = 3;
  assert.deepEqual(activeRange(), { in: 3, out: null, clip: null });
  S.clips = [{ id: 'c1', src: 'b', in: 1, out: 2 }];
  S.sel = 'c1';
  assert.equal(activeRange().clip, null); // selected clip of another source is not being edited
  S.cur = 'b';
  assert.deepEqual(activeRange(), { in: 1, out: 2, clip: S.clips[0] });
});

test('thumbURL writes the time with three decimals and never below 0', () => {
  assert.equal(thumbURL('abc', 12.5, 108), '/api/thumb?id=abc&t=12.500&h=108');
  assert.equal(thumbURL('abc', -3, 72), '/api/thumb?id=abc&t=0.000&h=72');
  assert.equal(thumbURL('abc', 1 / 3, 720), '/api/thumb?id=abc&t=0.333&h=720');
});

test('fmtT uses the hour form for every time of a source of an hour or more', () => {
  assert.equal(fmtT(5, src('a')), '00:05.000');
  assert.equal(fmtT(5, src('a', { duration: 3600 })), '0:00:05.000');
  assert.equal(fmtT(5), '00:05.000');
});

test('assignColor hands out unused colours first, then cycles by position', () => {
  for (let i = 0; i < 8; i++) {
    const s = src('s' + i);
    s.color = assignColor(s);
    S.sources.push(s);
  }
  assert.deepEqual(S.sources.map((s) => s.color), [...PALETTE]);
  // A removed source frees its colour for the next one.
  S.sources.splice(2, 1);
  const n = src('n');
  assert.equal(assignColor(n), PALETTE[2]);
  n.color = PALETTE[2];
  S.sources.push(n);
  // All eight in use: the ninth takes the colour at (sources before it) mod 8.
  const ninth = src('x');
  assert.equal(assignColor(ninth), PALETTE[8 % 8]);
  S.sources.push(ninth, src('y'));
  assert.equal(assignColor(S.sources[9]), PALETTE[9 % 8]);
});

test('newId gives distinct clip ids', () => {
  const ids = new Set(Array.from({ length: 1000 }, newId));
  assert.equal(ids.size, 1000);
  for (const id of ids) assert.match(id, /^c[0-9a-z]+$/);
});
