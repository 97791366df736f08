#!/usr/bin/env node
// One full timeline redraw in Chromium at fit-all zoom for a two-hour source with 100,000
// keyframes, a filmstrip and a waveform (goal: under 4 ms). Prints figures; never fails on
// a time. Needs tests/e2e's packages (npm install there).
// Usage: node bench/timeline_bench.mjs [path/to/trimora]   (default: build/trimora)

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TRIMORA_BIN = path.resolve(process.argv[2] || path.join(root, 'build', 'trimora'));
const { closeAll, launchBrowser, openEditor, startTrimora } = await import(path.join(root, 'tests/e2e/lib.mjs'));

const [browser, app] = await Promise.all([launchBrowser(), startTrimora()]);
try {
  const { page } = await openEditor(browser, app, { viewport: { width: 1920, height: 1080 } });
  const r = await page.evaluate(async () => {
    const { S } = window.trimora;
    const { peakPyramid } = await import('/js/lanes_math.js');
    const { drawTimeline } = await import('/js/timeline.js');
    const D = 7200;
    const id = 'bench';
    // A sprite of 100 tiles 85×48 (one per 1 % of the duration), as the server would make it.
    const sheet = document.createElement('canvas');
    sheet.width = 850;
    sheet.height = 480;
    const g = sheet.getContext('2d');
    for (let i = 0; i < 100; i++) {
      g.fillStyle = `hsl(${i * 37},60%,40%)`;
      g.fillRect((i % 10) * 85, Math.floor(i / 10) * 48, 85, 48);
    }
    const img = new Image();
    img.src = sheet.toDataURL('image/jpeg');
    await img.decode();
    const pairs = new Int8Array(2 * D * 100);
    for (let i = 0; i < pairs.length; i += 2) {
      const a = Math.round(Math.sin(i / 997) * 90 * Math.random());
      pairs[i] = -Math.abs(a);
      pairs[i + 1] = Math.abs(a);
    }
    const t0 = performance.now();
    const pyr = peakPyramid(pairs);
    const pyramidMs = performance.now() - t0;
    S.sources.push({ id, name: 'bench.mp4', path: '/bench.mp4', duration: D, color: '#4c8dff',
      video: { fps: 25, displayWidth: 1920, displayHeight: 1080, codec: 'h264' }, audio: [{ codec: 'aac' }] });
    S.cur = id;
    S.view = { start: 0, end: D };
    S.kf[id] = { status: 'done', times: Array.from({ length: 100000 }, (_, i) => (i * D) / 100000) };
    S.lanes[id] = {
      wave: { status: 'ready', pps: 100, pyr, key: '' },
      film: { status: 'ready', img, index: { times: Array.from({ length: 100 }, (_, i) => (i * D) / 100), width: 85, height: 48, columns: 10 } },
    };
    for (let i = 0; i < 20; i++) S.clips.push({ id: 'b' + i, src: id, in: i * 300, out: i * 300 + 120 });
    const W = document.getElementById('tlCanvas').clientWidth;

    // Each draw is followed by a one-pixel read, so that the canvas is really painted
    // inside the measured time (the browser otherwise defers the painting).
    const ctx = document.getElementById('tlCanvas').getContext('2d');
    const timed = (n, before) => {
      const each = [];
      for (let i = 0; i < n; i++) {
        before?.(i);
        const a = performance.now();
        drawTimeline();
        ctx.getImageData(0, 0, 1, 1);
        each.push(performance.now() - a);
      }
      each.sort((x, y) => x - y);
      return { median: each[n >> 1], mean: each.reduce((x, y) => x + y, 0) / n, max: each[n - 1] };
    };
    timed(20);
    const warm = timed(200);
    // A new zoom each time: the peaks are reduced to columns again.
    const cold = timed(50, (i) => (S.view = { start: 0, end: D - (i + 1) * 1e-6 }));
    S.view = { start: 0, end: D };
    // The parts: without lanes, and the bare canvas.
    const lanes = S.lanes[id];
    S.lanes[id] = { wave: lanes.wave, film: {} };
    const waveOnly = timed(200);
    S.lanes[id] = { wave: {}, film: lanes.film };
    const filmOnly = timed(200);
    S.lanes[id] = undefined;
    const noLanes = timed(200);
    const times = S.kf[id].times;
    S.kf[id].times = [];
    const bare = timed(200);
    S.kf[id].times = times;
    S.lanes[id] = lanes;
    return { W, pyramidMs, warm, cold, noLanes, bare, waveOnly, filmOnly };
  });
  const f = (x) => `median ${x.median.toFixed(2)} ms, mean ${x.mean.toFixed(2)} ms, max ${x.max.toFixed(2)} ms`;
  console.log(`canvas ${r.W} px wide, 2 h source, 100,000 keyframes, 100 filmstrip tiles, 720,000 peak pairs, 20 clips`);
  console.log(`  full redraw at fit-all (goal < 4 ms):           ${f(r.warm)}`);
  console.log(`  full redraw at a new zoom (peaks reduced again): ${f(r.cold)}`);
  console.log(`  keyframes and waveform only:                     ${f(r.waveOnly)}`);
  console.log(`  keyframes and filmstrip only:                    ${f(r.filmOnly)}`);
  console.log(`  the same without the lanes:                      ${f(r.noLanes)}`);
  console.log(`  ... and without keyframes:                       ${f(r.bare)}`);
  console.log(`  peak pyramid, once per source: ${r.pyramidMs.toFixed(1)} ms`);
} finally {
  await closeAll(browser, app);
}
