// One walk through the editor page served by the program under test (trimora.exe under
// Wine in scripts/wine-e2e): add a video through the built-in file browser, mark, add a
// clip, export it losslessly and see the finished toast.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openEditor, screenshot } from '../e2e/lib.mjs';
import { seekTo } from '../e2e/editing.mjs';
import { ffprobe, programPath, run, startProgram } from './program.mjs';

let browser;
let app;
let dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-cross-walk-'));
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=4',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-g', '25', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', path.join(dir, 'walk ü.mp4')]);
  fs.mkdirSync(path.join(dir, 'out'));
  [browser, app] = await Promise.all([launchBrowser(), startProgram()]);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('add through the file browser, mark, add a clip, export losslessly, see the toast', async () => {
  const { page, errors } = await openEditor(browser, app);
  page.setDefaultTimeout(90000);

  // "Add videos" is the built-in browser where the system has no native dialogs; else the
  // browser has a button of its own.
  await page.click((await page.locator('#btnBrowse').isVisible()) ? '#btnBrowse' : '#btnAdd');
  await page.waitForSelector('#dlgFiles[open]');
  await page.fill('#fbPath', programPath(dir));
  await page.press('#fbPath', 'Enter');
  await page.locator('#fbList .row', { hasText: 'walk ü.mp4' }).click();
  await page.click('#fbOk');
  await page.waitForFunction(() => {
    const { S } = window.trimora;
    return S.sources.length === 1 && S.kf[S.sources[0].id]?.status === 'done' && document.getElementById('video').readyState >= 1;
  });
  assert.equal(await page.evaluate(() => window.trimora.S.sources[0].path), programPath(path.join(dir, 'walk ü.mp4')));

  await seekTo(page, 1);
  await page.click('[data-act="setIn"]');
  await seekTo(page, 3);
  await page.click('[data-act="setOut"]');
  await page.click('#btnAddClip');
  await page.waitForFunction(() => window.trimora.S.clips.length === 1);

  await page.click('#btnExport');
  await page.waitForSelector('#dlgExport[open]');
  await page.check('#dlgExport input[name="mode"][value="copy"]');
  const output = path.join(dir, 'out', 'walk.mp4');
  await page.fill('#exOutput', programPath(output));
  // The toast is for exports that end while the dialog is closed: close it as the request
  // leaves, before the program can have finished.
  await page.route('**/api/export', async (route) => {
    await page.evaluate(() => document.getElementById('dlgExport').close());
    await route.continue();
  });
  await page.click('#exGo');
  const toast = page.locator('#toasts .toast', { hasText: 'Export finished' });
  await toast.waitFor();
  assert.equal(await toast.innerText(), 'Export finished — 1 file(s) saved');
  await screenshot(page, 'cross-walk-done');

  const job = await page.evaluate(() => window.trimora.S.exportJob);
  assert.equal(job.state, 'done');
  assert.equal(job.outputs.length, 1);
  const written = path.join(dir, 'out', fs.readdirSync(path.join(dir, 'out'))[0]);
  assert.equal(programPath(written), job.outputs[0]);
  const p = ffprobe(written);
  assert.deepEqual([p.video.codec_name, p.audio.codec_name], ['h264', 'aac']);
  assert.ok(p.duration > 1.9 && p.duration < 3.1, String(p.duration));
  assert.deepEqual(errors, []);
});
