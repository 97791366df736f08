import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clampSizes, readLayout } from '../../web/js/rules/layout.js';

test('dragged sizes stay where the editor remains usable', () => {
  // A 1024×640 laptop: the clips can grow only as far as leaves the viewer its rows and a picture.
  assert.deepEqual(clampSizes({ side: 50, clips: 900, tl: 1000 }, 1024, 640), { side: 200, clips: 194, tl: 320 });
  assert.deepEqual(clampSizes({ side: 2000, clips: 10, tl: 10 }, 1920, 1080), { side: 560, clips: 96, tl: 56 });
  assert.deepEqual(clampSizes({}, 1366, 768), { side: null, clips: null, tl: null }, 'nothing dragged: the stylesheet decides');
  assert.deepEqual(clampSizes({ side: 300.4, clips: 'x' }, 1366, 768), { side: 300, clips: null, tl: null });
});

test('a stored layout is read defensively', () => {
  assert.deepEqual(readLayout('{"side":320,"clips":"big","tl":90,"sideCollapsed":true,"clipsCollapsed":1}'), {
    side: 320, clips: null, tl: 90, sideCollapsed: true, clipsCollapsed: false,
  });
  for (const bad of [null, '', 'not json', '[1,2]', '42']) assert.deepEqual(readLayout(bad), { side: null, clips: null, tl: null, sideCollapsed: false, clipsCollapsed: false });
});
