// The timeline's filmstrip and waveform lanes: made by a server job (202 and job events),
// drawn once ready, following zoom, and found again after a reload. Most cases answer the
// two routes from a stub so that every step is under the test's control; the last case uses
// the real program's routes.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { call, fixtures, openEditor, screenshot, state, useEditor } from './lib.mjs';
import { freshProject } from './editing.mjs';

const ed = useEditor({ open: false });
let browser, app;
let fx;
let sprite;

// Lane geometry of the 108 px canvas: ruler 18, filmstrip 19..53, waveform 54..98.
const FILM = { y: 19, h: 34 };
const WAVE = { y: 54, h: 44 };
const TRACK = [21, 25, 34];

before(async () => {
  ({ browser, app } = await ed.ready);
  fx = fixtures();
  sprite = path.join(fx.dir, 'lanes-sprite.jpg');
  if (!fs.existsSync(sprite)) {
    const tmp = `${sprite}.${process.pid}.jpg`;
    const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
      'testsrc2=size=64x36:rate=1:duration=10', '-vf', 'tile=5x2', '-frames:v', '1', tmp], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('ffmpeg failed making the sprite:\n' + r.stderr);
    fs.renameSync(tmp, sprite);
  }
});

const frames = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Pixels of a band of the canvas after the next frames: how many differ from the bare
// track, and a fingerprint of the band.
async function band(page, y, h, x = 0, w = null) {
  await frames(page);
  return page.evaluate(
    ([y, h, x, w, track]) => {
      const cv = document.getElementById('tlCanvas');
      const d = cv.getContext('2d').getImageData(x, y, w ?? cv.width - x, h).data;
      let differ = 0;
      let hash = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (Math.abs(d[i] - track[0]) + Math.abs(d[i + 1] - track[1]) + Math.abs(d[i + 2] - track[2]) > 12) differ++;
        hash = (hash * 31 + d[i] + d[i + 1] * 7 + d[i + 2] * 13) | 0;
      }
      return { differ, total: d.length / 4, hash };
    },
    [y, h, x, w, TRACK],
  );
}

// A stub for both routes: "making" answers 202 with a job id, "ready" the finished result.
// Peaks: 4 s at 100 pairs/s, loud (±100) for the first two seconds, silent after.
function stubLanes(page) {
  const stub = { phase: 'making', calls: [] };
  const pairs = Buffer.alloc(800);
  for (let i = 0; i < 400; i++) {
    const loud = i < 200;
    pairs.writeInt8(loud ? -100 : 0, 2 * i);
    pairs.writeInt8(loud ? 100 : 0, 2 * i + 1);
  }
  const index = { times: Array.from({ length: 10 }, (_, i) => i * 0.4), width: 64, height: 36, columns: 5 };
  page.route(/\/api\/(waveform|filmstrip)\?/, (route) => {
    const url = new URL(route.request().url());
    const kind = url.pathname.endsWith('waveform') ? 'waveform' : 'filmstrip';
    stub.calls.push({ kind, phase: stub.phase, index: url.searchParams.get('index') });
    if (stub.phase === 'making') {
      return route.fulfill({ status: 202, contentType: 'application/json', body: JSON.stringify({ jobId: kind + '-job' }) });
    }
    if (kind === 'waveform') {
      return route.fulfill({ status: 200, contentType: 'application/octet-stream', headers: { 'X-Peaks-Per-Second': '100' }, body: pairs });
    }
    if (url.searchParams.get('index') === '1') return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(index) });
    return route.fulfill({ status: 200, contentType: 'image/jpeg', body: fs.readFileSync(sprite) });
  });
  // What the page fetched from the real program before the stub was in place is forgotten.
  return page.evaluate(() => (window.trimora.S.lanes = {})).then(() => stub);
}

const job = (page, kind, st, progress) =>
  call(page, 'ui/events', 'onJob', { id: kind + '-job', kind, state: st, progress });

const lanesReady = (page) =>
  page.waitForFunction(() => {
    const { S } = window.trimora;
    const L = S.lanes[S.cur];
    return L?.wave.status === 'ready' && L?.film.status === 'ready';
  });

test('lanes: progress while made, drawn when ready, follow zoom, found again after a reload', async () => {
  const { page, errors, context } = await openEditor(browser, app);
  const stub = await stubLanes(page);
  await freshProject(page, [fx.clip25]);
  await page.waitForFunction(() => {
    const { S } = window.trimora;
    return S.lanes[S.cur]?.wave.status === 'making' && S.lanes[S.cur]?.film.status === 'making';
  });
  const W = await page.$eval('#tlCanvas', (c) => c.clientWidth);

  // Half way: a line along the lane's bottom, bright over the first half only.
  await job(page, 'waveform', 'running', 0.5);
  const line = WAVE.y + WAVE.h - 1;
  const done = await band(page, line, 1, 10, Math.floor(W * 0.4));
  const todo = await band(page, line, 1, Math.ceil(W * 0.6), Math.floor(W * 0.3));
  assert.equal(done.differ, done.total, 'the made part of the progress line');
  assert.ok(todo.differ < done.differ, 'the rest is dimmer');
  assert.equal((await band(page, WAVE.y, 20, 5)).differ, 0, 'no peaks yet');

  // The running decode is in the top bar with its own cancel, which asks the server to stop it.
  await page.route('**/api/job/cancel', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
  const pill = page.locator('#bgJobs .bg-job[data-job="waveform-job"]');
  await pill.waitFor();
  assert.match(await pill.innerText(), /50%/);
  const [asked] = await Promise.all([page.waitForRequest('**/api/job/cancel'), pill.locator('.bg-job-cancel').click()]);
  assert.deepEqual(asked.postDataJSON(), { id: 'waveform-job' });

  stub.phase = 'ready';
  await job(page, 'waveform', 'done', 1);
  await job(page, 'filmstrip', 'done', 1);
  await lanesReady(page);
  assert.equal(await page.locator('#bgJobs .bg-job').count(), 0, 'finished decodes leave the top bar');
  const film = await band(page, FILM.y, FILM.h);
  assert.ok(film.differ > film.total * 0.5, `filmstrip drawn (${film.differ}/${film.total})`);
  // Loud first half, silence after: peaks reach well above the lane's middle only there.
  const mid = WAVE.y + WAVE.h / 2;
  const loud = await band(page, mid - 15, 1, 5, Math.floor(W * 0.4));
  const quiet = await band(page, mid - 15, 1, Math.ceil(W * 0.55), Math.floor(W * 0.4));
  assert.equal(loud.differ, loud.total, 'peaks over the loud part');
  assert.equal(quiet.differ, 0, 'nothing over the silent part');
  await screenshot(page, 'lanes-ready');

  // Zoomed into the first second: all loud, and the filmstrip shows other tiles.
  await call(page, 'zoom', 'setView', 0, 1);
  const loudAll = await band(page, mid - 15, 1);
  assert.equal(loudAll.differ, loudAll.total, 'the waveform follows the zoom');
  assert.notEqual((await band(page, FILM.y, FILM.h)).hash, film.hash, 'the filmstrip follows the zoom');

  // A reload finds both at once (the server keeps them): no job, no second request each.
  const before = stub.calls.length;
  await page.reload();
  await page.waitForFunction(() => window.trimora?.S?.restored === true);
  await lanesReady(page);
  const again = stub.calls.slice(before);
  assert.deepEqual(again.map((c) => c.phase), again.map(() => 'ready'));
  assert.deepEqual(again.map((c) => c.kind + (c.index || '')).sort(), ['filmstrip', 'filmstrip1', 'waveform']);
  assert.ok((await band(page, FILM.y, FILM.h)).differ > film.total * 0.5, 'filmstrip after the reload');
  assert.deepEqual(errors, []);
  await context.close();
});

test('lanes: a failed job leaves the lane empty; a source without audio asks for no waveform', async () => {
  const { page, errors, context } = await openEditor(browser, app);
  const stub = await stubLanes(page);
  await freshProject(page, [fx.clip25]);
  await page.waitForFunction(() => window.trimora.S.lanes[window.trimora.S.cur]?.wave.status === 'making');
  await job(page, 'waveform', 'error', 0.3);
  assert.equal(await state(page, 'S => S.lanes[S.cur].wave.status'), 'error');
  assert.equal((await band(page, WAVE.y, WAVE.h, 5)).differ, 0, 'no waveform and no progress line');

  // Pictures without sound, and sound without pictures: only the lane there is media for.
  stub.phase = 'ready';
  stub.calls.length = 0;
  await freshProject(page, [fx.square30]);
  await frames(page);
  // A lane whose sprite failed to decode on a loaded machine is asked for again: what counts is
  // which lanes were asked for.
  assert.deepEqual([...new Set(stub.calls.map((c) => c.kind + (c.index || '')))].sort(), ['filmstrip', 'filmstrip1']);
  stub.calls.length = 0;
  await freshProject(page, [fx.tone]);
  await page.waitForFunction(() => window.trimora.S.lanes[window.trimora.S.cur]?.wave.status === 'ready');
  assert.deepEqual(stub.calls.map((c) => c.kind), ['waveform']);
  // The waveform takes the whole track: its middle lies in what is otherwise the filmstrip.
  const W = await page.$eval('#tlCanvas', (c) => c.clientWidth);
  const mid = await band(page, (FILM.y + WAVE.y + WAVE.h) >> 1, 1, 5, Math.floor(W * 0.3));
  assert.equal(mid.differ, mid.total, 'peaks around the middle of the track');
  assert.deepEqual(errors, []);
  await context.close();
});

// Against the real program's routes (they come with the server side of this work; until a
// build has them the case says so and is skipped).
test('lanes: real server (GET /api/waveform and /api/filmstrip)', async (t) => {
  const { page, errors, context } = await openEditor(browser, app);
  await freshProject(page, [fx.clip25]);
  const status = await page.evaluate(async () => {
    const { S } = window.trimora;
    const headers = { 'X-Trimora-Key': sessionStorage.getItem('trimora.key') };
    return (await fetch('/api/waveform?id=' + encodeURIComponent(S.cur), { headers })).status;
  });
  if (status === 404) {
    t.skip('this build has no /api/waveform route');
    await context.close();
    return;
  }
  await page.waitForFunction(
    () => {
      const { S } = window.trimora;
      const L = S.lanes[S.cur];
      return L && ['ready', 'error', 'none'].includes(L.wave.status) && ['ready', 'error', 'none'].includes(L.film.status);
    },
    null,
    { timeout: 120000 },
  );
  assert.deepEqual(await state(page, 'S => [S.lanes[S.cur].wave.status, S.lanes[S.cur].film.status]'), ['ready', 'ready']);
  const film = await band(page, FILM.y, FILM.h);
  assert.ok(film.differ > film.total * 0.5, 'filmstrip drawn');
  assert.ok((await band(page, WAVE.y, WAVE.h)).differ > 0, 'waveform drawn');
  await page.reload();
  await page.waitForFunction(() => window.trimora?.S?.restored === true);
  await lanesReady(page);
  assert.deepEqual(errors, []);
  await context.close();
});
