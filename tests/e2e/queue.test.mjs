// The export queue in the page: exports started while one runs wait their turn, each is listed
// in the top bar with its state, the list comes back after a reload, and any of them can be
// cancelled or removed from it; the quick actions that queue exports (Remux, Apply to other files).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, fixtures, PATIENCE, state, useEditor } from './lib.mjs';

// An ffmpeg that hangs on any output named "hold…" (until it is cancelled) and is the real one
// otherwise: the first export stays running however fast the machine is.
const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-queue-tools-'));
const fakeFFmpeg = path.join(tools, 'ffmpeg');
fs.writeFileSync(fakeFFmpeg, '#!/bin/sh\ncase "$*" in *hold*) exec sleep 300;; esac\nexec ffmpeg "$@"\n', { mode: 0o755 });

const ed = useEditor({ args: ['--ffmpeg', fakeFFmpeg] });
let page, out, src;

before(async () => {
  ({ page } = await ed.ready);
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-queue-'));
  await call(page, 'ui/sources', 'addPaths', [fixtures().clip25]);
  src = await state(page, 'S => S.sources[0].id');
  await page.waitForFunction(() => Object.values(window.trimora.S.kf).every((k) => k.status === 'done'), null, { timeout: PATIENCE });
});

after(() => {
  fs.rmSync(out, { recursive: true, force: true });
  fs.rmSync(tools, { recursive: true, force: true });
});

// The exports listed in the top bar, in order: [job id, state].
const listed = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('#bgJobs .bg-job')]
      .filter((el) => window.trimora.S.jobs[el.dataset.job]?.kind === 'export')
      .map((el) => [el.dataset.job, el.dataset.state]),
  );
const pill = (id) => page.locator(`#bgJobs .bg-job[data-job="${id}"]`);

// Starts a lossless export of one clip to `name` from the dialog; the new job's id.
async function exportTo(name, label) {
  await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
  const before = await state(page, 'S => S.exportJob?.id ?? null');
  await page.evaluate(
    async ([src, output]) => {
      const { S, newId } = await import('/js/store.js');
      const { commit } = await import('/js/ui/sources.js');
      Object.assign(S.settings, { mode: 'copy', join: true, output });
      commit(() => {
        S.clips = [{ id: newId(), src, in: 0, out: 1 }];
      });
    },
    [src, path.join(out, name)],
  );
  await page.click('#btnExport');
  await page.waitForSelector('#dlgExport[open]');
  await page.waitForFunction(() => !document.getElementById('exGo').disabled);
  assert.equal(await page.textContent('#exGoLabel'), label);
  await page.click('#exGo');
  await page.waitForFunction((b) => {
    const j = window.trimora.S.exportJob;
    return j && j.id !== b && j.id !== 'local';
  }, before);
  return state(page, 'S => S.exportJob.id');
}

test('three exports queue in order; the middle one is cancelled and removed from the list; the list survives a reload', async () => {
  const first = await exportTo('hold.mp4', 'Export');
  await page.waitForFunction((id) => window.trimora.S.jobs[id]?.state === 'running', first);
  const middle = await exportTo('two.mp4', 'Add to queue');
  const last = await exportTo('three.mp4', 'Add to queue');
  assert.equal(await state(page, 'S => S.exportJob.state'), 'queued', 'the dialog follows the export just added');
  await page.waitForFunction(() => document.getElementById('exPText').textContent === 'Waiting for the exports before it…');
  await page.evaluate(() => document.getElementById('dlgExport').close());
  assert.equal(await page.textContent('#jobPill'), 'Export waiting…');
  const want = [[first, 'running'], [middle, 'queued'], [last, 'queued']];
  await page.waitForFunction((n) => document.querySelectorAll('#bgJobs .bg-job').length >= n, want.length);
  assert.deepEqual(await listed(), want);

  // A new page rebuilds the list from the server's jobs.
  await page.reload();
  await page.waitForFunction(() => window.trimora?.S?.restored === true);
  await page.waitForFunction((n) => document.querySelectorAll('#bgJobs .bg-job').length >= n, want.length);
  assert.deepEqual(await listed(), want);

  const asked = page.waitForRequest('**/api/job/cancel');
  await pill(middle).locator('.bg-job-cancel').click();
  assert.deepEqual((await asked).postDataJSON(), { id: middle });
  await page.waitForSelector(`#bgJobs .bg-job[data-job="${middle}"][data-state="canceled"]`);
  assert.equal(await pill(last).getAttribute('data-state'), 'queued', 'the one behind still waits');

  // Ending the first lets the last run to its end.
  await pill(first).locator('.bg-job-cancel').click();
  await page.waitForSelector(`#bgJobs .bg-job[data-job="${last}"][data-state="done"]`, { timeout: PATIENCE });
  assert.deepEqual(await listed(), [[first, 'canceled'], [middle, 'canceled'], [last, 'done']]);
  assert.deepEqual(fs.readdirSync(out).sort(), ['three.mp4'], 'the cancelled exports wrote nothing');

  const removed = page.waitForRequest('**/api/job/remove');
  await pill(middle).locator('.bg-job-cancel').click();
  assert.deepEqual((await removed).postDataJSON(), { id: middle });
  await pill(middle).waitFor({ state: 'detached' });
  assert.deepEqual(await listed(), [[first, 'canceled'], [last, 'done']]);
});

test('Remux on a source copies it whole into the other container, through the queue', async () => {
  const copy = path.join(out, 'whole.mp4');
  fs.copyFileSync(fixtures().clip25, copy);
  await call(page, 'ui/sources', 'addPaths', [copy]);
  const id = await state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(copy)}).id`);
  const asked = page.waitForRequest('**/api/remux');
  await page.click(`#sourceList .src[data-id="${id}"] [data-role="remux"]`);
  assert.deepEqual((await asked).postDataJSON(), { src: id, output: path.join(out, 'whole.mkv'), overwrite: false, allAudio: true });
  const job = await page.waitForFunction(
    () => Object.values(window.trimora.S.jobs).find((j) => j.kind === 'export' && j.title === 'whole.mkv' && j.state !== 'running' && j.state !== 'queued'),
    null,
    { timeout: PATIENCE },
  ).then((h) => h.jsonValue());
  assert.equal(job.state, 'done', job.error);
  assert.deepEqual(job.outputs, [path.join(out, 'whole.mkv')]);
  assert.ok(fs.statSync(path.join(out, 'whole.mkv')).size > 0);
});

test('Apply to other files: refused by name when a file is too short, else one export per unused source', async () => {
  const longer = path.join(out, 'b.mp4');
  const short = path.join(out, 's.mp4');
  fs.copyFileSync(fixtures().clip25, longer); // 4 s
  fs.copyFileSync(fixtures().square30, short); // 2 s
  await call(page, 'ui/sources', 'addPaths', [longer, short]);
  const setClips = (clips) =>
    page.evaluate(
      async ([src, clips]) => {
        const { S, newId } = await import('/js/store.js');
        const { commit } = await import('/js/ui/sources.js');
        Object.assign(S.settings, { mode: 'copy', join: true });
        commit(() => {
          S.clips = clips.map(([a, b]) => ({ id: newId(), src, in: a, out: b }));
        });
      },
      [src, clips],
    );
  let posted = 0;
  const count = (r) => r.url().endsWith('/api/export') && posted++;
  page.on('request', count);
  await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
  await setClips([[0, 1], [2.5, 3]]);
  await page.click('#btnExport');
  await page.click('#exApplyOthers');
  await page.waitForSelector('.toast.error:has-text("s.mp4 is too short for clip 2")');
  assert.equal(posted, 0, 'nothing runs');

  await setClips([[0, 1], [1, 2]]);
  await page.click('#exApplyOthers');
  await page.waitForSelector('#dlgConfirm[open]');
  assert.equal(await page.textContent('#cfText'), 'Export the same clips from:\nwhole.mp4\nb.mp4\ns.mp4');
  await page.click('#cfYes');
  const names = ['whole_edit.mp4', 'b_edit.mp4', 's_edit.mp4'];
  await page.waitForFunction(
    (names) => names.every((n) => Object.values(window.trimora.S.jobs).some((j) => j.title === n && j.state === 'done')),
    names,
    { timeout: PATIENCE },
  );
  page.off('request', count);
  assert.equal(posted, 3);
  for (const n of names) assert.ok(fs.statSync(path.join(out, n)).size > 0, n);
});
