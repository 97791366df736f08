// Sources that moved: a project opened after its videos moved keeps them greyed with their
// clips; locating one relinks the others found in the same folder, as one undo step that leaves
// the project changed; opening a project over unsaved work asks first.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, fixtures, screenshot, state, useEditor } from './lib.mjs';

const ed = useEditor({ fakeDialog: true });

const clipsOf = (page) => state(page, 'S => S.clips.map((c) => [S.sources.find((s) => s.id === c.src)?.name, c.in, c.out])');
const waitFor = (page, expr) => page.waitForFunction(new Function(`return (${expr})(window.trimora.S)`));
const title = (page) => page.evaluate(() => document.title);

test('moved videos stay greyed with their clips and are relinked together', async () => {
  const { page, app, errors } = ed;
  const fx = fixtures();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-relink-'));
  const dir = path.join(work, 'shoot');
  fs.mkdirSync(dir);
  const [a, b, c] = [
    [fx.clip25, 'a.mp4'],
    [fx.square30, 'b.mp4'],
    [fx.third24, 'c.mkv'],
  ].map(([from, name]) => {
    fs.copyFileSync(from, path.join(dir, name));
    return path.join(dir, name);
  });
  await call(page, 'ui/sources', 'addPaths', [a, b, c]);
  for (const id of await state(page, 'S => S.sources.map((s) => s.id)')) await call(page, 'ui/clip_commands', 'addWhole', id);
  const proj = path.join(work, 'talk.trimora');
  app.answerDialog([proj]);
  await call(page, 'ui/project', 'saveProject');
  assert.equal(await title(page), 'talk.trimora — Trimora');
  const before = await clipsOf(page);

  // a and b move to another folder; c stays.
  const moved = path.join(work, 'elsewhere');
  fs.mkdirSync(moved);
  for (const p of [a, b]) fs.renameSync(p, path.join(moved, path.basename(p)));

  // Unsaved work: opening the project asks first; Cancel keeps the editor as it is.
  await call(page, 'ui/clip_commands', 'deleteClip', await state(page, 'S => S.clips[2].id'));
  assert.equal(await title(page), '● talk.trimora — Trimora');
  app.answerDialog([proj]);
  await page.keyboard.press('Control+o');
  await page.waitForSelector('#dlgConfirm[open]');
  assert.match(await page.textContent('#cfText'), /talk\.trimora has changes that are not saved/);
  await page.click('#cfNo');
  assert.equal((await clipsOf(page)).length, 2);

  app.answerDialog([proj]);
  await page.keyboard.press('Control+o');
  await page.click('#dlgConfirm[open] #cfYes');
  await waitFor(page, 'S => S.clips.length === 3');
  assert.deepEqual(await clipsOf(page), before, 'the clips of the moved videos stay');
  assert.deepEqual(
    await page.$$eval('.src', (els) => els.map((e) => [e.querySelector('.name').textContent, e.classList.contains('missing')])),
    [['a.mp4', true], ['b.mp4', true], ['c.mkv', false]],
  );
  assert.equal(await page.locator('.clip.missing').count(), 2);
  assert.equal(await state(page, 'S => S.sources.find((s) => s.id === S.cur)?.name'), 'c.mkv', 'a found video is shown');
  assert.match(await page.textContent('#toasts'), /2 videos of the project could not be found.*\na\.mp4\nb\.mp4/s);
  await screenshot(page, 'relink-missing');

  // Export waits for the files.
  await page.click('#btnExport');
  await page.waitForSelector('#exProblem:not(.hidden)');
  assert.match(await page.textContent('#exProblem'), /2 videos of these clips could not be found \(a\.mp4, b\.mp4\)/);
  assert.equal(await page.isDisabled('#exGo'), true);
  await page.click('#dlgExport [data-close]');

  // Locate a: b, found under its name in the same folder, is offered too.
  app.answerDialog([path.join(moved, 'a.mp4')]);
  await page.click('.src.missing:has-text("a.mp4") [data-role="locate"]');
  await page.waitForSelector('#dlgConfirm[open]');
  assert.equal(await page.textContent('#cfText'), 'Another missing video is in the same folder:\nb.mp4\nRelink it too?');
  await page.click('#cfYes');
  await waitFor(page, 'S => !S.sources.some((s) => s.missing)');
  assert.deepEqual(await state(page, 'S => S.sources.map((s) => s.path)'), [path.join(moved, 'a.mp4'), path.join(moved, 'b.mp4'), c]);
  assert.deepEqual(await clipsOf(page), before);
  assert.equal(await page.locator('.src.missing, .clip.missing').count(), 0);
  assert.equal(await title(page), '● talk.trimora — Trimora', 'relinked paths are a change to save');

  // One undo step takes the relink back, redo brings it again.
  await page.keyboard.press('Control+z');
  await waitFor(page, 'S => S.sources.filter((s) => s.missing).length === 2');
  assert.deepEqual(await clipsOf(page), before);
  await page.keyboard.press('Control+y');
  await waitFor(page, 'S => !S.sources.some((s) => s.missing)');

  // Saved again, the project names the new places.
  app.answerDialog([proj]);
  await call(page, 'ui/project', 'saveProject');
  const doc = JSON.parse(fs.readFileSync(proj, 'utf8'));
  assert.deepEqual(doc.sources.map((s) => s.path), [path.join(moved, 'a.mp4'), path.join(moved, 'b.mp4'), c]);
  assert.equal(await title(page), 'talk.trimora — Trimora');
  // The stand-ins have no media to serve: their thumbnails are never asked for.
  assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
  fs.rmSync(work, { recursive: true, force: true });
});
