// The timeline canvas against the real program: what it draws (sampled pixels), zoom and
// pan, handle drags with their undo rules, scrubbing, double-click selection, the hover
// thumbnail, and a drawing figure for 100,000 keyframes.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { call, fixtures, near, screenshot, state, useEditor } from './lib.mjs';
import { freshProject, longFixture, seekTo } from './editing.mjs';

const ed = useEditor();
let browser, app, page, errors;
let fx;
let long;

before(async () => {
  ({ browser, app, page, errors } = await ed.ready);
  fx = fixtures();
  long = longFixture();
  // The sampled pixels below are those of the bare track; the media lanes have their own tests.
  await page.route(/\/api\/(waveform|filmstrip)\?/, (r) => r.fulfill({ status: 404, body: '' }));
});

const frames = (n = 2) =>
  page.evaluate((n) => new Promise((r) => {
    const step = (i) => (i ? requestAnimationFrame(() => step(i - 1)) : r());
    step(n);
  }), n);

// Canvas geometry in page coordinates, and the mapping of the current view.
async function geo() {
  const g = await page.evaluate(() => {
    const cv = document.getElementById('tlCanvas');
    const r = cv.getBoundingClientRect();
    const { S } = window.trimora;
    return { left: r.left, top: r.top, W: r.width, H: r.height, view: { ...S.view } };
  });
  g.x = (t) => ((t - g.view.start) / (g.view.end - g.view.start)) * g.W;
  g.px = (t) => g.left + g.x(t); // page x of a time
  g.py = (y) => g.top + y;
  return g;
}

// RGB of the canvas at CSS pixel (x, y), after the next frames have drawn.
async function pixel(x, y) {
  await frames();
  return page.evaluate(
    ([x, y]) => [...document.getElementById('tlCanvas').getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)],
    [Math.floor(x), Math.floor(y)],
  );
}

function colourIs(got, want, msg, tol = 3) {
  assert.ok(near(got, want, tol), `${msg}: got rgb(${got.join(',')}), want rgb(${want.join(',')})`);
}

// A colour at opacity a over a background.
const over = (c, a, bg) => c.map((v, i) => Math.round(a * v + (1 - a) * bg[i]));
const BG = [15, 18, 23];
const TRACK = [21, 25, 34];
const BLUE = [76, 141, 255]; // the first source colour
const MARK = [255, 181, 71];

test('without a source the canvas shows its background and ignores pointer and wheel', async () => {
  await freshProject(page, []);
  const g = await geo();
  for (const [x, y] of [[5, 5], [g.W / 2, 40], [g.W - 3, g.H - 3]]) colourIs(await pixel(x, y), BG, `at ${x},${y}`, 0);
  await page.mouse.move(g.left + g.W / 2, g.top + 40);
  await page.mouse.wheel(0, -400);
  await page.mouse.down();
  await page.mouse.move(g.left + g.W / 3, g.top + 40);
  await page.mouse.up();
  await page.mouse.dblclick(g.left + g.W / 2, g.top + 40);
  assert.deepEqual(await state(page, 'S => [S.view, S.time, S.sel]'), [{ start: 0, end: 1 }, 0, null]);
  assert.equal(await page.locator('#tlHover').isVisible(), false);
});

test('drawing: ruler, clips, pre-roll bar, scratch range, handles, keyframes, playhead', async () => {
  await freshProject(page, [fx.clip25]); // 4 s, keyframes at 0, 1, 2, 3
  await call(page, 'ui/clip_commands', 'setIn', 1.2);
  await call(page, 'ui/clip_commands', 'setOut', 2);
  await call(page, 'ui/clip_commands', 'addClipOrDone');
  await call(page, 'ui/clip_commands', 'setIn', 2.6);
  await call(page, 'ui/clip_commands', 'setOut', 3.4);
  await seekTo(page, 0.52);
  const g = await geo();
  const bottom = g.H - 9;
  const col = (t) => Math.round(g.x(t));

  colourIs(await pixel(g.x(0.8), 40), TRACK, 'track');
  colourIs(await pixel(g.x(0.8), 5), BG, 'ruler band');
  colourIs(await pixel(col(1), 14), [74, 82, 98], 'major tick');
  colourIs(await pixel(col(0.1), 15), [46, 52, 64], 'minor tick');
  colourIs(await pixel(g.x(1.6), 40), over(BLUE, 0.22, TRACK), 'clip fill');
  colourIs(await pixel(g.x(1.1), bottom - 6), over(MARK, 0.55, TRACK), 'lossless pre-roll bar');
  colourIs(await pixel(g.x(3), 40), over(MARK, 0.15, TRACK), 'scratch range');
  colourIs(await pixel(col(2.6), 40), MARK, 'In handle');
  colourIs(await pixel(col(3.4), 40), MARK, 'Out handle');
  colourIs(await pixel(col(2.6) + 4, 20), MARK, 'In triangle points right');
  colourIs(await pixel(col(3.4) - 4, 20), MARK, 'Out triangle points left');
  colourIs(await pixel(col(3), g.H - 4), [111, 122, 140], 'keyframe tick');
  colourIs(await pixel(col(2.9), g.H - 4), BG, 'no tick between keyframes');
  colourIs(await pixel(col(0.52), 40), [255, 255, 255], 'playhead');

  // In re-encode mode there is no pre-roll bar; a selected clip is filled more strongly.
  await page.locator('#modeSeg [data-mode="encode"]').click();
  colourIs(await pixel(g.x(1.1), bottom - 6), TRACK, 'no pre-roll bar');
  await page.locator('#clipList .clip').click();
  colourIs(await pixel(g.x(1.6), 40), over(BLUE, 0.42, TRACK), 'selected clip fill');
  await page.locator('#modeSeg [data-mode="copy"]').click();
  await screenshot(page, 'timeline-drawing');

  // The clip number shows only on boxes wider than 22 pixels.
  const whitish = (x, w) =>
    frames().then(() =>
      page.evaluate(
        ([x, w]) => {
          const d = document.getElementById('tlCanvas').getContext('2d').getImageData(x, 25, w, 11).data;
          let n = 0;
          for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 200 && d[i + 2] > 200) n++;
          return n;
        },
        [Math.floor(x), w],
      ),
    );
  assert.ok((await whitish(g.x(1.2) + 5, 16)) > 5, 'a wide clip is numbered');
  const span = (g.view.end - g.view.start) / g.W;
  await call(page, 'ui/clip_commands', 'endEditing');
  await call(page, 'ui/clip_commands', 'setIn', 0.1);
  await call(page, 'ui/clip_commands', 'setOut', 0.1 + 20 * span);
  await call(page, 'ui/clip_commands', 'addClipOrDone');
  await seekTo(page, 3.9);
  assert.equal(await whitish(g.x(0.1) + 5, 16), 0, 'a clip narrower than 23 px is not');
  assert.deepEqual(errors, []);
});

test('zoom keys and buttons, the minimum span, wheel zoom at the pointer, panning, seeks', async () => {
  await freshProject(page, [fx.square30]); // 2 s at 30 fps
  for (let i = 0; i < 8; i++) await page.keyboard.press('+');
  let v = await state(page, 'S => S.view');
  assert.ok(Math.abs(v.end - v.start - 1 / 3) < 1e-9, `30 fps stops at 10 frames, got ${v.end - v.start}`);
  await page.keyboard.press('0');
  assert.deepEqual(await state(page, 'S => S.view'), { start: 0, end: 2 });
  await page.locator('[data-act="zoomIn"]').click();
  v = await state(page, 'S => S.view');
  assert.ok(Math.abs(v.end - v.start - 1) < 1e-9);
  await page.locator('[data-act="zoomOut"]').click();
  await page.locator('[data-act="zoomOut"]').click();
  assert.deepEqual(await state(page, 'S => S.view'), { start: 0, end: 2 }, 'never wider than the source');

  await freshProject(page, [long]); // 100 s at 25 fps
  let g = await geo();
  const px = 300;
  const timeAt = (g) => g.view.start + (px / g.W) * (g.view.end - g.view.start);
  await page.mouse.move(g.left + px, g.top + 40);
  for (const dy of [-300, -300, 120]) {
    const before = timeAt(g);
    await page.mouse.wheel(0, dy);
    await page.waitForFunction((s) => window.trimora.S.view.start !== s, g.view.start);
    const span = g.view.end - g.view.start;
    g = await geo();
    assert.ok(Math.abs(timeAt(g) - before) < 1e-6, `the time under the pointer stays: ${before} → ${timeAt(g)}`);
    assert.ok(Math.abs(g.view.end - g.view.start - span * Math.exp(dy * 0.0015)) < 1e-6, 'zoom factor');
  }
  // Shift+wheel pans by the delta's share of the width.
  const s0 = g.view.start;
  const span = g.view.end - g.view.start;
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, 100);
  await page.keyboard.up('Shift');
  await page.waitForFunction((s) => window.trimora.S.view.start !== s, s0);
  g = await geo();
  assert.ok(Math.abs(g.view.start - s0 - (100 / g.W) * span) < 1e-6, 'pan');
  assert.ok(Math.abs(g.view.end - g.view.start - span) < 1e-9, 'panning keeps the span');

  // A seek outside the view centres the playhead.
  await call(page, 'zoom', 'setView', 0, 10);
  await seekTo(page, 50);
  assert.deepEqual(await state(page, 'S => S.view'), { start: 45, end: 55 });
  await screenshot(page, 'timeline-zoomed');
});

test('handles: Out wins, the ruler scrubs, drags keep a frame apart and cost one undo step', async () => {
  await freshProject(page, [long]);
  await call(page, 'zoom', 'setView', 0, 10);
  await call(page, 'ui/clip_commands', 'setIn', 2);
  await call(page, 'ui/clip_commands', 'setOut', 4);
  let g = await geo();
  const depth = await state(page, 'S => S.undo.length');

  // Hovering a handle shows the resize cursor.
  await page.mouse.move(g.px(2), g.py(40));
  assert.equal(await page.$eval('#tlCanvas', (c) => c.style.cursor), 'ew-resize');
  await page.mouse.move(g.px(3), g.py(40));
  assert.equal(await page.$eval('#tlCanvas', (c) => c.style.cursor), 'pointer');

  // The In handle dragged past the Out stops one frame before it.
  await page.mouse.move(g.px(2), g.py(40));
  await page.mouse.down();
  await page.mouse.move(g.px(3), g.py(40), { steps: 3 });
  await page.mouse.move(g.px(6), g.py(40), { steps: 3 });
  await page.mouse.up();
  assert.deepEqual(await state(page, 'S => [S.marks[S.cur].in, S.marks[S.cur].out]'), [3.96, 4]);
  assert.equal(await state(page, 'S => S.time'), 3.96, 'the playhead shows the In frame');
  assert.equal(await state(page, 'S => S.undo.length'), depth, 'scratch drags are not undo steps');

  // Within reach of both handles the Out is grabbed. (The hint box may have moved the
  // timeline: measure again.)
  await call(page, 'ui/clip_commands', 'setIn', 5);
  await call(page, 'ui/clip_commands', 'setOut', 5.04);
  g = await geo();
  await page.mouse.move(g.px(5.02), g.py(40));
  await page.mouse.down();
  await page.mouse.move(g.px(7), g.py(40), { steps: 4 });
  await page.mouse.up();
  const [a, b] = await state(page, 'S => [S.marks[S.cur].in, S.marks[S.cur].out]');
  assert.equal(a, 5);
  assert.ok(Math.abs(b - 7) < 0.05 && Math.abs(b * 25 - Math.round(b * 25)) < 1e-6, `Out ${b} on a frame near 7`);
  assert.ok(Math.abs((await state(page, 'S => S.time')) - (b - 0.04)) < 1e-9, 'the playhead shows the last frame kept');

  // Pressing in the ruler band scrubs, even on a handle.
  g = await geo();
  await page.mouse.move(g.px(5), g.py(8));
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await state(page, 'S => [S.marks[S.cur].in, S.marks[S.cur].out === ' + b + ']'), [5, true]);
  assert.ok(Math.abs((await state(page, 'S => S.time')) - 5) < 0.05);

  // An editing clip's drag is one undo step, recorded at the press.
  await call(page, 'ui/clip_commands', 'setIn', 2);
  await call(page, 'ui/clip_commands', 'setOut', 4);
  await call(page, 'ui/clip_commands', 'addClipOrDone');
  await page.locator('#clipList .clip').click();
  g = await geo();
  const steps = await state(page, 'S => S.undo.length');
  await page.mouse.move(g.px(4), g.py(40));
  await page.mouse.down();
  await page.mouse.move(g.px(5), g.py(40), { steps: 3 });
  await page.mouse.move(g.px(6), g.py(40), { steps: 3 });
  await page.mouse.up();
  const out = await state(page, 'S => S.clips[0].out');
  assert.ok(Math.abs(out - 6) < 0.05, `clip Out ${out}`);
  assert.equal(await state(page, 'S => S.undo.length'), steps + 1);
  assert.equal(await page.locator('#markOut').innerText(), `00:0${out.toFixed(3)}`, 'the marks show the dragged Out');
  await page.keyboard.press('Control+z');
  assert.deepEqual(await state(page, 'S => [S.clips[0].in, S.clips[0].out]'), [2, 4]);
  assert.equal(await state(page, 'S => S.undo.length'), steps);

  // A press on a handle that moves nothing adds no empty step and keeps the redo.
  const g3 = await geo();
  await page.mouse.move(g3.px(4), g3.py(40));
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await state(page, 'S => [S.undo.length, S.redo.length, S.clips[0].out]'), [steps, 1, 4]);
  await page.keyboard.press('Control+y');
  assert.deepEqual(await state(page, 'S => [S.clips[0].in, S.clips[0].out]'), [2, out]);
  assert.deepEqual(errors, []);
});

test('scrubbing pauses and resumes playback; a double click selects without seeking', async () => {
  await freshProject(page, [long]);
  await call(page, 'zoom', 'setView', 0, 10);
  await call(page, 'ui/clip_commands', 'setIn', 2);
  await call(page, 'ui/clip_commands', 'setOut', 4);
  await call(page, 'ui/clip_commands', 'addClipOrDone');
  await call(page, 'ui/clip_commands', 'setIn', 3);
  await call(page, 'ui/clip_commands', 'setOut', 6);
  await call(page, 'ui/clip_commands', 'addClipOrDone');
  const g = await geo();

  await page.keyboard.press(' ');
  await page.waitForFunction(() => !document.getElementById('video').paused);
  await page.mouse.move(g.px(7.01), g.py(40));
  await page.mouse.down();
  assert.equal(await page.$eval('#video', (v) => v.paused), true, 'paused while scrubbing');
  assert.equal(await state(page, 'S => S.time'), 7);
  await page.mouse.move(g.px(8.03), g.py(40), { steps: 3 });
  assert.equal(await state(page, 'S => S.time'), 8);
  await page.mouse.up();
  await page.waitForFunction(() => !document.getElementById('video').paused);
  await page.keyboard.press(' ');
  await page.waitForFunction(() => document.getElementById('video').paused);

  // The presses of a double click scrub to the pointer; selecting does not then jump to
  // the clip's In.
  await page.mouse.dblclick(g.px(3.5), g.py(40));
  assert.equal(await state(page, 'S => S.sel'), await state(page, 'S => S.clips[1].id'), 'the last clip holding the time');
  assert.equal(await state(page, 'S => S.time'), 3.48);
  const g2 = await geo(); // the editing hint may have moved the timeline
  await page.mouse.dblclick(g2.px(2.5), g2.py(40));
  assert.equal(await state(page, 'S => S.sel'), await state(page, 'S => S.clips[0].id'));
});

test('the hover tip: time at once, a quantized thumbnail after 90 ms of calm', async () => {
  await freshProject(page, [long]); // 100 s shown: thumbnails snap to 100/150 s
  const g = await geo();
  const shots = [];
  const onRequest = (r) => r.url().includes('/api/thumb') && r.url().includes('h=72') && shots.push(r.url());
  page.on('request', onRequest);
  await page.mouse.move(g.left + 10, g.py(40));
  assert.ok(await page.locator('#tlHover').isVisible());
  assert.equal(await page.$eval('#tlHover', (e) => parseFloat(e.style.left)), 60, 'kept clear of the left edge');
  // A sweep of moves with no calm between them (dispatched in one task) asks for one
  // thumbnail only, 90 ms after the last move, at the quantized time.
  await page.waitForTimeout(150);
  const asked = shots.length;
  await page.evaluate(
    ([left, y]) => {
      const cv = document.getElementById('tlCanvas');
      for (let x = 20; x <= 400; x += 20) {
        cv.dispatchEvent(new PointerEvent('pointermove', { clientX: left + x, clientY: y, bubbles: true }));
      }
    },
    [g.left, g.py(40)],
  );
  const q = 100 / 150;
  const tip = () =>
    page.evaluate(() => {
      const [m, sec] = document.querySelector('#tlHover span').textContent.split(':').map(Number);
      return { t: m * 60 + sec, src: document.querySelector('#tlHover img').getAttribute('src') };
    });
  const { t } = await tip();
  assert.ok(Math.abs(t - (400 / g.W) * 100) < 0.2, `the tip shows the time under the pointer at once (${t})`);
  const want = (Math.round(t / q) * q).toFixed(3);
  await page.waitForFunction((w) => document.querySelector('#tlHover img').getAttribute('src')?.includes(`&t=${w}&`), want);
  await page.waitForTimeout(150);
  assert.equal(shots.length - asked, 1, 'one thumbnail for the whole sweep');
  const src = new URL((await tip()).src, app.origin);
  assert.equal(src.searchParams.get('h'), '72');
  await page.waitForFunction(() => document.querySelector('#tlHover img').complete);
  await screenshot(page, 'timeline-hover');
  await page.mouse.move(g.left + g.W / 2, g.top - 30);
  assert.equal(await page.locator('#tlHover').isVisible(), false, 'leaving hides the tip');
  page.off('request', onRequest);
});

test('drawing 100,000 keyframes zoomed out (figure only)', async (t) => {
  await freshProject(page, [long]);
  const ms = await page.evaluate(async () => {
    const { S } = window.trimora;
    const n = 100000;
    S.kf[S.cur] = { status: 'done', times: Array.from({ length: n }, (_, i) => (i * 100) / n) };
    const { drawTimeline } = await import('/js/ui/timeline.js');
    drawTimeline();
    const runs = 50;
    const t0 = performance.now();
    for (let i = 0; i < runs; i++) drawTimeline();
    return (performance.now() - t0) / runs;
  });
  t.diagnostic(`one timeline draw with 100,000 keyframes: ${ms.toFixed(3)} ms`);
  const g = await geo();
  colourIs(await pixel(g.W / 2, g.H - 4), [111, 122, 140], 'the keyframe lane is solid');
});

test('the backing store follows the device pixel ratio', async () => {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, deviceScaleFactor: 2 });
  const p = await context.newPage();
  await p.goto(app.url);
  await p.waitForFunction(() => window.trimora?.S?.restored === true);
  await p.waitForFunction(() => document.getElementById('tlCanvas').width > 0);
  const [w, h, cw, ch] = await p.$eval('#tlCanvas', (c) => [c.width, c.height, c.clientWidth, c.clientHeight]);
  assert.equal(w, Math.round(cw * 2));
  assert.equal(h, Math.round(ch * 2));
  await p.setViewportSize({ width: 1000, height: 800 });
  await p.waitForFunction((w) => document.getElementById('tlCanvas').width !== w, w);
  const [w2, cw2] = await p.$eval('#tlCanvas', (c) => [c.width, c.clientWidth]);
  assert.equal(w2, Math.round(cw2 * 2), 'resizing redraws at the new size');
  await context.close();
});
