// Sources, the viewer and undo against the real program and real ffmpeg: adding through the
// native dialog (a fake zenity), the source list, playback, frame and keyframe stepping,
// still frames and the preview copy, captions over the picture, removing, New and undo.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { call, fixtures, near, screenshot, state, useEditor } from './lib.mjs';

const ed = useEditor({ fakeDialog: true });
let browser, app, page, errors;
let fx;

before(async () => {
  ({ browser, app, page, errors } = await ed.ready);
  fx = fixtures();
});

const idOf = (p) => state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(p)})?.id`);
const until = (expr, arg) => page.waitForFunction(new Function('arg', `const S = window.trimora.S; return (${expr});`), arg);
const toasts = () => page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.innerText));
const clearToasts = () => page.evaluate(() => document.getElementById('toasts').replaceChildren());

// The remove button shows on hover, as for a user.
async function clickRemove(id) {
  await page.hover(`#sourceList .src[data-id="${id}"] .name`);
  await page.click(`#sourceList .src[data-id="${id}"] [data-role="remove"]`);
}

// Seeks through the viewer and waits until the video element has settled there.
async function seekTo(t, quantize = true) {
  await call(page, 'ui/viewer', 'seek', t, quantize);
  await until('!document.getElementById("video").seeking');
  return state(page, 'S => S.time');
}

async function viewerTimes() {
  return page.evaluate(() => ({
    time: window.trimora.S.time,
    video: document.getElementById('video').currentTime,
    frame: document.getElementById('tcFrame').textContent,
    cur: document.getElementById('tcCur').textContent,
  }));
}

test('adding videos through the native dialog lists them and plays the first', async () => {
  app.answerDialog([fx.clip25, fx.square30, fx.third24]);
  await call(page, 'ui/sources', 'addFiles');
  await until('S.sources.length === 3');
  assert.match(app.dialogLog(), /--multiple/);

  assert.deepEqual(await toasts(), ['Added 3 videos']);
  assert.equal(await state(page, 'S => S.undo.length'), 1, 'one undo step for the batch');
  assert.equal(await state(page, 'S => S.settings.lastDir'), fx.dir);
  const clipId = await idOf(fx.clip25);
  assert.equal(await state(page, 'S => S.cur'), clipId);
  assert.equal(await page.textContent('#srcCount'), '3');
  assert.equal(await page.locator('#sourceEmpty').isVisible(), false);

  const rows = await page.$$eval('#sourceList .src', (els) =>
    els.map((e) => ({
      cur: e.classList.contains('cur'),
      title: e.title,
      name: e.querySelector('.name').textContent,
      meta: e.querySelector('.meta').textContent,
      color: e.style.getPropertyValue('--c'),
      thumb: e.querySelector('img.thumb')?.getAttribute('src'),
    })),
  );
  assert.deepEqual(
    rows.map((r) => [r.cur, r.title, r.name, r.meta, r.color]),
    [
      [true, fx.clip25, 'clip25.mp4', '4.00 s · 320×180 · h264 · 25 fps', '#4c8dff'],
      [false, fx.square30, 'square30.mp4', '2.00 s · 240×240 · h264 · 30 fps', '#3ccf91'],
      [false, fx.third24, 'third24.mkv', '2.00 s · 320×240 · h264 · 24 fps', '#ff8a4c'],
    ],
  );
  assert.match(rows[0].thumb, new RegExp(`^/api/thumb\\?id=${clipId}&t=0\\.400&h=108&k=[0-9a-f]{32}$`));
  await until('[...document.querySelectorAll("#sourceList img.thumb")].every((i) => i.complete && i.naturalWidth > 0)');

  // The current source plays directly from the media address.
  await until('document.getElementById("video").readyState >= 2');
  assert.equal(await page.evaluate(() => new URL(document.getElementById('video').src).pathname), `/api/media/${clipId}`);
  assert.equal(await page.evaluate(() => document.getElementById('video').videoWidth), 320);
  await call(page, 'ui/viewer', 'togglePlay');
  await until('S.time > 0.3');
  assert.equal(await page.getAttribute('#btnPlay use', 'href'), '#i-pause');
  await call(page, 'ui/viewer', 'togglePlay');
  await until('document.getElementById("video").paused');
  assert.equal(await page.getAttribute('#btnPlay use', 'href'), '#i-play');
  await screenshot(page, 'sources');

  // A file that is already a source adds nothing: no toast, no undo step.
  await clearToasts();
  app.answerDialog([fx.clip25]);
  await call(page, 'ui/sources', 'addFiles');
  assert.equal(await state(page, 'S => S.sources.length'), 3);
  assert.equal(await state(page, 'S => S.undo.length'), 1);
  assert.deepEqual(await toasts(), []);
  // The dialog opened in the folder the videos came from.
  assert.match(app.dialogLog(), new RegExp(`--filename=${fx.dir}/`));

  // Clicking another entry shows it; clicking the current one changes nothing.
  await page.click('#sourceList .src:nth-child(2) .name');
  assert.equal(await state(page, 'S => S.cur'), await idOf(fx.square30));
  await page.click('#sourceList .src:nth-child(1) .meta');
  assert.equal(await state(page, 'S => S.cur'), clipId);
  assert.deepEqual(errors, []);
});

test('frame steps, second jumps, keyframe jumps and marks move by the right times', async () => {
  const id = await idOf(fx.clip25);
  await until('S.kf[arg]?.status === "done"', id);
  assert.deepEqual(await state(page, `S => S.kf[${JSON.stringify(id)}].times`), [0, 1, 2, 3]);
  await until('document.getElementById("video").readyState >= 1');

  assert.equal(await seekTo(0), 0);
  assert.equal((await viewerTimes()).frame, 'frame 0 · keyframe');
  for (const [op, args, want, frame] of [
    ['stepFrames', [1], 0.04, 'frame 1'],
    ['stepFrames', [1], 0.08, 'frame 2'],
    ['stepFrames', [-1], 0.04, 'frame 1'],
    ['gotoKey', [1], 1, 'frame 25 · keyframe'],
    ['gotoKey', [1], 2, 'frame 50 · keyframe'],
    ['gotoKey', [-1], 1, 'frame 25 · keyframe'], // standing on a keyframe goes to the one before
    ['seekBy', [0.5], 1.48, 'frame 37'], // 1.5 lies inside frame 37
    ['gotoKey', [-1], 1, 'frame 25 · keyframe'],
    ['stepFrames', [-1], 0.96, 'frame 24'],
    ['gotoKey', [1], 1, 'frame 25 · keyframe'],
    ['seekBy', [-5], 0, 'frame 0 · keyframe'],
    ['gotoKey', [-1], 0, 'frame 0 · keyframe'], // nothing before the first
  ]) {
    await call(page, 'ui/viewer', op, ...args);
    await until('!document.getElementById("video").seeking');
    const v = await viewerTimes();
    // The element stands in the middle of the frame; the page's time is the frame's start.
    assert.ok(near(v.time, want, 0.0002), `${op}(${args}) → ${v.time}, want ${want}`);
    assert.ok(near(v.video, want + 0.02, 0.001), `${op}(${args}): video at ${v.video}`);
    assert.equal(v.frame, frame, `${op}(${args})`);
  }
  assert.equal((await viewerTimes()).cur, '00:00.000');
  assert.ok(near(await seekTo(2.345), 2.32, 1e-9), 'a seek lands on the start of its frame');
  assert.equal((await viewerTimes()).cur, '00:02.320');

  // Marks: Out is exclusive, so going to it lands on the last included frame.
  await page.evaluate((id) => Object.assign(window.trimora.S.marks, { [id]: { in: 1, out: 3 } }), id);
  await call(page, 'ui/viewer', 'gotoMark', 'out');
  assert.ok(near(await state(page, 'S => S.time'), 2.96, 1e-9));
  await call(page, 'ui/viewer', 'gotoMark', 'in');
  assert.equal(await state(page, 'S => S.time'), 1);

  // Play In→Out stops on the last frame before Out.
  await page.evaluate((id) => Object.assign(window.trimora.S.marks[id], { in: 1, out: 1.6 }), id);
  await call(page, 'ui/viewer', 'playSelection');
  await until('S.playSelEnd === null && document.getElementById("video").paused');
  assert.ok(near(await state(page, 'S => S.time'), 1.56, 1e-9));

  // Play within 0.05 s of the end starts again from 0.
  await seekTo(4);
  await call(page, 'ui/viewer', 'togglePlay');
  await until('!document.getElementById("video").paused');
  assert.ok((await state(page, 'S => S.time')) < 1);
  await call(page, 'ui/viewer', 'togglePlay');
  await page.evaluate((id) => delete window.trimora.S.marks[id], id);

  // Without a keyframe index the jump explains itself.
  await clearToasts();
  await page.evaluate((id) => (window.trimora.S.kf[id] = { status: 'pending', times: [] }), id);
  await call(page, 'ui/viewer', 'gotoKey', 1);
  await page.evaluate((id) => (window.trimora.S.kf[id] = { status: 'error', times: [] }), id);
  await call(page, 'ui/viewer', 'gotoKey', 1);
  assert.deepEqual(await toasts(), ['Still reading keyframe positions…', 'Keyframe positions are not available for this video.']);
  // A failed index is read again on the next request.
  await call(page, 'keyframes', 'ensureKeyframes', id);
  assert.deepEqual(await state(page, `S => S.kf[${JSON.stringify(id)}]`), {
    status: 'done',
    times: [0, 1, 2, 3],
    frames: { start: 0, tick: 1 / 12800, runs: [[100, 0.04]] },
  });
  assert.deepEqual(errors, []);
});

test('a file the browser cannot decode shows still frames, then plays its preview copy', async () => {
  // Hold the proxy call until the playhead has moved, so that the resume point is known.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/proxy', async (route) => {
    await held;
    await route.continue();
  });
  await page.evaluate(() => {
    window.__msgs = [];
    new MutationObserver(() => {
      const m = document.getElementById('screenMsg');
      if (!m.classList.contains('hidden') && window.__msgs.at(-1) !== m.textContent) window.__msgs.push(m.textContent);
    }).observe(document.getElementById('screenMsg'), { childList: true, characterData: true, subtree: true, attributes: true });
  });
  const add = call(page, 'ui/sources', 'addPaths', [fx.legacy]);
  await until('Object.values(S.play).includes("still")');
  await add;
  const id = await idOf(fx.legacy);
  assert.equal(await state(page, 'S => S.cur'), id);
  assert.equal(await page.locator('#video').isVisible(), false);
  assert.equal(await page.evaluate(() => document.getElementById('video').hasAttribute('src')), false);

  // Still frames follow the playhead after a short calm, at most 360 lines here.
  await seekTo(5.03);
  await until('document.getElementById("still").src.includes("t=5.000")');
  await until('document.getElementById("still").complete && document.getElementById("still").naturalWidth > 0');
  assert.match(await page.getAttribute('#still', 'src'), new RegExp(`^/api/thumb\\?id=${id}&t=5\\.000&h=360&k=[0-9a-f]{32}$`));
  assert.equal(await page.locator('#still').isVisible(), true);
  assert.equal(await page.textContent('#screenMsg'), 'Preview not available — showing still frames.');
  await screenshot(page, 'still');

  release();
  await until('S.play[arg] === "proxy"', id);
  await page.unroute('**/api/proxy');
  await until('document.getElementById("video").readyState >= 1 && !document.getElementById("video").seeking');
  const v = await page.evaluate(() => {
    const el = document.getElementById('video');
    return { src: new URL(el.src).pathname + new URL(el.src).search, t: el.currentTime, w: el.videoWidth };
  });
  assert.match(v.src, new RegExp(`^/api/media/${id}\\?proxy=1&k=[0-9a-f]{32}$`));
  assert.equal(v.w, 640);
  // In the middle of the frame at 5 s, clear of its edges.
  assert.ok(near(v.t, 5.02, 0.001), `resumed at ${v.t}`);
  assert.equal(await page.locator('#screenMsg').isVisible(), false);
  assert.equal(await page.locator('#still').isVisible(), false);
  const msgs = await page.evaluate(() => window.__msgs);
  assert.ok(
    msgs.some((m) => /^This format can't be played by the browser directly\.\nCreating a preview copy… \d+%  \(you can already scrub and cut\)$/.test(m)),
    JSON.stringify(msgs),
  );
  assert.equal(await state(page, `S => S.proxyJob[${JSON.stringify(id)}]`), undefined);

  // With the copy already made, the proxy call answers "ready" and no job is started.
  const jobs = await state(page, 'S => Object.keys(S.jobs).length');
  await page.evaluate((id) => delete window.trimora.S.play[id], id);
  await call(page, 'ui/viewer', 'loadSource', await idOf(fx.clip25));
  await call(page, 'ui/viewer', 'loadSource', id);
  await until('S.play[arg] === "proxy" && document.getElementById("video").readyState >= 1', id);
  assert.equal(await state(page, 'S => Object.keys(S.jobs).length'), jobs);
  assert.deepEqual(errors.filter((e) => !/Failed to load resource|MEDIA_ERR|DEMUXER|format error/i.test(e)), []);
});

test('an audio-only source shows its centred message and no frame counter', async () => {
  await call(page, 'ui/sources', 'addPaths', [fx.tone]);
  const id = await idOf(fx.tone);
  assert.equal(await state(page, 'S => S.cur'), id);
  assert.equal(await page.textContent('#screenMsg'), '♪  Audio only');
  assert.ok(await page.locator('#screenMsg.center').isVisible());
  assert.equal(await page.textContent('#tcFrame'), '');
  assert.deepEqual(await state(page, `S => S.kf[${JSON.stringify(id)}]`), { status: 'done', times: [] });
  const entry = page.locator(`#sourceList .src[data-id="${id}"]`);
  assert.equal(await entry.locator('.thumb.audio').textContent(), '♪');
  assert.equal(await entry.locator('.meta').textContent(), '3.00 s · audio only · aac');
  assert.equal(await page.evaluate(() => document.getElementById('still').hasAttribute('src') && !document.getElementById('still').classList.contains('hidden')), false);
});

test('captions load through the CC chip and show over the picture as the export draws them', async () => {
  const id = await idOf(fx.clip25);
  await call(page, 'ui/viewer', 'loadSource', id);
  await clearToasts();
  app.answerDialog([fx.srt]);
  await page.click(`#sourceList .src[data-id="${id}"] [data-role="cc"]`);
  await until('S.captions[arg]', id);
  assert.deepEqual(await toasts(), ['Loaded 2 captions from "subs.srt"']);
  assert.match(app.dialogLog().trim().split('\n').at(-1), new RegExp(`--filename=${fx.dir}/`));
  assert.doesNotMatch(app.dialogLog().trim().split('\n').at(-1), /--multiple/);
  const chip = page.locator(`#sourceList .src[data-id="${id}"] .chip-btn.cc`);
  assert.equal(await chip.getAttribute('title'), 'Captions: subs.srt (2)\nClick to load a different .srt file.');
  assert.ok(await chip.evaluate((c) => c.classList.contains('on')));

  await seekTo(1.2);
  await until('!document.getElementById("captions").classList.contains("hidden")');
  const shown = await page.evaluate(() => {
    const caps = document.getElementById('captions');
    const el = document.getElementById('screen');
    const scr = el.getBoundingClientRect();
    const blocks = [...caps.querySelectorAll('.cap')].map((b) => ({ html: b.firstElementChild.innerHTML, bottom: b.getBoundingClientRect().bottom }));
    const r = caps.getBoundingClientRect();
    return { blocks, left: r.left - scr.left, width: r.width, screenW: el.clientWidth, screenH: el.clientHeight, u: caps.style.getPropertyValue('--u') };
  });
  assert.deepEqual(shown.blocks.map((b) => b.html), ['Hello <i>world</i>', 'Second line']);
  assert.ok(shown.blocks[0].bottom > shown.blocks[1].bottom, 'the first cue is the lowest');
  // 16:9 picture letterboxed in the screen: the overlay is narrower than the screen, centred.
  const pw = Math.min(shown.screenW, (shown.screenH * 16) / 9);
  const u = Math.min(pw, (pw * 9) / 16) / 288;
  assert.ok(near(shown.width, pw - 20 * u, 0.5), `${shown.width} vs ${pw - 20 * u}`);
  assert.ok(near(shown.left + shown.width / 2, shown.screenW / 2, 0.5));
  assert.ok(near(parseFloat(shown.u), u, 0.001));
  await screenshot(page, 'captions');

  await seekTo(2.5);
  await until('document.querySelectorAll("#captions .cap").length === 1');
  assert.equal(await page.textContent('#captions'), 'Second line');
  await page.evaluate(async () => {
    window.trimora.S.settings.captionStyle = 'box';
    (await import('/js/ui/viewer.js')).layoutCaptions();
  });
  assert.ok(await page.locator('#captions.box').isVisible());
  await page.evaluate(async () => {
    window.trimora.S.settings.captionStyle = 'outline';
    (await import('/js/ui/viewer.js')).layoutCaptions();
  });
  await seekTo(3.5);
  assert.equal(await page.locator('#captions').isVisible(), false);

  // The small × removes them in one undo step; undo brings them back.
  const steps = await state(page, 'S => S.undo.length');
  await page.click(`#sourceList .src[data-id="${id}"] [data-role="cc-x"]`);
  assert.equal(await state(page, `S => S.captions[${JSON.stringify(id)}]`), undefined);
  assert.equal(await chip.getAttribute('title'), 'Load captions (.srt) for this video');
  assert.equal(await state(page, 'S => S.undo.length'), steps + 1);
  await call(page, 'ui/sources', 'undo');
  assert.equal(await state(page, `S => S.captions[${JSON.stringify(id)}].name`), 'subs.srt');

  // A file that is not captions: the server's message, nothing changes.
  await clearToasts();
  app.answerDialog([fx.clip25]);
  await page.click(`#sourceList .src[data-id="${id}"] [data-role="cc"]`);
  await until('document.querySelector("#toasts .toast.error")');
  assert.match((await toasts())[0], /^no captions found in clip25\.mp4/);
  assert.equal(await state(page, `S => S.captions[${JSON.stringify(id)}].name`), 'subs.srt');
  assert.deepEqual(errors.filter((e) => !/Failed to load resource|MEDIA_ERR|DEMUXER|format error/i.test(e)), []);
});

test('removing sources, New project and undo/redo', async () => {
  const ids = await state(page, 'S => S.sources.map((s) => s.id)');
  const sq = await idOf(fx.square30);
  const clip = await idOf(fx.clip25);
  const colors = await state(page, 'S => S.sources.map((s) => s.color)');

  // Without clips a source goes at once.
  await clickRemove(sq);
  assert.equal(await page.locator('#dlgConfirm').isVisible(), false);
  assert.equal(await state(page, 'S => S.sources.length'), ids.length - 1);
  assert.equal(await page.locator('#btnRedo').isDisabled(), true);
  await call(page, 'ui/sources', 'undo');
  assert.deepEqual(await state(page, 'S => S.sources.map((s) => s.id)'), ids);
  assert.deepEqual(await state(page, 'S => S.sources.map((s) => s.color)'), colors, 'undo brings the colour back');
  assert.equal(await page.locator('#btnRedo').isDisabled(), false);
  await call(page, 'ui/sources', 'redo');
  assert.equal(await state(page, `S => S.sources.some((s) => s.id === ${JSON.stringify(sq)})`), false);
  await call(page, 'ui/sources', 'undo');

  // With clips the confirmation names them; Cancel keeps everything.
  await call(page, 'ui/viewer', 'loadSource', clip);
  await page.evaluate((clip) => {
    const { S } = window.trimora;
    S.clips.push({ id: 'k1', src: clip, in: 0, out: 1 }, { id: 'k2', src: clip, in: 1, out: 2 });
    S.sel = 'k1';
  }, clip);
  await clickRemove(clip);
  await page.locator('#dlgConfirm').waitFor();
  assert.equal(
    await page.locator('#cfText').innerText(),
    'Remove "clip25.mp4" and its 2 clips from the project?\n(The file itself is not touched.)',
  );
  assert.equal(await page.textContent('#cfYes'), 'Remove');
  await page.click('#cfNo');
  await until('!document.getElementById("dlgConfirm").open');
  assert.equal(await state(page, 'S => S.clips.length'), 2);
  await clickRemove(clip);
  await page.click('#cfYes');
  await until('S.clips.length === 0');
  assert.equal(await state(page, 'S => S.sel'), null);
  assert.equal(await state(page, 'S => S.cur'), ids.find((i) => i !== clip), 'the first remaining source is shown');
  await call(page, 'ui/sources', 'undo');
  assert.deepEqual(await state(page, 'S => [S.sources.length, S.clips.map((c) => c.id), S.sel]'), [ids.length, ['k1', 'k2'], 'k1']);

  // New project empties everything; undo brings it all back and shows the first source.
  await page.evaluate((clip) => (window.trimora.S.marks[clip] = { in: 1, out: null }), clip);
  const emptied = call(page, 'ui/sources', 'newProject');
  await page.locator('#dlgConfirm').waitFor();
  assert.equal(
    await page.locator('#cfText').innerText(),
    'Start a new, empty project?\nThis removes all sources and clips from the editor (the video files are not touched). You can undo this.',
  );
  await page.click('#cfYes');
  await emptied;
  assert.deepEqual(await state(page, 'S => [S.cur, S.clips.length, Object.keys(S.captions).length, S.time]'), [null, 0, 0, 0]);
  assert.ok(await page.locator('#sourceEmpty').isVisible());
  assert.ok(await page.locator('#noSource').isVisible());
  assert.equal(await page.evaluate(() => document.getElementById('video').hasAttribute('src')), false);
  await call(page, 'ui/sources', 'undo');
  assert.deepEqual(await state(page, 'S => S.sources.map((s) => s.id)'), ids);
  assert.equal(await state(page, 'S => S.clips.length'), 2);
  assert.equal(await state(page, `S => S.captions[${JSON.stringify(clip)}].name`), 'subs.srt');
  assert.equal(await state(page, 'S => S.cur'), ids[0]);
  assert.deepEqual(await state(page, 'S => S.marks'), {}, 'scratch marks stay empty');

  // Undoing the very first add empties the viewer.
  while (await state(page, 'S => S.undo.length')) await call(page, 'ui/sources', 'undo');
  assert.equal(await state(page, 'S => S.sources.length'), 0);
  assert.ok(await page.locator('#noSource').isVisible());
  assert.equal(await page.locator('#btnUndo').isDisabled(), true);
  assert.deepEqual(errors.filter((e) => !/Failed to load resource|MEDIA_ERR|DEMUXER|format error/i.test(e)), []);
});

test('picking falls back to the built-in browser when the dialog program fails', async () => {
  await clearToasts();
  app.answerDialog(['!exit 3']);
  const pick = call(page, 'ui/sources', 'pickFiles', 'video', '', false);
  await page.locator('#dlgFiles').waitFor();
  assert.deepEqual(await toasts(), ['The file dialog could not be opened, using the built-in browser instead.']);
  await page.click('#dlgFiles [data-close]');
  assert.deepEqual(await pick, []);

  // A cancelled native dialog answers nothing and opens nothing else.
  app.answerDialog([]);
  assert.deepEqual(await call(page, 'ui/sources', 'pickFiles', 'video', path.dirname(fx.clip25), false), []);
  assert.equal(await page.locator('#dlgFiles').isVisible(), false);
});
