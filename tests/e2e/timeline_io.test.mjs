// Handing the cut to an editor: Project ▸ Export timeline… saves through the built-in Save
// dialog, Project ▸ Import timeline… reads the file back as the same clips.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, fixtures, launchBrowser, openEditor, startTrimora, state } from './lib.mjs';

let browser;
let app;
let work;

before(async () => {
  browser = await launchBrowser();
  app = await startTrimora();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-tlio-'));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  app?.cleanup();
  fs.rmSync(work, { recursive: true, force: true });
});

const menu = async (page, item) => {
  await page.click('#btnProject');
  await page.click(`#projectMenu [data-menu="${item}"]`);
};
const waitToast = (page, text) => page.waitForSelector(`#toasts .toast:has-text("${text}")`, { timeout: 20000 });
const clipsOf = (page) =>
  state(page, 'S => S.clips.map((c) => [S.sources.find((s) => s.id === c.src)?.name, c.in, c.out, c.name ?? null])');
const row = (page, name) => page.locator('#fbList .row', { hasText: name }).first();

test('export a timeline from the menu into the built-in Save dialog, then import it back', async () => {
  const fx = fixtures();
  const dir = path.join(work, 'films é');
  fs.mkdirSync(dir);
  const a = path.join(dir, 'first take.mp4');
  const b = path.join(dir, 'second.mp4');
  fs.copyFileSync(fx.clip25, a);
  fs.copyFileSync(fx.square30, b);

  const { page, errors } = await openEditor(browser, app);
  await call(page, 'ui/sources', 'addPaths', [a, b]);
  const [ida, idb] = await state(page, 'S => S.sources.map((s) => s.id)');
  await call(page, 'ui/viewer', 'loadSource', ida);
  await call(page, 'ui/clip_commands', 'setIn', 0.4);
  await call(page, 'ui/clip_commands', 'setOut', 1.2);
  await call(page, 'ui/clip_commands', 'addClipOrDone');
  await call(page, 'ui/clip_commands', 'addWhole', idb);
  const before = await clipsOf(page);
  assert.equal(before.length, 2);

  // The format dialog: the FCPXML version is offered only for FCPXML.
  await menu(page, 'exportTimeline');
  await page.waitForSelector('#dlgTimeline[open]');
  assert.equal(await page.inputValue('#tlFormat'), 'fcpxml');
  assert.equal(await page.inputValue('#tlVersion'), '1.10');
  await page.selectOption('#tlFormat', 'edl');
  assert.equal(await page.isVisible('#tlVersion'), false);
  await page.selectOption('#tlFormat', 'fcpxml');
  await page.selectOption('#tlVersion', '1.9');
  await page.click('#tlOk');

  // No native dialogs here: the built-in browser saves, beside the first clip's video.
  await page.waitForSelector('#dlgFiles[open]');
  assert.equal(await page.textContent('#fbTitle'), 'Export timeline');
  await page.waitForFunction((d) => document.getElementById('fbPath').value === d, dir);
  assert.equal(await page.inputValue('#fbName'), 'first take_timeline.fcpxml');
  await page.fill('#fbName', 'for the editor');
  await page.click('#fbOk');
  await waitToast(page, 'Saved the timeline as for the editor.fcpxml');
  const saved = path.join(dir, 'for the editor.fcpxml');
  const text = fs.readFileSync(saved, 'utf8');
  assert.match(text, /<fcpxml version="1\.9">/);
  assert.match(text, /src="file:\/\/\/.*films%20%C3%A9\/first%20take\.mp4"/);
  assert.equal(await state(page, 'S => S.settings.fcpxmlVersion'), '1.9');

  // Import into an empty clip list: the same clips come back.
  await page.evaluate(() => window.trimora.S.clips.splice(0));
  await menu(page, 'importTimeline');
  await page.waitForSelector('#dlgFiles[open]');
  assert.equal(await page.textContent('#fbTitle'), 'Import timeline');
  await row(page, 'for the editor.fcpxml').click();
  await page.click('#fbOk');
  await waitToast(page, 'Imported 2 clips');
  const after = await clipsOf(page);
  assert.equal(after.length, 2);
  for (let i = 0; i < 2; i++) {
    assert.equal(after[i][0], before[i][0]);
    assert.ok(Math.abs(after[i][1] - before[i][1]) < 1e-6, `${after[i][1]} vs ${before[i][1]}`);
    assert.ok(Math.abs(after[i][2] - before[i][2]) < 1e-6, `${after[i][2]} vs ${before[i][2]}`);
  }

  // A timeline naming a video that is not open imports the rest and names what it left out.
  const edl = path.join(dir, 'other.edl');
  fs.writeFileSync(
    edl,
    'TITLE: x\nFCM: NON-DROP FRAME\n\n001  FIRSTTAK AA/V  C        00:00:00:05 00:00:00:10 00:00:00:00 00:00:00:05\n' +
      '* FROM CLIP NAME: first take.mp4\n\n002  ELSEWHER V     C        00:00:00:00 00:00:01:00 00:00:00:05 00:00:01:05\n' +
      '* FROM CLIP NAME: elsewhere.mov\n',
  );
  await menu(page, 'importTimeline');
  await page.waitForSelector('#dlgFiles[open]');
  await row(page, 'other.edl').click();
  await page.click('#fbOk');
  await waitToast(page, 'Imported 1 clip; 1 clip left out');
  await waitToast(page, 'event 002 (elsewhere.mov): elsewhere.mov is not open');
  const last = (await clipsOf(page)).at(-1);
  assert.deepEqual([last[0], last[1], last[2]], ['first take.mp4', 0.2, 0.4]);
  assert.deepEqual(errors, []);
});
