// The export dialog with the real program and ffmpeg: each method end to end, the request it
// sends, progress, overwrite confirmation, cancel, refusals and the dialog's view rules.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, fixtures, madeFixture, openEditor, PATIENCE, screenshot, startTrimora, state, useEditor } from './lib.mjs';

const ed = useEditor();
let browser, page, errors;
let fx;
let out; // output folder
let long; // a 40 s source: long enough to watch progress and to cancel
const ids = {};

function ffprobe(file) {
  const r = spawnSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name,width,height', '-of', 'json', file],
    { encoding: 'utf8' },
  );
  assert.equal(r.status, 0, r.stderr);
  const j = JSON.parse(r.stdout);
  return { duration: Number(j.format.duration), streams: j.streams.map((s) => `${s.codec_type}:${s.codec_name}`), video: j.streams.find((s) => s.codec_type === 'video') };
}

before(async () => {
  ({ browser, page, errors } = await ed.ready);
  fx = fixtures();
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-export-'));
  long = madeFixture(out, 'long.mp4', [
    '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=40',
    '-f', 'lavfi', '-i', 'sine=frequency=220:duration=40',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30', '-c:a', 'aac', '-shortest',
  ]);
  // Alike but for the H.264 profile (ultrafast would make both Constrained Baseline).
  const profiled = {};
  for (const profile of ['high', 'main']) {
    profiled[profile] = madeFixture(out, profile + '.mp4', [
      '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=1', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1',
      '-c:v', 'libx264', '-preset', 'veryfast', '-profile:v', profile, '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '1',
      '-ar', '48000', '-shortest',
    ]);
  }
  await call(page, 'ui/sources', 'addPaths', [fx.clip25, fx.square30, long, profiled.high, profiled.main]);
  for (const [k, p] of Object.entries({ clip25: fx.clip25, square30: fx.square30, long, ...profiled })) {
    ids[k] = await state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(p)}).id`);
  }
  // Keyframe indexes, so that the lossless warnings are settled.
  await page.waitForFunction(() => Object.values(window.trimora.S.kf).every((k) => k.status === 'done'), null, { timeout: PATIENCE });
});

after(async () => {
  fs.rmSync(out, { recursive: true, force: true });
});

// Replaces the clip list (one undo step) and the settings named.
async function project(clips, settings = {}) {
  await page.evaluate(
    async ([clips, settings]) => {
      const { S, newId } = await import('/js/store.js');
      const { commit } = await import('/js/ui/sources.js');
      Object.assign(S.settings, settings);
      commit(() => {
        S.clips = clips.map(([src, a, b]) => ({ id: newId(), src, in: a, out: b }));
      });
    },
    [clips.map(([k, a, b]) => [ids[k], a, b]), settings],
  );
}

async function openDialog() {
  // A failed test may have left a dialog open; the next one starts clean.
  await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
  await page.click('#btnExport');
  await page.waitForSelector('#dlgExport[open]');
}
// Resolves once the dialog's close event has run (closing forgets a finished export then).
async function closeDialog() {
  const closed = page.evaluate(
    () => new Promise((r) => document.getElementById('dlgExport').addEventListener('close', () => setTimeout(r), { once: true })),
  );
  await page.click('#dlgExport .dlg-foot [data-close]');
  await closed;
}
const text = (sel) => page.textContent(sel);
const visible = (id) => page.locator('#' + id).isVisible();

// Presses Export and answers with the request sent and the job's final record.
async function runExport() {
  // Export is enabled once the server's verdict on the settings shown has come back.
  await page.waitForFunction(() => !document.getElementById('exGo').disabled).catch(async (e) => {
    const shown = await page.evaluate(() => [exProblem.textContent, exWarn.textContent, JSON.stringify(window.trimora.S.exportJob)]);
    throw new Error(`Export stayed disabled: ${shown.join(' | ')}`, { cause: e });
  });
  const req = page.waitForRequest((r) => r.url().endsWith('/api/export'));
  await page.click('#exGo');
  const body = (await req).postDataJSON();
  await page.waitForFunction(() => {
    const j = window.trimora.S.exportJob;
    return j && j.state !== 'running';
  }, null, { timeout: PATIENCE });
  return { body, job: await state(page, 'S => S.exportJob') };
}

test('lossless, joined: the request follows the settings and the file is the clips joined', async () => {
  await project([['clip25', 0, 1], ['clip25', 2, 3]], { mode: 'copy', join: true, output: path.join(out, 'joined.mp4') });
  await openDialog();
  assert.equal(await text('#exSummary'), '2 clips · 2.00 s total → one video file');
  const { body, job } = await runExport();
  assert.deepEqual(body.clips, [{ src: ids.clip25, in: 0, out: 1 }, { src: ids.clip25, in: 2, out: 3 }]);
  assert.deepEqual(
    [body.mode, body.join, body.output, body.overwrite, body.noAudio, body.allAudio, body.captions],
    ['copy', true, path.join(out, 'joined.mp4'), false, false, true, {}],
  );
  assert.equal(body.chapters, true);
  for (const k of ['vcodec', 'quality', 'speed', 'height', 'fps', 'acodec', 'abitrate', 'dither', 'loop', 'captionSize', 'captionStyle']) {
    assert.ok(k in body, 'every field is sent: ' + k);
  }
  assert.equal(job.state, 'done', job.error);
  assert.deepEqual(job.outputs, [path.join(out, 'joined.mp4')]);
  const info = ffprobe(path.join(out, 'joined.mp4'));
  // MP4 keeps the chapter titles (one per clip, on by default) in a text track of its own.
  assert.deepEqual(info.streams.filter((s) => !s.startsWith('data:')), ['video:h264', 'audio:aac']);
  // Stream copies end on packet boundaries: a little more than the marked 2 s.
  assert.ok(info.duration > 1.9 && info.duration < 2.7, String(info.duration));

  assert.ok(await visible('exResult'));
  assert.equal(await visible('exProgress'), false);
  assert.match(await text('#exResult b'), /^Export finished in \d+ s — 1 file saved$/);
  assert.equal(await text('#exResult .paths'), path.join(out, 'joined.mp4'));
  await screenshot(page, 'export-done');

  // Show in folder asks the server to reveal the first output; a failure is shown as a toast.
  const reveal = page.waitForResponse((r) => r.url().endsWith('/api/reveal'));
  await page.click('#exResult button');
  const res = await reveal;
  assert.deepEqual(res.request().postDataJSON(), { path: path.join(out, 'joined.mp4') });
  if (!res.ok()) await page.waitForSelector(`.toast.error:has-text(${JSON.stringify((await res.json()).error)})`);

  await closeDialog();
  assert.equal(await state(page, 'S => S.exportJob'), null, 'a seen result is forgotten');
});

test('lossless, separate files: numbered names; exporting again asks before replacing', async () => {
  await project([['clip25', 0.5, 1.5], ['square30', 0, 1]], { mode: 'copy', join: false, output: path.join(out, 'part.mp4') });
  await openDialog();
  assert.equal(await text('#exOutHint'), 'Files are named part_01.mp4 … part_02.mp4');
  let { job } = await runExport();
  const names = [path.join(out, 'part_01.mp4'), path.join(out, 'part_02.mp4')];
  assert.deepEqual(job.outputs, names);
  assert.match(await text('#exResult b'), /— 2 files saved$/);
  assert.deepEqual(ffprobe(names[1]).video && [ffprobe(names[1]).video.width, ffprobe(names[1]).video.height], [240, 240]);
  // The first clip starts 0.5 s after a keyframe: the copy begins at that keyframe.
  assert.ok(ffprobe(names[0]).duration >= 1.4, 'the pre-roll is kept');

  // Declining the confirmation sends nothing more.
  let sent = 0;
  const count = (r) => r.url().endsWith('/api/export') && sent++;
  page.on('request', count);
  await page.click('#exGo');
  await page.waitForSelector('#dlgConfirm[open]');
  assert.equal(await text('#cfText'), '2 files already exist:\npart_01.mp4\npart_02.mp4\n\nReplace them?');
  assert.equal(await text('#cfYes'), 'Replace');
  await page.click('#cfNo');
  await page.waitForTimeout(300);
  assert.equal(sent, 1);
  assert.equal(await state(page, 'S => S.exportJob.id !== "local"'), true, 'declining shows no error');

  // Accepting repeats the request with overwrite.
  const first = job.id;
  const again = page.waitForRequest((r) => r.url().endsWith('/api/export') && r.postDataJSON().overwrite === true);
  await page.click('#exGo');
  await page.waitForSelector('#dlgConfirm[open]');
  await page.click('#cfYes');
  await again;
  await page.waitForFunction((old) => {
    const j = window.trimora.S.exportJob;
    return j?.state === 'done' && j.id !== old;
  }, first);
  page.off('request', count);
  job = await state(page, 'S => S.exportJob');
  assert.deepEqual(job.outputs, names);
  await closeDialog();
});

test('re-encode with captions burnt in', async () => {
  await page.evaluate(
    async ([id, srt]) => {
      const { api } = await import('/js/api.js');
      const { S } = await import('/js/store.js');
      const { commit } = await import('/js/ui/sources.js');
      const file = await api('/api/captions', { path: srt });
      commit(() => (S.captions[id] = file));
    },
    [ids.clip25, fx.srt],
  );
  await project([['clip25', 0, 2], ['square30', 0, 1]], {
    mode: 'encode', join: true, output: path.join(out, 'enc.mkv'), vcodec: 'libx264', acodec: 'aac', height: 360, fps: '25', burnCaptions: true,
  });
  await openDialog();
  await page.waitForFunction(() => window.trimora.S.info.codecsReady, null, { timeout: PATIENCE });
  await page.waitForFunction(() => document.getElementById('exVCodec').value === 'libx264');
  assert.equal(await text('#exSummary'), '2 clips · 3.00 s total → one video file with captions');
  assert.equal(await text('#exCapHint'), 'From subs.srt · 1 clip comes from a video without captions');
  assert.equal(await text('#exEncHint'), 'Output: 640×360, 25 fps · clips with a different shape get black bars');
  assert.ok(await page.isChecked('#exCaptions'));
  await screenshot(page, 'export-encode');
  const { body, job } = await runExport();
  assert.deepEqual(body.captions, { [ids.clip25]: fx.srt });
  assert.deepEqual([body.mode, body.vcodec, body.acodec, body.noAudio, body.height, body.fps], ['encode', 'libx264', 'aac', false, 360, '25']);
  assert.equal(job.state, 'done', job.error);
  const info = ffprobe(path.join(out, 'enc.mkv'));
  assert.deepEqual(info.streams, ['video:h264', 'audio:aac']);
  assert.deepEqual([info.video.width, info.video.height], [640, 360]);
  assert.ok(Math.abs(info.duration - 3) < 0.3, String(info.duration));
  await closeDialog();
});

test('re-encode without audio: "No audio" sends noAudio and disables the bitrate', async () => {
  await project([['clip25', 0, 1]], { mode: 'encode', join: true, output: path.join(out, 'mute.mp4'), acodec: 'aac' });
  await openDialog();
  await page.waitForFunction(() => window.trimora.S.info.codecsReady, null, { timeout: PATIENCE });
  await page.selectOption('#exACodec', 'none');
  assert.ok(await page.locator('#exABitrate').isDisabled());
  // A container that cannot carry H.264: the first allowed encoder with its default quality.
  await page.selectOption('#exContainer', 'webm');
  const [vcodec, quality, max] = await page.evaluate(() => [exVCodec.value, Number(exQuality.value), Number(exQuality.max)]);
  const codec = await state(page, `S => S.info.codecs.find((c) => c.name === ${JSON.stringify(vcodec)})`);
  assert.ok(['vp9', 'av1'].includes(codec.family), vcodec);
  assert.deepEqual([quality, max], [codec.defQ, codec.maxQ]);
  assert.equal(await page.inputValue('#exOutput'), path.join(out, 'mute.webm'));
  await page.selectOption('#exContainer', 'mp4');
  await page.selectOption('#exVCodec', 'libx264');
  const { body, job } = await runExport();
  assert.deepEqual([body.acodec, body.noAudio, body.output], ['none', true, path.join(out, 'mute.mp4')]);
  assert.equal(job.state, 'done', job.error);
  assert.deepEqual(ffprobe(path.join(out, 'mute.mp4')).streams, ['video:h264']);
  await closeDialog();
});

test('animated GIF', async () => {
  await project([['clip25', 0, 1], ['square30', 0, 1]], { mode: 'gif', join: true, output: path.join(out, 'anim.gif'), gifHeight: 240, gifFps: '10' });
  await openDialog();
  assert.equal(await text('#exGifHint'), 'Output: 428×240, 10 fps, no sound · clips with a different shape get black bars');
  const { body, job } = await runExport();
  assert.deepEqual([body.mode, body.height, body.fps, body.dither, body.loop], ['gif', 240, '10', 'sierra2_4a', true]);
  assert.equal(job.state, 'done', job.error);
  const info = ffprobe(path.join(out, 'anim.gif'));
  assert.deepEqual(info.streams, ['video:gif']);
  assert.equal(info.video.height, 240);
  await closeDialog();
});

test('smart, joined: the method card, the re-encoded seconds, and Chromium plays across every seam', async () => {
  // B-frames and a keyframe every 2 s, so the cuts need re-encoded edges and copied GOPs.
  const bsrc = madeFixture(out, 'bframes.mp4', [
    '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=10',
    '-f', 'lavfi', '-i', 'sine=frequency=330:duration=10',
    '-c:v', 'libx264', '-preset', 'veryfast', '-bf', '3', '-g', '50', '-keyint_min', '50', '-sc_threshold', '0',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
  ]);
  await call(page, 'ui/sources', 'addPaths', [bsrc]);
  ids.bsrc = await state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(bsrc)}).id`);
  await page.waitForFunction((id) => window.trimora.S.kf[id]?.status === 'done', ids.bsrc, { timeout: PATIENCE });

  const output = path.join(out, 'smart.mp4');
  await project([['bsrc', 1.12, 4.36], ['bsrc', 5.2, 8.84]], { mode: 'copy', join: true, output });
  await openDialog();
  const cards = await page.$$eval('#dlgExport .card b', (b) => b.map((x) => x.textContent));
  assert.deepEqual(cards.slice(0, 3), ['Lossless', 'Smart', 'Re-encode']);
  await page.check('input[name=mode][value=smart]');
  // Clip 1: 1.12 → 2 and 4 → 4.36; clip 2: 5.2 → 6 and 8 → 8.84.
  assert.match(await text('#exWarn'), /^At most 2\.9 s of 6\.88 s will be re-encoded/);
  const { body, job } = await runExport();
  assert.equal(body.mode, 'smart');
  assert.equal(job.state, 'done', job.error);
  assert.ok(Math.abs(ffprobe(output).duration - 6.88) < 0.05, String(ffprobe(output).duration));

  const played = await page.evaluate(async (file) => {
    const key = sessionStorage.getItem('trimora.key');
    const r = await fetch('/api/probe', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Trimora-Key': key },
      body: JSON.stringify({ path: file }),
    });
    const { id } = await r.json();
    const v = document.createElement('video');
    v.muted = true;
    v.src = `/api/media/${id}?k=${key}`;
    document.body.append(v);
    const seen = [];
    await new Promise((resolve) => {
      v.addEventListener('timeupdate', () => seen.push(v.currentTime));
      v.addEventListener('ended', resolve);
      v.addEventListener('error', resolve);
      v.playbackRate = 2;
      v.play();
    });
    const res = { error: v.error?.message ?? null, width: v.videoWidth, end: v.currentTime, seen };
    v.remove();
    return res;
  }, output);
  assert.equal(played.error, null);
  assert.ok(played.width > 0);
  // The seams: 0.88 and 2.88 s (clip 1), 3.24 (the join), 4.04 and 6.04 s (clip 2).
  for (const seam of [0.88, 2.88, 3.24, 4.04, 6.04]) {
    assert.ok(played.seen.some((t) => t > seam + 0.05), `played past ${seam}: ${played.seen.slice(-3)}`);
  }
  assert.ok(played.end > 6.8, String(played.end));
  await closeDialog();
});

test('progress in the dialog and the pill, then cancel', async () => {
  await project([['long', 0, 40]], { mode: 'encode', join: true, output: path.join(out, 'cancel.mkv'), vcodec: 'libx265', speed: 'slow', height: 0, fps: '', acodec: 'aac' });
  // A laptop screen: the bar stays in sight below the options, without scrolling.
  const size = page.viewportSize();
  await page.setViewportSize({ width: 1366, height: 700 });
  await openDialog();
  await page.waitForFunction(() => window.trimora.S.info.codecsReady, null, { timeout: PATIENCE });
  // Every text the bar shows, from the first.
  await page.evaluate(() => {
    window.__ptexts = [];
    new MutationObserver(() => window.__ptexts.push(document.getElementById('exPText').textContent)).observe(
      document.getElementById('exPText'),
      { childList: true, characterData: true, subtree: true },
    );
  });
  await page.click('#exGo');
  await page.waitForFunction(() => /^Encoding… \d+%/.test(document.getElementById('exPText').textContent), null, { timeout: PATIENCE });
  assert.ok(await visible('exProgress'));
  const bar = await page.evaluate(() => {
    const r = document.getElementById('exProgress').getBoundingClientRect();
    const d = document.getElementById('dlgExport').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, dTop: d.top, dBottom: d.bottom, vh: window.innerHeight };
  });
  assert.ok(bar.top >= bar.dTop && bar.bottom <= bar.dBottom && bar.bottom <= bar.vh, JSON.stringify(bar));
  assert.ok(await visible('exCancel'));
  assert.equal(await text('#exGoLabel'), 'Add to queue', 'another export may be queued meanwhile');
  assert.equal(await page.locator('#exOutput').isDisabled(), false);
  assert.ok(await visible('jobPill'));
  assert.match(await text('#jobPill'), /^Exporting… \d+%$/);
  await page.waitForFunction(() => window.trimora.S.exportJob.progress > 0.02, null, { timeout: PATIENCE });
  await page.waitForFunction(() => document.getElementById('exPEta').textContent !== '', null, { timeout: PATIENCE });
  assert.match(await text('#exPEta'), /^about .+ left$/);
  const texts = await page.evaluate(() => window.__ptexts);
  assert.ok(!texts.some((t) => / 0%/.test(t)), `no stuck 0 %: ${texts.slice(0, 5)}`);
  assert.ok(texts.every((t) => !/e[+-]\d|\dx\b/.test(t)), `speeds read as 1.7×: ${texts.slice(-3)}`);
  assert.ok(texts.some((t) => /· \d+(\.\d+)?×$/.test(t)), `a speed is shown: ${texts.slice(-3)}`);
  await screenshot(page, 'export-progress');
  const cancel = page.waitForRequest((r) => r.url().endsWith('/api/job/cancel'));
  await page.click('#exCancel');
  assert.deepEqual((await cancel).postDataJSON(), { id: await state(page, 'S => S.exportJob.id') });
  await page.waitForFunction(() => window.trimora.S.exportJob.state === 'canceled', null, { timeout: PATIENCE });
  assert.equal(await text('#exResult .notice.warn'), 'Export canceled.');
  assert.equal(await visible('jobPill'), false);
  assert.equal(await page.locator('#exOutput').isDisabled(), false);
  assert.deepEqual(fs.readdirSync(out).filter((n) => n.startsWith('cancel')), [], 'no file is left behind');
  await closeDialog();
  await page.setViewportSize(size);
});

test('an export that ends while the dialog is closed is announced', async () => {
  await project([['long', 0, 20]], { mode: 'encode', join: true, output: path.join(out, 'closed.mp4'), vcodec: 'libx264', speed: 'fast' });
  await openDialog();
  await page.click('#exGo');
  await page.waitForFunction(() => window.trimora.S.exportJob?.state === 'running');
  await closeDialog();
  assert.equal(await state(page, 'S => S.exportJob?.state'), 'running', 'a running export stays followed');
  await page.waitForSelector('.toast.ok:has-text("Export finished — 1 file(s) saved")', { timeout: PATIENCE });
  // The pill is gone; opening the dialog shows the result until it is closed again.
  assert.equal(await visible('jobPill'), false);
  await openDialog();
  assert.match(await text('#exResult b'), /— 1 file saved$/);
  await closeDialog();
  assert.equal(await state(page, 'S => S.exportJob'), null);
});

test('output naming: a folder means "into this folder"; after an export the next name is a new one', async () => {
  const dir = path.join(out, 'into');
  fs.mkdirSync(dir);
  await project([['clip25', 0, 1]], { mode: 'copy', join: true, output: '' });
  await openDialog();
  // Typed, then Export at once: the field's own change and the press both see a folder.
  await page.fill('#exOutput', dir);
  let { body, job } = await runExport();
  assert.equal(body.output, path.join(dir, 'clip25_edit.mp4'));
  assert.equal(job.state, 'done', job.error);
  assert.equal(await page.inputValue('#exOutput'), path.join(dir, 'clip25_edit.mp4'));
  assert.equal(fs.existsSync(dir + '.mp4'), false, 'nothing saved beside the folder');
  await closeDialog();

  // The next opening proposes a name not taken yet, skipping one that exists.
  fs.writeFileSync(path.join(dir, 'clip25_edit2.mp4'), '');
  await openDialog();
  await page.waitForFunction(() => document.getElementById('exOutput').value.endsWith('clip25_edit3.mp4'));
  assert.equal(await state(page, 'S => S.settings.output'), path.join(dir, 'clip25_edit3.mp4'));
  await closeDialog();
  // Only once: without another export the proposal stays.
  await openDialog();
  assert.equal(await page.inputValue('#exOutput'), path.join(dir, 'clip25_edit3.mp4'));
  await closeDialog();
});

test('the server’s verdict before Export, and its message when it refuses at Export', async () => {
  await project([['clip25', 0, 1]], { mode: 'copy', join: true, output: '' });
  await openDialog();
  const problem = async (want) => {
    await page.waitForFunction((t) => document.getElementById('exProblem').textContent === t, want);
    assert.equal(await page.isDisabled('#exGo'), true, want);
  };
  await page.fill('#exOutput', '   ');
  await problem('Choose where to save the export.');
  await page.fill('#exOutput', path.join(out, 'nope', 'deeper', 'x.mp4'));
  await problem('The output folder does not exist: ' + path.join(out, 'nope', 'deeper') + '.');
  assert.deepEqual([await visible('exMakeFolder'), await visible('exSwitch')], [true, false]);
  // The folder made from the refusal (its parent too); the verdict is asked again at once.
  await page.click('#exMakeFolder');
  await page.waitForFunction(() => !document.getElementById('exGo').disabled);
  assert.ok(fs.statSync(path.join(out, 'nope', 'deeper')).isDirectory());
  assert.deepEqual([await visible('exProblem'), await visible('exFixRow')], [false, false]);

  // A folder that goes between the verdict and the press: the export's own refusal is shown.
  const gone = path.join(out, 'gone');
  fs.mkdirSync(gone);
  await page.fill('#exOutput', path.join(gone, 'x.mp4'));
  await page.waitForFunction(() => !document.getElementById('exGo').disabled);
  assert.equal(await visible('exProblem'), false);
  fs.rmdirSync(gone);
  await page.click('#exGo');
  await page.waitForSelector('#exResult .notice.error');
  assert.equal(await text('#exResult .notice.error'), 'Export failed:\nthe output folder does not exist: ' + gone);
  await closeDialog();
  assert.equal(await state(page, 'S => S.exportJob'), null);
});

test('a bare output name is saved beside the source, not in the program\'s folder', async () => {
  await project([['high', 0, 1]], { mode: 'copy', join: true, output: '' });
  await openDialog();
  await page.fill('#exOutput', 'relative.mp4');
  const { body, job } = await runExport();
  assert.equal(body.output, 'relative.mp4');
  assert.equal(job.state, 'done', job.error);
  assert.deepEqual(job.outputs, [path.join(out, 'relative.mp4')]);
  assert.ok(fs.existsSync(path.join(out, 'relative.mp4')));
  await closeDialog();
});

test('lossless MKV: a clip whose last frames need one after Out says where it really ends', async () => {
  // A fixed B-pyramid (P every fourth frame): frames 33-35 need frame 36.
  const src = madeFixture(out, 'pyramid.mp4', [
    '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=4',
    '-c:v', 'libx264', '-preset', 'veryfast', '-bf', '3', '-g', '50', '-x264-params', 'b-adapt=0:scenecut=0:b-pyramid=normal',
    '-pix_fmt', 'yuv420p',
  ]);
  await call(page, 'ui/sources', 'addPaths', [src]);
  ids.pyramid = await state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(src)}).id`);
  await page.waitForFunction((id) => window.trimora.S.kf[id]?.status === 'done', ids.pyramid, { timeout: PATIENCE });

  await project([['pyramid', 0, 1.44]], { mode: 'copy', join: true, output: path.join(out, 'early.mkv') });
  await openDialog();
  await page.waitForFunction(() => /cannot end exactly at Out/.test(document.getElementById('exWarn').textContent));
  assert.match(
    await text('#exWarn'),
    /Clip 1: a lossless MKV cannot end exactly at Out here \(B-frames before it need a later frame\); it ends at 0:01\.32, 3 frames early\. MP4\/MOV or Smart cut end exactly\./,
  );
  assert.equal(await page.isDisabled('#exGo'), false, 'a notice, not a refusal');
  // An MP4 hides the later frame: no notice.
  await page.fill('#exOutput', path.join(out, 'exact.mp4'));
  await page.waitForFunction(() => !/cannot end exactly/.test(document.getElementById('exWarn').textContent));
  await closeDialog();
});

test('two H.264 sources that differ only in profile: the server’s refusal shows before Export', async () => {
  await project([['high', 0, 1], ['main', 0, 1]], { mode: 'copy', join: true, output: path.join(out, 'profiles.mp4') });
  const asked = page.waitForResponse((r) => r.url().endsWith('/api/export/check'));
  await openDialog();
  assert.equal((await (await asked).json()).ok, false);
  await page.waitForFunction(() => document.getElementById('exProblem').textContent !== '');
  assert.equal(
    await text('#exProblem'),
    'Lossless join needs all sources to have the same format, but they differ:\n' +
      '• high.mp4: video h264 High 320x240 yuv420p, audio aac 48000Hz 1ch\n' +
      '• main.mp4: video h264 Main 320x240 yuv420p, audio aac 48000Hz 1ch\n' +
      'Use Re-encode, or export each clip separately.',
  );
  assert.equal(await page.isDisabled('#exGo'), true);

  // Smart joins compare the same way; separate files need no common format.
  await page.check('#dlgExport input[name="mode"][value="smart"]');
  await page.waitForFunction(() => /^Smart join needs all sources/.test(document.getElementById('exProblem').textContent));
  assert.equal(await page.isDisabled('#exGo'), true);
  assert.doesNotMatch(await text('#exWarn'), /re-encoded/, 'no re-encoding estimate for a refused export');
  await page.check('#dlgExport input[name="join"][value="0"]');
  await page.waitForFunction(() => !document.getElementById('exGo').disabled);
  assert.equal(await visible('exProblem'), false);
  assert.equal(await visible('exFixRow'), false, 'nothing to switch from');

  // The refusal offers Re-encode, which the server said would run; Export follows its verdict.
  await page.check('#dlgExport input[name="join"][value="1"]');
  await page.check('#dlgExport input[name="mode"][value="copy"]');
  await page.waitForSelector('#exFixRow:not(.hidden)');
  assert.equal(await page.isDisabled('#exGo'), true);
  await page.click('#exSwitch');
  await page.waitForFunction(() => !document.getElementById('exGo').disabled);
  assert.equal(await page.isChecked('#dlgExport input[name="mode"][value="encode"]'), true);
  assert.deepEqual([await visible('exProblem'), await visible('exFixRow')], [false, false]);
  await page.check('#dlgExport input[name="mode"][value="copy"]');
  await closeDialog();
});

test('choosing the output path: the built-in browser, or the native dialog when there is one', async () => {
  // Without native dialogs, Browse… opens the built-in browser in save mode at the path.
  await project([['clip25', 0, 1]], { mode: 'copy', join: true, output: path.join(out, 'picked.mp4') });
  await openDialog();
  await page.click('#exBrowse');
  await page.waitForSelector('#dlgFiles[open]');
  assert.equal(await text('#fbTitle'), 'Export as');
  await page.waitForFunction((dir) => document.getElementById('fbPath').value === dir, out);
  assert.equal(await page.inputValue('#fbName'), 'picked.mp4');
  await page.fill('#fbName', 'other.mkv');
  await page.click('#fbOk');
  await page.waitForFunction(() => !document.getElementById('dlgFiles').open);
  assert.equal(await page.inputValue('#exOutput'), path.join(out, 'other.mkv'));
  assert.equal(await page.inputValue('#exContainer'), 'mkv');
  assert.equal(await state(page, 'S => S.settings.output'), path.join(out, 'other.mkv'));
  await closeDialog();

  // With a dialog program the native Save dialog answers; cancelling it changes nothing.
  const nat = await startTrimora({ fakeDialog: true });
  const n = await openEditor(browser, nat);
  try {
    assert.equal(await state(n.page, 'S => S.info.nativeDialogs'), true);
    await call(n.page, 'ui/sources', 'addPaths', [fx.clip25]);
    await call(n.page, 'ui/clip_commands', 'addWhole', await state(n.page, 'S => S.sources[0].id'));
    await n.page.click('#btnExport');
    await n.page.waitForSelector('#dlgExport[open]');
    const proposed = await n.page.inputValue('#exOutput');
    nat.answerDialog([]);
    const save = n.page.waitForResponse((r) => r.url().endsWith('/api/dialog/save'));
    await n.page.click('#exBrowse');
    assert.deepEqual((await save).request().postDataJSON(), { path: proposed });
    await n.page.waitForTimeout(200);
    assert.equal(await n.page.inputValue('#exOutput'), proposed);
    assert.equal(await n.page.locator('#dlgFiles').isVisible(), false, 'a cancelled native dialog is an answer');
    nat.answerDialog([path.join(out, 'native.mov')]);
    await n.page.click('#exBrowse');
    await n.page.waitForFunction((want) => document.getElementById('exOutput').value === want, path.join(out, 'native.mov'));
    assert.equal(await n.page.inputValue('#exContainer'), 'mov');
  } finally {
    await n.context.close();
    await nat.stop();
    nat.cleanup();
  }
});

test('view rules in the page: defaults, keyframe and format warnings, numbered names, GIF length', async () => {
  // Empty output: the proposal beside the first clip's source, following the method.
  await project([['clip25', 1.5, 2], ['square30', 0, 1]], { mode: 'copy', join: true, output: '' });
  await openDialog();
  assert.equal(await page.inputValue('#exOutput'), path.join(fx.dir, 'clip25_edit.mp4'));
  assert.deepEqual(await page.$$eval('#exContainer option', (o) => o.map((x) => x.textContent)), ['.mp4', '.mkv', '.mov', '.webm']);
  assert.match(await text('#exWarn'), /^1 clip doesn't start on a keyframe and will begin up to 0\.50 s earlier than marked\./);
  await page.waitForFunction(() => document.getElementById('exProblem').textContent !== '');
  assert.match(
    await text('#exProblem'),
    /^Lossless join needs all sources to have the same format, but they differ:\n• clip25\.mp4: video h264 \w+ 320x180 yuv420p, audio aac 44100Hz 1ch\n• square30\.mp4: video h264 \w+ 240x240 yuv420p, no audio\nUse Re-encode/,
  );
  assert.ok(await visible('exCopyOpts'));
  assert.equal(await visible('exEncOpts'), false);
  await page.check('#dlgExport input[name="mode"][value="gif"]');
  assert.equal(await page.inputValue('#exOutput'), path.join(fx.dir, 'clip25_edit.gif'));
  assert.equal(await visible('exWarn'), false);
  await page.waitForFunction(() => document.getElementById('exProblem').classList.contains('hidden'));
  assert.match(await page.getAttribute('#modeSeg [data-mode="gif"]', 'class'), /\bon\b/, 'the clips panel follows the method');
  await closeDialog();

  const twelve = Array.from({ length: 12 }, (_, i) => ['long', i * 3, i * 3 + 2.6]);
  // A name proposed for another source is proposed afresh; a name of the user's own stays.
  await project(twelve, { mode: 'gif', join: false, output: path.join(out, 'trip_edit.gif') });
  await openDialog();
  assert.equal(path.basename(await page.inputValue('#exOutput')), 'long_edit.gif');
  await closeDialog();
  await project(twelve, { mode: 'gif', join: false, output: path.join(out, 'reel.gif') });
  await openDialog();
  assert.equal(await text('#exOutHint'), 'Files are named reel_01.gif … reel_12.gif');
  assert.equal(await text('#exSummary'), '12 clips · 31.2 s total → 12 separate GIFs');
  assert.equal(await visible('exWarn'), false, 'no single GIF is above 30 s');
  await page.check('#dlgExport input[name="join"][value="1"]');
  assert.equal(
    await text('#exWarn'),
    'The GIF will be 31.2 s long. GIF files get large quickly; a lower resolution or frame rate keeps them smaller.',
  );
  assert.equal(await text('#exOutHint'), '');
  await closeDialog();
  assert.deepEqual(errors.filter((e) => !/status of (400|409|500)/.test(e)), []);
});
