// Rough edges of the page, each at the window size or step that showed it: the transport row
// between 981 and 1190 px, the hint box moving the timeline, the still frame before its first
// picture, the file browser's path after a failed listing, the hover tip after wheel panning
// and over the play button, portrait thumbnails on clip cards, and the ruler's first label
// under the playhead.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { call, fixtures, openEditor, PATIENCE, state, useEditor } from './lib.mjs';
import { freshProject, seekTo } from './editing.mjs';

const ed = useEditor();
let browser, app, page, errors;
let fx;
let portrait;

before(async () => {
  ({ browser, app, page, errors } = await ed.ready);
  fx = fixtures();
  portrait = path.join(fx.dir, 'portrait.mp4');
  if (!fs.existsSync(portrait)) {
    const tmp = `${portrait}.${process.pid}.mp4`;
    const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
      'testsrc2=size=90x160:rate=25:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', tmp], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('ffmpeg failed making the portrait fixture:\n' + r.stderr);
    fs.renameSync(tmp, portrait);
  }
});

const rect = (p, sel) => p.$eval(sel, (el) => el.getBoundingClientRect().toJSON());

// RGBA pixels of a page region as the screen shows it (decoded by the browser itself).
async function shot(p, r) {
  const png = await p.screenshot({ clip: r });
  return p.evaluate(async (b64) => {
    const bmp = await createImageBitmap(await (await fetch('data:image/png;base64,' + b64)).blob());
    const cv = new OffscreenCanvas(bmp.width, bmp.height);
    const ctx = cv.getContext('2d');
    ctx.drawImage(bmp, 0, 0);
    return { w: bmp.width, h: bmp.height, data: [...ctx.getImageData(0, 0, bmp.width, bmp.height).data] };
  }, png.toString('base64'));
}

const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('transport row: every control stays whole and reachable from 981 to 1190 px and beyond', async () => {
  await freshProject(page, [fx.clip25]);
  for (const width of [981, 1000, 1040, 1100, 1150, 1190, 1300, 1600]) {
    await page.setViewportSize({ width, height: 860 });
    await frames();
    const panel = await rect(page, '.panel.viewer');
    for (const sel of ['#btnPlay', '#btnSpeed', '#btnMute', '#volume', '#tcCur']) {
      const r = await rect(page, sel);
      assert.ok(r.width > 0 && r.left >= panel.left && r.right <= panel.right, `${sel} inside the panel at ${width} px`);
      const hit = await page.evaluate(([x, y, s]) => document.elementFromPoint(x, y)?.closest(s) != null, [r.left + r.width / 2, r.top + r.height / 2, sel]);
      assert.ok(hit, `${sel} can be clicked at ${width} px`);
    }
  }
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('showing and hiding the hint box leaves the timeline where it is', async () => {
  await freshProject(page, [fx.clip25]); // keyframes at 0, 1, 2, 3
  const top = async () => (await rect(page, '#tlCanvas')).top;
  const before = await top();
  await call(page, 'ui/clip_commands', 'setIn', 0.52); // not on a keyframe: the lossless warning shows
  await page.waitForSelector('#markHint .hint-row.warn');
  assert.equal(await top(), before, 'with the warning');
  await call(page, 'ui/clip_commands', 'setIn', 1);
  await page.waitForSelector('#markHint', { state: 'hidden' });
  assert.equal(await top(), before, 'without it');
  // While dragging the In handle across keyframes the warning comes and goes; the canvas
  // under the pointer stays put.
  const g = await rect(page, '#tlCanvas');
  const view = await state(page, 'S => S.view');
  const x = (t) => g.left + ((t - view.start) / (view.end - view.start)) * g.width;
  await page.mouse.move(x(1), g.top + 40);
  await page.mouse.down();
  const tops = [];
  for (const t of [1.3, 1.6, 2, 2.4]) {
    await page.mouse.move(x(t), g.top + 40);
    await frames();
    tops.push(await top());
  }
  await page.mouse.up();
  assert.deepEqual(tops, tops.map(() => before));
});

test('the still frame shows nothing until its first picture has loaded', async () => {
  const { page: p, context, errors: errs } = await openEditor(browser, app);
  // Held back: no still frame and no preview copy arrive until the end of the test.
  let release;
  const held = new Promise((r) => (release = r));
  await p.route(/\/api\/(thumb|proxy)/, async (route) => {
    await held;
    await route.continue().catch(() => {});
  });
  p.evaluate(async (f) => (await import('/js/ui/sources.js')).addPaths([f]), fx.legacy);
  await p.waitForFunction(() => Object.values(window.trimora.S.play).includes('still'));
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await p.$eval('#still', (el) => el.hasAttribute('src')), false);
  const scr = await rect(p, '#screen');
  const px = await shot(p, { x: scr.left + scr.width * 0.3, y: scr.top + scr.height * 0.15, width: scr.width * 0.4, height: scr.height * 0.25 });
  let lit = 0;
  for (let i = 0; i < px.data.length; i += 4) if (px.data[i] + px.data[i + 1] + px.data[i + 2] > 30) lit++;
  assert.equal(lit, 0, 'the screen stays black, no broken-image frame');
  release();
  await p.waitForFunction(() => document.getElementById('still').naturalWidth > 0 || window.trimora.S.play[window.trimora.S.cur] === 'proxy', null, { timeout: PATIENCE });
  assert.deepEqual(errs.filter((e) => !/status of 404/.test(e)), []);
  await context.close();
});

test('file browser: after a failed listing the path box names the folder the list shows', async () => {
  await page.evaluate(() => {
    window.__fb = import('/js/ui/filebrowser.js').then((m) => m.fileBrowser({ mode: 'open', kind: 'video', dir: '' }));
  });
  await page.waitForSelector('#dlgFiles[open]');
  await page.waitForFunction(() => !document.querySelector('#fbList .none')?.textContent.startsWith('Loading'));
  const shown = await page.inputValue('#fbPath');
  assert.ok(shown.length > 1, shown);
  await page.fill('#fbPath', path.join(shown, 'no-such-folder-here'));
  await page.press('#fbPath', 'Enter');
  await page.waitForSelector('.toast.error');
  assert.equal(await page.inputValue('#fbPath'), shown);
  await page.evaluate(() => document.getElementById('dlgFiles').close());
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
  errors.length = 0; // the refused listing's 400 in the console
});

test('hover tip: follows a wheel pan, and never covers the play button', async () => {
  await freshProject(page, [fx.clip25]);
  await call(page, 'zoom', 'setView', 0, 1);
  const g = await rect(page, '#tlCanvas');
  const play = await rect(page, '#btnPlay');
  // Right under the play button, where a tip above the timeline would cover it.
  const px = play.left + play.width / 2;
  await page.mouse.move(px, g.top + 50);
  await page.waitForSelector('#tlHover', { state: 'visible' });
  const tip = await rect(page, '#tlHover');
  const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  assert.ok(!overlaps(tip, play), 'the tip is clear of the play button');
  const label = () => page.textContent('#tlHover span');
  const underPointer = async () => {
    const v = await state(page, 'S => S.view');
    const t = v.start + ((px - g.left) / g.width) * (v.end - v.start);
    return page.evaluate(async (t) => (await import('/js/store.js')).fmtT(t), t);
  };
  assert.equal(await label(), await underPointer());
  await page.mouse.wheel(0, 0); // nothing
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, 300); // pans right
  await page.keyboard.up('Shift');
  await page.waitForFunction((v0) => window.trimora.S.view.start > v0, 0);
  assert.equal(await label(), await underPointer(), 'the label follows the pan');
  await page.mouse.move(px, g.top - 40);
});

test('clip cards letterbox portrait pictures', async () => {
  await freshProject(page, [portrait]);
  await call(page, 'ui/clip_commands', 'addWhole', await state(page, 'S => S.cur'));
  await page.waitForFunction(() => {
    const img = document.querySelector('#clipList .clip .thumb img');
    return img && img.complete && img.naturalWidth > 0;
  });
  const r = await rect(page, '#clipList .clip .thumb');
  const px = await shot(page, { x: r.left, y: r.top + r.height / 2 - 2, width: r.width, height: 4 });
  const at = (x) => px.data.slice((px.w * 2 + Math.floor(x)) * 4, (px.w * 2 + Math.floor(x)) * 4 + 3);
  const dark = (c) => c[0] + c[1] + c[2] < 40;
  assert.ok(dark(at(3)) && dark(at(px.w - 4)), 'black bars at the sides: ' + JSON.stringify([at(3), at(px.w - 4), px.w, r]));
  // testsrc2's middle is coloured.
  let lit = 0;
  for (let x = px.w * 0.4; x < px.w * 0.6; x++) if (!dark(at(x))) lit++;
  assert.ok(lit > 0, 'the picture in the middle');
});

test('the first ruler label is readable with the playhead at the start', async () => {
  await freshProject(page, [fx.clip25]);
  const labelPixels = async (x0, x1) => {
    await frames();
    return page.evaluate(([x0, x1]) => {
      const d = document.getElementById('tlCanvas').getContext('2d').getImageData(x0, 1, x1 - x0, 11).data;
      let n = 0;
      // The label's grey-blue, also where it is blended at its edges; not the white playhead's blends.
      for (let i = 0; i < d.length; i += 4) if (d[i] > 40 && d[i + 2] - d[i] >= 12) n++;
      return n;
    }, [x0, x1]);
  };
  await seekTo(page, 2);
  const free = await labelPixels(0, 60);
  assert.ok(free > 10, 'the label "0:00" when the playhead is elsewhere');
  await seekTo(page, 0);
  assert.equal(await labelPixels(0, 8), 0, 'nothing of it under the playhead');
  assert.ok(Math.abs((await labelPixels(0, 70)) - free) <= 2, 'the whole label, just past the playhead');
  assert.deepEqual(errors, []);
});
