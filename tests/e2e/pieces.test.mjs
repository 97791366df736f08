// The export dialog's everyday controls beyond the method: splitting clips into pieces (the
// dialog says, from the server's check, how far lossless pieces move to their keyframes) and
// the loudness a normalised export measured, shown when it is done.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, PATIENCE, screenshot, state, useEditor } from './lib.mjs';

const ed = useEditor();
let page;
let out;
let source; // 4 s, 25 fps, a keyframe each whole second, a 440 Hz tone

before(async () => {
  ({ page } = await ed.ready);
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-pieces-'));
  source = path.join(out, 'talk.mkv');
  const gen = spawnSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=25:duration=4',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4:sample_rate=48000',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'aac', source,
  ]);
  assert.equal(gen.status, 0, String(gen.stderr));
  await call(page, 'ui/sources', 'addPaths', [source]);
  const id = await state(page, `S => S.sources[0].id`);
  await call(page, 'ui/clip_commands', 'addWhole', id);
});

after(() => fs.rmSync(out, { recursive: true, force: true }));

const seconds = (file) => {
  const p = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return Number(p.stdout.trim());
};

// Waits until the element's text matches `want` (a string or a RegExp); on a time-out the
// error shows the text it had.
async function textBecomes(selector, want) {
  const exact = typeof want === 'string';
  try {
    await page.waitForFunction(
      ([sel, w, isText]) => {
        const t = document.querySelector(sel)?.textContent ?? '';
        return isText ? t === w : new RegExp(w).test(t);
      },
      [selector, exact ? want : want.source, exact],
      { timeout: PATIENCE },
    );
  } catch (e) {
    const now = await page.evaluate(() =>
      ['#exSplitHint', '#exWarn', '#exProblem'].map((s) => `${s}: ${document.querySelector(s)?.textContent}`).join('\n'));
    throw new Error(`${selector} never became ${want}:\n${now}`, { cause: e });
  }
}

async function openDialog(settings) {
  // A test that failed may have left it open.
  await page.evaluate(() => document.getElementById('dlgExport').open && document.getElementById('dlgExport').close());
  await page.evaluate((s) => Object.assign(window.trimora.S.settings, s), settings);
  await page.click('#btnExport');
  await page.waitForSelector('#dlgExport[open]');
}

async function exportAndWait() {
  await page.waitForFunction(() => !document.getElementById('exGo').disabled, null, { timeout: PATIENCE });
  const req = page.waitForRequest((r) => r.url().endsWith('/api/export'));
  await page.click('#exGo');
  const body = (await req).postDataJSON();
  await page.waitForFunction(() => window.trimora.S.exportJob?.state === 'done', null, { timeout: PATIENCE });
  return body;
}

async function closeDialog() {
  await page.click('#dlgExport [data-close]');
  await page.waitForFunction(() => !document.getElementById('dlgExport').open);
}

test('split every 1.5 s, lossless: the dialog tells how far the pieces move, the files agree', async () => {
  const output = path.join(out, 'piece.mkv');
  await openDialog({ mode: 'copy', join: true, output, splitBy: '' });
  assert.equal(await page.isVisible('#exSplitEveryRow'), false);
  await page.selectOption('#exSplitBy', 'every');
  assert.equal(await page.isVisible('#exSplitEveryRow'), true);
  assert.equal(await page.isVisible('#exSplitSizeRow'), false);
  await page.fill('#exSplitEvery', '0.025');
  await page.dispatchEvent('#exSplitEvery', 'change');
  // The video's keyframes sit 23 ms after each whole second (it starts after the audio's
  // priming): cuts at 1.5 and 3 s start at the keyframes at 1.023 and 2.023 s.
  await textBecomes('#exSplitHint', /^3 files; lossless pieces start at a keyframe: 2 of them start earlier than asked, by up to 0\.98 s\.$/);
  assert.match(await page.textContent('#exWarn'), /start earlier than asked \(file 2 0\.48 s, file 3 0\.98 s\)/);
  await screenshot(page, 'export-split');
  const body = await exportAndWait();
  assert.deepEqual(body.split, { every: 1.5 });
  const files = ['piece_01.mkv', 'piece_02.mkv', 'piece_03.mkv'].map((f) => path.join(out, f));
  assert.deepEqual(await state(page, 'S => S.exportJob.outputs'), files);
  const lengths = files.map(seconds);
  for (const [i, want] of [1, 1, 2].entries()) assert.ok(Math.abs(lengths[i] - want) < 0.1, `${files[i]}: ${lengths}`);
  await closeDialog();
});

test('split by size and at chapters: the controls follow the choice and the server judges', async () => {
  await openDialog({ mode: 'smart', join: true, output: path.join(out, 'sized.mkv'), splitBy: '' });
  await page.selectOption('#exSplitBy', 'size');
  assert.equal(await page.isVisible('#exSplitSizeRow'), true);
  assert.equal(await page.isVisible('#exSplitEveryRow'), false);
  await textBecomes('#exSplitHint', /^1 file, each cut where asked\.$/);
  // The source has no chapters: the server refuses, and the dialog shows its reason.
  await page.selectOption('#exSplitBy', 'chapters');
  await textBecomes('#exProblem', /has no chapters to split at/);
  assert.equal(await page.textContent('#exSplitHint'), '');
  await page.selectOption('#exSplitBy', '');
  await closeDialog();
});

// Integrated loudness of a file's first audio track as ffmpeg's ebur128 meter reads it (LUFS).
function ebur128(file) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-map', '0:a:0', '-af', 'ebur128', '-f', 'null', '-'], {
    encoding: 'utf8',
  });
  const summary = r.stderr.slice(r.stderr.lastIndexOf('Summary:'));
  return Number(/I:\s+(-?[0-9.]+) LUFS/.exec(summary)?.[1]);
}

test('a normalised export shows the loudness it measured in its result and its queue entry', async () => {
  const output = path.join(out, 'level.mkv');
  await openDialog({ mode: 'copy', join: true, output, splitBy: '', loudness: '' });
  await page.selectOption('#exLoudness', '-16');
  const body = await exportAndWait();
  assert.deepEqual(body.loudness, { target: -16, truePeak: -1 });
  await page.waitForSelector('#exResult .loudness');
  const line = await page.textContent('#exResult .loudness');
  const m = /^Loudness measured: (−?\d+\.\d) LUFS, true peak (−?\d+\.\d) dBTP, range (\d+\.\d) LU$/.exec(line);
  assert.ok(m, line);
  const shown = Number(m[1].replace('−', '-'));
  assert.ok(Math.abs(shown - ebur128(source)) <= 0.5, `${line} vs the source's ${ebur128(source)} LUFS`);
  assert.ok(Math.abs(ebur128(output) + 16) <= 0.5, `output at ${ebur128(output)} LUFS`);
  const id = await state(page, 'S => S.exportJob.id');
  assert.equal(await page.getAttribute(`#bgJobs [data-job="${id}"] span`, 'title'), line);
  await screenshot(page, 'export-loudness');
  await page.selectOption('#exLoudness', '');
  await closeDialog();
});
