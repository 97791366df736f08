// Removing the boring parts, end to end: the real analysis of a small talk-like fixture
// (pauses in the sound, a black stretch) adjusted, turned into clips, undone, previewed and
// exported frame-exactly; and, with the route's answer stubbed on a two-hour source, the
// markers lane at every zoom, its hover text, the marker keys and the cut plans.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, fixtures, screenshot, state, useEditor } from './lib.mjs';
import { freshProject } from './editing.mjs';

const ed = useEditor();
let page, errors;
let out;

// Made once per fixture folder under a name of its own, then moved into place.
function fixture(name, args) {
  const file = path.join(fixtures().dir, name);
  if (fs.existsSync(file)) return file;
  const tmp = `${file}.${process.pid}${path.extname(file)}`;
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args, tmp], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg failed making ${name}:\n${r.stderr}`);
  fs.renameSync(tmp, file);
  return file;
}

// 12 s at 25 fps, a keyframe every 2 s: sound paused 2–3.5 s and 7–9 s, the picture black 4–6 s.
const talkFixture = () =>
  fixture('talk25.mp4', [
    '-f', 'lavfi', '-i', "testsrc2=size=160x90:rate=25:duration=12,drawbox=c=black:t=fill:enable='between(t,4,6)'",
    '-f', 'lavfi', '-i', "sine=frequency=440:duration=12,volume=volume=0:enable='between(t,2,3.5)+between(t,7,9)'",
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '50', '-keyint_min', '50', '-sc_threshold', '0',
    '-c:a', 'aac', '-shortest', '-movflags', '+faststart',
  ]);

// Two hours of a still grey picture at 1 fps: long, yet made in a second.
const longFixture = () =>
  fixture('twohours1.mp4', ['-f', 'lavfi', '-i', 'color=c=gray:s=64x36:r=1:d=7200', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '600']);

before(async () => {
  ({ page, errors } = await ed.ready);
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-analysis-'));
});
after(() => fs.rmSync(out, { recursive: true, force: true }));

const countText = () => page.textContent('#brCount');
// Opens the panel (a test before may have left it open).
async function openPanel() {
  if (await page.isHidden('#boring')) await page.click('#btnBoring');
}
const countIs = (re) =>
  page.waitForFunction((src) => new RegExp(src).test(document.getElementById('brCount').textContent), re.source);
// The parts the panel keeps for the shown source, to the millisecond.
const keptNow = () =>
  page.evaluate(async () => {
    const { S, cur } = await import('/js/store.js');
    const { resultParts } = await import('/js/ui/analysis.js');
    return (resultParts(cur()) || []).map((p) => [Math.round(p.in * 1000) / 1000, Math.round(p.out * 1000) / 1000]);
  });
const near = (got, want, tol) =>
  got.length === want.length && got.every((p, i) => Math.abs(p[0] - want[i][0]) <= tol && Math.abs(p[1] - want[i][1]) <= tol);
// Keys go to the editor, not to a field of the panel.
const key = async (k) => {
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press(k);
};

function probeFrames(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
    '-show_entries', 'stream=nb_read_frames:format=duration', '-of', 'json', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const j = JSON.parse(r.stdout);
  return { frames: Number(j.streams[0].nb_read_frames), duration: Number(j.format.duration) };
}

test('analyse, adjust a threshold, clips in one undo step, preview skips the removed parts, export exact', async () => {
  await freshProject(page, [talkFixture()]);
  await openPanel();
  await countIs(/^keeps 3 parts, 0:09 of 0:12$/);
  assert.match(await page.textContent('#brStatus'), /^Found 2 silences, 1 black stretch, /);
  // Each pause less its 0.2 s margins, on frame starts.
  let kept = await keptNow();
  assert.ok(near(kept, [[0, 2.2], [3.3, 7.2], [8.8, 12]], 0.041), JSON.stringify(kept));

  // Pauses of 1.6 s or more: the server is asked again, the first pause is no longer one.
  await page.click('#boring summary');
  const asked = page.waitForRequest((r) => /\/api\/analysis\/.*silenceMin=1\.6/.test(r.url()));
  await page.fill('[data-key="silenceMin"]', '1.6');
  await asked;
  await countIs(/^keeps 2 parts, 0:10 of 0:12$/);
  kept = await keptNow();
  assert.ok(near(kept, [[0, 7.2], [8.8, 12]], 0.041), JSON.stringify(kept));

  // Clips named by their order, one undo step; Smart is proposed for the export.
  await page.click('#brClips');
  const clips = () => state(page, 'S => S.clips.map((c) => [c.name, Math.round(c.in * 1000) / 1000, Math.round(c.out * 1000) / 1000])');
  assert.deepEqual(await clips(), [['Piece 1', ...kept[0]], ['Piece 2', ...kept[1]]]);
  assert.equal(await state(page, 'S => S.settings.mode'), 'smart');
  await key('Control+z');
  assert.deepEqual(await clips(), []);
  await key('Control+y');
  assert.equal((await clips()).length, 2);
  await screenshot(page, 'boring-clips');

  // Preview from just before the second pause: the playhead steps over the removed stretch.
  // The playhead is watched every frame from before the start.
  await call(page, 'ui/viewer', 'seek', 6.4);
  await page.evaluate(() => {
    const { S } = window.trimora;
    const seen = (window.previewSeen = []);
    const look = () => {
      seen.push(S.time);
      if (S.time < 9.4) requestAnimationFrame(look);
    };
    look();
  });
  await page.click('#brPreview');
  await page.waitForFunction(() => window.trimora.S.time >= 9.4);
  const seen = await page.evaluate(() => window.previewSeen);
  await page.click('#brPreview');
  // One step from before the pause to its end: the playhead went over it, not through it.
  const jump = seen.findIndex((t, i) => i > 0 && seen[i - 1] < 7.2 && t >= 8.75);
  assert.ok(jump > 0, `a jump over 7.2–8.8: ${seen.map((t) => t.toFixed(2)).join(' ')}`);
  assert.deepEqual(seen.filter((t) => t > 7.25 && t < 8.75), [], 'nothing of the removed stretch');
  assert.ok(seen.slice(0, jump).every((t, i) => i === 0 || t >= seen[i - 1]), 'played forwards up to it');
  assert.equal(await state(page, 'S => S.preview'), false);

  // The export: the method proposed, and exactly the kept frames.
  const output = path.join(out, 'talk_edit.mp4');
  await page.click('#btnExport');
  await page.waitForSelector('#dlgExport[open]');
  await page.fill('#exOutput', output);
  await page.press('#exOutput', 'Tab');
  assert.equal(await page.isChecked('input[name=mode][value=smart]'), true);
  await page.waitForFunction(() => !document.getElementById('exGo').disabled);
  await page.click('#exGo');
  await page.waitForFunction(() => {
    const j = window.trimora.S.exportJob;
    return j && j.state !== 'running';
  });
  const job = await state(page, 'S => S.exportJob');
  assert.equal(job.state, 'done', job.error);
  await page.click('#dlgExport .dlg-foot [data-close]');
  const want = kept.reduce((n, [a, b]) => n + Math.round(b * 25) - Math.round(a * 25), 0);
  const got = probeFrames(output);
  assert.equal(got.frames, want);
  assert.ok(Math.abs(got.duration - want / 25) < 0.05, `${got.duration} s for ${want} frames`);
  assert.deepEqual(errors, []);
});

// 5 s at 25 fps, the sound paused 1–3 s.
const pauseFixture = () =>
  fixture('pause25.mp4', [
    '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=25:duration=5',
    '-f', 'lavfi', '-i', "sine=frequency=440:duration=5,volume=volume=0:enable='between(t,1,3)'",
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
  ]);

test('the markers lane shows markers found before or by a pass started elsewhere, without the panel, and starts no pass', async () => {
  const asked = [];
  const note = (r) => ROUTE.test(r.url()) && asked.push(r.url());
  page.on('request', note);
  try {
    // The talk analysed above: a new page shows its markers at once, found with the panel closed.
    await call(page, 'ui/boring', 'toggleBoringPanel', false);
    await page.reload();
    await page.waitForFunction(() => window.trimora?.S?.restored === true && window.trimora.S.cur != null);
    await page.waitForFunction(() => window.trimora.S.analysis[window.trimora.S.cur]?.status === 'ready');
    assert.equal(await state(page, 'S => S.boringPanel'), false);
    await call(page, 'zoom', 'zoomFit');
    assert.deepEqual(await pixel(await xOf(8), ROW.silence), SILENCE, 'the pause at 7–9 s on the lane');
    assert.ok(asked.length > 0 && asked.every((u) => u.includes('cached=1')), `only looked: ${asked.join(' ')}`);

    // A source never analysed: no lane, and the look starts nothing.
    asked.length = 0;
    const looked = page.waitForResponse((r) => ROUTE.test(r.url()) && r.url().includes('cached=1'));
    await freshProject(page, [pauseFixture()]);
    assert.deepEqual(await (await looked).json(), { ready: false, progress: 0 });
    assert.equal(await state(page, 'S => S.analysis[S.cur] ?? null'), null);
    assert.ok(asked.every((u) => u.includes('cached=1')), asked.join(' '));

    // A pass asked for by someone else: its markers appear on the lane once it has ended.
    await page.evaluate(async () => {
      const { S, cur } = await import('/js/store.js');
      const { analysisPath } = await import('/js/rules/markers.js');
      const { boringSettings, kindsFor } = await import('/js/ui/analysis.js');
      const { api } = await import('/js/api.js');
      await api(analysisPath(S.cur, kindsFor(cur()), boringSettings().thresholds));
    });
    await page.waitForFunction(() => window.trimora.S.analysis[window.trimora.S.cur]?.status === 'ready');
    assert.equal(await state(page, 'S => S.boringPanel'), false);
    assert.deepEqual(await pixel(await xOf(2), ROW.silence), SILENCE, 'the pause at 1–3 s on the lane');
    assert.notDeepEqual(await pixel(await xOf(4), ROW.silence), SILENCE, 'sound after it');
    assert.deepEqual(errors, []);
  } finally {
    page.off('request', note);
  }
});

// ---- the markers lane and cut plans, on a stubbed answer -------------------------------------

// Lane geometry of the 108 px canvas with a markers lane: ruler 18, track to 99, markers lane
// 86..98 with a row each for silence, black and freeze.
const ROW = { silence: 87, black: 91, freeze: 95 };
const STRIP = 21;

const D = 7200;
// Short pauses every 4 s (a second apart from the frame grid's point of view: 1, 5, 9 …),
// five minutes of black, a second of freeze, one scene change.
const STUB = {
  silence: Array.from({ length: 1800 }, (_, k) => ({ start: 1 + 4 * k, end: 1.05 + 4 * k, score: 1 })),
  black: [{ start: 100, end: 400, score: 1 }],
  freeze: [{ start: 5000, end: 5001, score: 1 }],
  scene: [{ start: 7000, end: 7000, score: 50 }],
};

// Colour of a canvas pixel (CSS pixels; the page runs at device pixel ratio 1).
async function pixel(x, y) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.evaluate(([x, y]) => [...document.getElementById('tlCanvas').getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)], [x, y]);
}
const xOf = (t) => page.evaluate((t) => {
  const { S } = window.trimora;
  return Math.floor(((t - S.view.start) / (S.view.end - S.view.start)) * document.getElementById('tlCanvas').clientWidth);
}, t);
const SILENCE = [0x4f, 0xb3, 0xff];
const ROUTE = /\/api\/analysis\//;

test('markers lane at every zoom, hover, marker keys, cut plans toggled and ranges marked for removal', async () => {
  await page.route(ROUTE, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ready: true, progress: 1, intervals: STUB }) }));
  await freshProject(page, [longFixture()]);
  await openPanel();
  await page.waitForFunction(() => /^Found 1 black stretch, 1 freeze, 1 scene change/.test(document.getElementById('brStatus').textContent));

  // A 50 ms pause is a pixel of its own at every zoom, from the whole two hours down.
  for (const [a, b] of [[0, D], [3000, 4200], [3590, 3610]]) {
    await call(page, 'zoom', 'setView', a, b);
    assert.deepEqual(await pixel(await xOf(3601.02), ROW.silence), SILENCE, `the pause at 3601 s in ${a}..${b}`);
  }
  await call(page, 'zoom', 'setView', 3601.5, 3604.5);
  assert.notDeepEqual(await pixel(await xOf(3603), ROW.silence), SILENCE, 'between the pauses');
  await call(page, 'zoom', 'zoomFit');
  const black = await pixel(await xOf(250), ROW.black);
  assert.ok(black[0] > 150 && black[1] > 150 && black[2] > 150, `black stretch drawn: ${black}`);

  // Hover over the black stretch names it.
  const box = await page.locator('#tlCanvas').boundingBox();
  await page.mouse.move(box.x + (await xOf(250)), box.y + ROW.black);
  await page.waitForFunction(() => document.querySelector('#tlHover span').textContent.includes('Black picture'));
  assert.equal((await page.textContent('#tlHover span')).split('\n')[1], 'Black picture 0:01:40.000 → 0:06:40.000 (5:00.0)');

  // The marker keys: a marker inside the frame shown counts as reached.
  await call(page, 'ui/viewer', 'seek', 0);
  const jumps = [];
  for (const k of ['.', '.', '.', ',', ',']) {
    await key(k);
    jumps.push(await state(page, 'S => S.time'));
  }
  assert.deepEqual(jumps, [1, 5, 9, 5, 1]);

  // Without sound, silence cannot be chosen; black: two parts either side of it.
  await screenshot(page, 'boring-lane');
  assert.equal(await page.isDisabled('#brKinds [data-kind="silence"]'), true);
  await page.check('#brKinds [data-kind="black"]');
  await countIs(/^keeps 2 parts, 1:55:00 of 2:00:00$/);
  assert.deepEqual(await keptNow(), [[0, 100], [400, D]], 'the margins on the 1 fps frame grid');

  // Cut points: keeping the stretch between them is one click on the strip, and one undo step.
  await page.click('#brPlan');
  await page.mouse.click(box.x + (await xOf(250)), box.y + STRIP);
  await countIs(/^keeps 1 part, 2:00:00 of 2:00:00$/);
  await key('Control+z');
  await countIs(/^keeps 2 parts, 1:55:00 of 2:00:00$/);
  await screenshot(page, 'boring-plan');

  // The cut points are saved with the project.
  const plan = await state(page, 'S => S.plans[S.cur]');
  assert.deepEqual(plan, { points: [0, 100, 400, D], keep: [true, false, true] });
  await page.reload();
  await page.waitForFunction(() => window.trimora?.S?.restored === true && window.trimora.S.cur != null);
  assert.deepEqual(await state(page, 'S => S.plans[S.cur]'), plan);
  await openPanel();
  await countIs(/^keeps 2 parts, 1:55:00 of 2:00:00$/);

  // Marking what to remove: the rest becomes the clips.
  await page.click('#brAuto');
  await page.click('#brMark');
  await call(page, 'ui/clip_commands', 'setIn', 1000);
  await call(page, 'ui/clip_commands', 'setOut', 2000);
  await key('x');
  await countIs(/^keeps 2 parts, 1:43:20 of 2:00:00$/);
  await page.click('#brClips');
  assert.deepEqual(await state(page, 'S => S.clips.map((c) => [c.name, c.in, c.out])'), [['Piece 1', 0, 1000], ['Piece 2', 2000, D]]);
  assert.deepEqual(errors, []);
  await page.unroute(ROUTE);
});

test('progress from the job, a stopped analysis and a refused threshold: said in the panel, asked again only on reopening', async () => {
  let reply = { status: 202, body: { ready: false, progress: 0.1, jobId: 'an-1' } };
  await page.route(ROUTE, (route) =>
    route.fulfill({ status: reply.status, contentType: 'application/json', body: JSON.stringify(reply.body) }));
  // Forget what the tests before found for this source, with the panel closed.
  await call(page, 'ui/boring', 'toggleBoringPanel', false);
  await page.evaluate(() => (window.trimora.S.analysis = {}));
  await freshProject(page, [talkFixture()]);
  const status = () => page.textContent('#brStatus');
  const statusIs = (text) => page.waitForFunction((t) => document.getElementById('brStatus').textContent === t, text);
  const job = async (st, progress) =>
    call(page, 'ui/events', 'onJob', { id: 'an-1', kind: 'analysis', title: 'Analysis of talk25.mp4', sourceId: await state(page, 'S => S.cur'), state: st, progress });
  // Rendering again while the panel shows a failure must not ask the server again.
  const stillFailed = () =>
    page.evaluate(async () => {
      (await import('/js/store.js')).renderAll();
      return window.trimora.S.analysis[window.trimora.S.cur].status;
    });
  const reopen = async () => {
    await page.click('#brClose');
    await page.click('#btnBoring');
  };

  await openPanel();
  await statusIs('Looking for markers… 10%');
  await job('running', 0.5);
  await statusIs('Looking for markers… 50%');
  assert.match(await page.locator('#bgJobs .bg-job[data-job="an-1"]').innerText(), /Analysis of talk25\.mp4 50%/);
  await job('canceled', 0.5);
  await statusIs('Could not find the markers: the analysis was stopped');
  assert.equal(await stillFailed(), 'error');

  reply = { status: 400, body: { error: 'blackRatio must be above 0' } };
  await reopen();
  await statusIs('Could not find the markers: blackRatio must be above 0');
  assert.equal(await stillFailed(), 'error');
  assert.equal(await countText(), '', 'no count without markers');

  reply = { status: 200, body: { ready: true, progress: 1, intervals: { silence: [], black: [], freeze: [], scene: [] } } };
  await reopen();
  await statusIs('Found 0 silences, 0 black stretches, 0 freezes, 0 scene changes.');
  assert.equal(await countText(), 'keeps 1 part, 0:12 of 0:12');
  await page.unroute(ROUTE);
  // The 400 above is the browser's own console line for a failed load.
  assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
});
