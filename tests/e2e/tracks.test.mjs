// The track table and the quarter turn of a source: choices made by clicking show at once,
// survive a reload and reach the export request, whose output has them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, openEditor, PATIENCE, screenshot, state, useEditor } from './lib.mjs';

const ed = useEditor();
let page;
let out;
let multi; // video, English (440 Hz, default) and German (880 Hz) audio, an English text subtitle track

before(async () => {
  ({ page } = await ed.ready);
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-tracks-'));
  multi = path.join(out, 'multi.mkv');
  const srt = path.join(out, 'in.srt');
  fs.writeFileSync(srt, '1\n00:00:00,200 --> 00:00:01,000\nHELLO\n');
  const gen = spawnSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=25:duration=2',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-f', 'lavfi', '-i', 'sine=frequency=880:duration=2', '-i', srt,
    '-map', '0', '-map', '1', '-map', '2', '-map', '3',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-c:a', 'aac', '-c:s', 'srt',
    '-metadata:s:a:0', 'language=eng', '-metadata:s:a:0', 'title=English',
    '-metadata:s:a:1', 'language=deu', '-metadata:s:a:1', 'title=Deutsch', '-metadata:s:s:0', 'language=eng',
    '-disposition:a:0', 'default', '-disposition:a:1', '0', multi,
  ]);
  assert.equal(gen.status, 0, String(gen.stderr));
});

after(() => fs.rmSync(out, { recursive: true, force: true }));

// The table's rows as "index kind label keep default", read from the page.
const rows = (id) =>
  page.$$eval(`.src[data-id="${id}"] .track-table tr`, (trs) =>
    trs.map((tr) => {
      const keep = tr.querySelector('[data-role="track-keep"]').checked ? 'keep' : 'drop';
      const def = tr.querySelector('[data-role="track-default"]').getAttribute('aria-pressed') === 'true' ? ' default' : '';
      return `${tr.dataset.index} ${tr.querySelector('.label').textContent} ${keep}${def}`;
    }),
  );
const click = (id, index, role) => page.click(`.src[data-id="${id}"] tr[data-index="${index}"] [data-role="${role}"]`);

test('track choices and a quarter turn survive a reload and reach the request', async () => {
  await call(page, 'ui/sources', 'addPaths', [multi]);
  const id = await state(page, `S => S.sources[0].id`);
  await page.click(`.src[data-id="${id}"] [data-role="tracks"]`);
  // As an export without a choice: every audio track (the setting's default) and the text subtitles.
  assert.deepEqual(await rows(id), [
    '1 English · eng · aac · 1 ch keep default',
    '2 Deutsch · deu · aac · 1 ch keep',
    '3 eng · subrip keep',
  ]);

  // German moved first and made the default; the subtitles dropped.
  await click(id, 2, 'track-up');
  await click(id, 2, 'track-default');
  await click(id, 3, 'track-keep');
  const chosen = [
    '2 Deutsch · deu · aac · 1 ch keep default',
    '1 English · eng · aac · 1 ch keep',
    '3 eng · subrip drop',
  ];
  assert.deepEqual(await rows(id), chosen);
  await call(page, 'ui/clip_commands', 'addWhole', id);
  // A quarter turn shows at once in the viewer and the source's thumbnail.
  await page.click(`.src[data-id="${id}"] [data-role="turn"]`);
  assert.match(await page.$eval('#video', (v) => v.style.transform), /^rotate\(90deg\) scale\(/);
  assert.match(await page.$eval(`.src[data-id="${id}"] img.thumb`, (i) => i.style.transform), /^rotate\(90deg\)/);
  await screenshot(page, 'tracks-table');

  // Saved with the session (by path), and read back by a fresh page.
  await page.waitForFunction(async () => {
    const r = await fetch('/api/session', { headers: (await import('/js/api.js')).keyHeaders() });
    const doc = await r.json();
    return Object.values(doc.tracks ?? {}).some((t) => t.picks?.[0]?.index === 2) && Object.values(doc.rotate ?? {})[0] === 90;
  });
  const second = await openEditor(ed.browser, ed.app);
  page = second.page;
  const again = await state(page, `S => S.sources[0]?.id`);
  assert.equal(again, id);
  await page.click(`.src[data-id="${id}"] [data-role="tracks"]`);
  assert.deepEqual(await rows(id), chosen);
  assert.equal(await state(page, `S => S.rotate[${JSON.stringify(id)}]`), 90);

  // The request carries the choice; the output has the tracks as chosen.
  const file = path.join(out, 'chosen.mkv');
  await page.evaluate((o) => Object.assign(window.trimora.S.settings, { mode: 'copy', join: true, output: o }), file);
  await page.click('#btnExport');
  await page.waitForSelector('#dlgExport[open]');
  await page.waitForFunction(() => !document.getElementById('exGo').disabled, null, { timeout: PATIENCE });
  const req = page.waitForRequest((r) => r.url().endsWith('/api/export'));
  await page.click('#exGo');
  const body = (await req).postDataJSON();
  assert.equal(body.clips[0].rotate, 90);
  assert.deepEqual(body.tracks, {
    [id]: [
      { index: 2, keep: true, default: true },
      { index: 1, keep: true, default: false },
      { index: 3, keep: false, default: false },
    ],
  });
  await page.waitForFunction(() => window.trimora.S.exportJob?.state === 'done', null, { timeout: PATIENCE });
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type:stream_tags=language,ROTATE:stream_disposition=default', '-of', 'json', file], { encoding: 'utf8' });
  const all = JSON.parse(probe.stdout).streams;
  assert.equal(all.find((s) => s.codec_type === 'video').tags?.ROTATE, '90');
  const streams = all.filter((s) => s.codec_type !== 'video');
  assert.deepEqual(
    streams.map((s) => `${s.codec_type} ${s.tags?.language} ${s.disposition.default}`),
    ['audio deu 1', 'audio eng 0'],
  );
  await second.context.close();
});

test('Remux on a source keeps its chosen tracks', async () => {
  const again = await openEditor(ed.browser, ed.app);
  page = again.page;
  const id = await state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(multi)}).id`);
  const asked = page.waitForRequest('**/api/remux');
  await page.click(`#sourceList .src[data-id="${id}"] [data-role="remux"]`);
  const output = path.join(out, 'multi.mp4');
  assert.deepEqual((await asked).postDataJSON(), {
    src: id,
    output,
    overwrite: false,
    allAudio: true,
    tracks: {
      [id]: [
        { index: 2, keep: true, default: true },
        { index: 1, keep: true, default: false },
        { index: 3, keep: false, default: false },
      ],
    },
  });
  const job = await page.waitForFunction(
    () => Object.values(window.trimora.S.jobs).find((j) => j.title === 'multi.mp4' && j.state !== 'running' && j.state !== 'queued'),
    null,
    { timeout: PATIENCE },
  ).then((h) => h.jsonValue());
  assert.equal(job.state, 'done', job.error);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type:stream_tags=language:stream_disposition=default', '-of', 'json', output], { encoding: 'utf8' });
  assert.deepEqual(
    JSON.parse(probe.stdout).streams.map((s) => `${s.codec_type} ${s.tags?.language ?? '-'} ${s.disposition.default}`),
    ['video und 1', 'audio deu 1', 'audio eng 0'],
  );
  await again.context.close();
});
