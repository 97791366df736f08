// Something happens at once: a file being added has its row, name and a moving bar before the
// server has finished reading it; the source takes the row's place when it has.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { call, fixtures, state, useEditor } from './lib.mjs';

const ed = useEditor();

test('an added file shows its row while it is read', async () => {
  const { page, errors } = ed;
  const fx = fixtures();
  // The probe is held back, as on a busy machine with a large file.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/probe', async (route) => {
    await held;
    await route.continue();
  });
  const adding = call(page, 'ui/sources', 'addPaths', [fx.clip25, fx.tone]);
  await page.waitForSelector('#sourceList .src.adding');
  assert.deepEqual(
    await page.$$eval('#sourceList .src.adding', (els) => els.map((e) => [e.querySelector('.name').textContent, e.querySelector('.meta').textContent, !!e.querySelector('.bar')])),
    [['clip25.mp4', 'Reading the file…', true], ['tone.m4a', 'Reading the file…', true]],
  );
  assert.equal(await page.isVisible('#sourceEmpty'), false, 'the list is not "empty" while files are read');
  assert.equal(await state(page, 'S => S.sources.length'), 0);

  release();
  await adding;
  await page.unroute('**/api/probe');
  assert.equal(await page.locator('#sourceList .src.adding').count(), 0);
  assert.deepEqual(await page.$$eval('#sourceList .src .name', (els) => els.map((e) => e.textContent)), ['clip25.mp4', 'tone.m4a']);
  // A file that cannot be read leaves no row behind.
  await call(page, 'ui/sources', 'addPaths', ['/nonexistent/gone.mp4']);
  assert.equal(await page.locator('#sourceList .src.adding').count(), 0);
  assert.deepEqual(errors.filter((e) => !/status of (400|404)/.test(e)), []);
});
