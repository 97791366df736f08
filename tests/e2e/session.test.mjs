// Session autosave and restore with the real program: a project survives a restart, missing
// files stay as greyed stand-ins with their toasts, the unload save catches the last change, and a project
// that cannot be loaded (no ffmpeg, or none of its videos found) is kept.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { call, fixtures, launchBrowser, openEditor, screenshot, startTrimora, state } from './lib.mjs';

let browser;
let fx;
const apps = [];

before(async () => {
  fx = fixtures();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const a of apps) {
    await a.stop();
    a.cleanup();
  }
});

async function start(opts) {
  const app = await startTrimora(opts);
  apps.push(app);
  return app;
}

const sessionFile = (app) => path.join(app.home, '.config', 'trimora', 'session.json');
const readSession = (app) => JSON.parse(fs.readFileSync(sessionFile(app), 'utf8'));
function writeSession(app, doc) {
  fs.mkdirSync(path.dirname(sessionFile(app)), { recursive: true });
  fs.writeFileSync(sessionFile(app), JSON.stringify(doc));
}

// Waits until the stored document satisfies ok (saves are debounced and asynchronous).
async function storedWhen(app, ok, what) {
  const until = Date.now() + 8000;
  for (;;) {
    let doc = null;
    try {
      doc = readSession(app);
    } catch {
      // not written yet
    }
    if (doc && ok(doc)) return doc;
    if (Date.now() > until) assert.fail(`the stored session never ${what}: ${JSON.stringify(doc)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const toasts = (page) => page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));
const idOf = (page, p) => state(page, `S => S.sources.find((s) => s.path === ${JSON.stringify(p)}).id`);

test('a project survives closing the page and restarting the program', async () => {
  const app1 = await start();
  const { page, context, errors } = await openEditor(browser, app1);
  await call(page, 'ui/sources', 'addPaths', [fx.clip25, fx.square30, fx.third24]);
  const [a, b, c] = [await idOf(page, fx.clip25), await idOf(page, fx.square30), await idOf(page, fx.third24)];

  // Captions through the page: the CC chip and the built-in browser.
  await page.click(`.src[data-id="${a}"] [data-role="cc"]`);
  await page.waitForSelector('#dlgFiles[open] #fbList .row');
  await page.locator('#fbList .row', { hasText: 'subs.srt' }).click();
  await page.click('#fbOk');
  await page.waitForFunction((id) => window.trimora.S.captions[id]?.cues.length === 2, a);

  // Two clips, then a scratch mark on the third video, which stays current.
  await call(page, 'ui/viewer', 'loadSource', a);
  await call(page, 'ui/clip_commands', 'setIn', 1);
  await call(page, 'ui/clip_commands', 'setOut', 2.5);
  await call(page, 'ui/clip_commands', 'addClipOrDone');
  await call(page, 'ui/clip_commands', 'addWhole', b);
  await call(page, 'ui/viewer', 'loadSource', c);
  await call(page, 'ui/clip_commands', 'setIn', 0.5);

  // Settings through the export dialog.
  await page.click('#btnExport');
  await page.check('#dlgExport input[name="mode"][value="gif"]');
  await page.selectOption('#exGifFPS', '10');
  await page.click('#dlgExport .dlg-foot [data-close]');
  await storedWhen(app1, (d) => d.settings.gifFps === '10', 'took the GIF rate');

  // Seeking alone does not save; closing the page does.
  await call(page, 'ui/viewer', 'seek', 1.25);
  await page.close();
  const doc = await storedWhen(app1, (d) => d.time === 1.25, 'took the playhead from the unload save');
  await context.close();
  assert.deepEqual(errors, []);

  assert.equal(doc.version, 1);
  assert.deepEqual(doc.sources, [fx.clip25, fx.square30, fx.third24]);
  assert.equal(doc.clips.length, 2);
  assert.deepEqual(doc.clips[0], { path: fx.clip25, in: 1, out: 2.5 });
  assert.deepEqual([doc.clips[1].path, doc.clips[1].in], [fx.square30, 0]);
  assert.ok(Math.abs(doc.clips[1].out - 2) < 0.05, 'the whole of the 2 s video');
  assert.equal(doc.current, fx.third24);
  assert.deepEqual(doc.marks, { [fx.third24]: { in: 0.5, out: null } });
  assert.deepEqual(doc.captions, { [fx.clip25]: fx.srt });
  assert.equal(doc.settings.mode, 'gif');
  for (const k of ['gifLoop', 'lastDir', 'volume', 'muted']) assert.ok(k in doc.settings, k);

  await app1.stop();
  const app2 = await start();
  writeSession(app2, doc);
  const p2 = await openEditor(browser, app2);
  const S = await state(
    p2.page,
    `S => ({
      sources: S.sources.map((s) => [s.path, s.color]),
      clips: S.clips.map((c) => [S.sources.find((s) => s.id === c.src).path, c.in, c.out]),
      marks: Object.entries(S.marks).filter(([, m]) => m.in != null || m.out != null)
        .map(([id, m]) => [S.sources.find((s) => s.id === id).path, m.in, m.out]),
      captions: Object.entries(S.captions).map(([id, f]) => [S.sources.find((s) => s.id === id).path, f.name, f.cues.length]),
      cur: S.sources.find((s) => s.id === S.cur)?.path,
      time: S.time,
      mode: S.settings.mode,
      gifFps: S.settings.gifFps,
      undo: S.undo.length,
    })`,
  );
  assert.deepEqual(S.sources, [
    [fx.clip25, '#4c8dff'],
    [fx.square30, '#3ccf91'],
    [fx.third24, '#ff8a4c'],
  ]);
  assert.deepEqual(S.clips, doc.clips.map((x) => [x.path, x.in, x.out]));
  assert.deepEqual(S.marks, [[fx.third24, 0.5, null]]);
  assert.deepEqual(S.captions, [[fx.clip25, 'subs.srt', 2]]);
  assert.equal(S.cur, fx.third24);
  assert.equal(S.time, 1.25);
  assert.deepEqual([S.mode, S.gifFps, S.undo], ['gif', '10', 0]);
  assert.equal(await p2.page.locator('#clipList .clip').count(), 2);
  assert.equal(await p2.page.textContent('#tcCur'), '00:01.250');
  await screenshot(p2.page, 'session-restored');
  assert.deepEqual(p2.errors, []);
  await p2.context.close();
});

test('missing videos stay greyed and caption files drop out, with one toast each', async () => {
  const app = await start();
  const gone = path.join(app.home, 'gone.mp4');
  const old = { mode: 'encode', quality: 26, gifFps: '12', captionStyle: 'box' }; // an older page: no gifLoop
  writeSession(app, {
    version: 1,
    sources: [gone, fx.square30, fx.third24],
    clips: [
      { path: gone, in: 0, out: 1 },
      { path: fx.square30, in: 0.5, out: 1.5 },
      { path: fx.square30, in: 1, out: 1 },
      { path: fx.third24, in: 0, out: 1 },
    ],
    current: gone,
    time: 0.5,
    marks: { [gone]: { in: 1, out: 2 } },
    captions: { [fx.third24]: path.join(app.home, 'lost.srt') },
    settings: old,
  });
  const { page, context } = await openEditor(browser, app);
  assert.deepEqual(await toasts(page), [
    '1 video from your last session could not be found (use Locate… on it to find it):\ngone.mp4',
    'Captions from your last session could not be loaded:\nlost.srt',
  ]);
  assert.equal(await page.locator('#toasts .toast.error').count(), 2);
  const S = await state(
    page,
    `S => ({
      sources: S.sources.map((s) => s.name),
      clips: S.clips.map((c) => [S.sources.find((s) => s.id === c.src).name, c.in, c.out]),
      cur: S.sources.find((s) => s.id === S.cur)?.name,
      marks: Object.values(S.marks).filter((m) => m.in != null || m.out != null).length,
      captions: Object.keys(S.captions).length,
      settings: S.settings,
    })`,
  );
  assert.deepEqual(S.sources, ['gone.mp4', 'square30.mp4', 'third24.mkv']);
  assert.deepEqual(S.clips, [['gone.mp4', 0, 1], ['square30.mp4', 0.5, 1.5], ['third24.mkv', 0, 1]]);
  assert.equal(S.cur, 'square30.mp4', 'the missing current video gives way to the first source found');
  assert.deepEqual([S.marks, S.captions], [1, 0]);
  assert.equal(await page.locator('.src.missing [data-role="locate"]').count(), 1);
  assert.equal(S.settings.gifLoop, true, 'a key the older page did not store takes its default');
  assert.deepEqual([S.settings.mode, S.settings.quality, S.settings.gifFps, S.settings.captionStyle], ['encode', 26, '12', 'box']);

  // The next change writes the project with the missing video still in it, and without the
  // captions that were lost.
  await page.click('#modeSeg [data-mode="copy"]');
  const doc = await storedWhen(app, (d) => d.settings?.mode === 'copy', 'took the change');
  assert.deepEqual(doc.sources, [gone, fx.square30, fx.third24]);
  assert.deepEqual(doc.captions, {});
  assert.deepEqual(doc.marks, { [gone]: { in: 1, out: 2 } });
  assert.equal(doc.clips.length, 3);
  await context.close();
});

test('an empty stored document starts an empty project with default settings', async () => {
  const app = await start();
  writeSession(app, {});
  const { page, context } = await openEditor(browser, app);
  const S = await state(page, 'S => ({ n: S.sources.length + S.clips.length, settings: S.settings })');
  const defaults = await page.evaluate(async () => ({ ...(await import('/js/rules/settings.js')).DEFAULTS }));
  assert.deepEqual(S, { n: 0, settings: defaults });
  assert.deepEqual(await toasts(page), []);
  await context.close();
});

test('a change made just before the page closes is still saved', async () => {
  const app = await start();
  const { page, context } = await openEditor(browser, app);
  await page.click('#modeSeg [data-mode="encode"]');
  await page.close(); // well within the 700 ms of the debounced save
  const doc = await storedWhen(app, (d) => d.settings?.mode === 'encode', 'took the last change');
  assert.deepEqual([doc.sources, doc.clips, doc.current], [[], [], null]);
  await context.close();
});

test('a stored project that cannot be loaded is kept until it loads again', async () => {
  const project = {
    version: 1,
    sources: [fx.clip25],
    clips: [{ path: fx.clip25, in: 1, out: 2 }],
    current: fx.clip25,
    time: 1.5,
    marks: { [fx.clip25]: { in: 3, out: null } },
    captions: { [fx.clip25]: fx.srt },
    settings: { mode: 'copy' },
  };
  const keeps = (d) => {
    for (const k of ['sources', 'clips', 'current', 'time', 'marks', 'captions']) assert.deepEqual(d[k], project[k], k);
  };

  // Without ffmpeg nothing can be probed: the settings apply, the project waits.
  const noff = await start({ args: ['--ffmpeg', '/nonexistent/ffmpeg', '--ffprobe', '/nonexistent/ffprobe'] });
  writeSession(noff, project);
  let { page, context } = await openEditor(browser, noff);
  assert.deepEqual(await toasts(page), ['Your last project is kept and opens again once ffmpeg is available.']);
  assert.equal(await state(page, 'S => S.sources.length'), 0);
  await page.click('#modeSeg [data-mode="gif"]');
  keeps(await storedWhen(noff, (d) => d.settings?.mode === 'gif', 'took the change'));
  await page.close();
  await context.close();
  keeps(readSession(noff));

  // With ffmpeg back, the kept project loads as it was.
  const app = await start();
  writeSession(app, readSession(noff));
  ({ page, context } = await openEditor(browser, app));
  assert.deepEqual(
    await state(page, 'S => [S.sources.length, S.clips.length, S.time, Object.keys(S.captions).length, S.settings.mode]'),
    [1, 1, 1.5, 1, 'gif'],
  );
  await context.close();

  // None of the videos found (an unplugged drive): the toast names them, and the project stays
  // stored until the user starts working on another one.
  const lost = { ...project, sources: ['/unplugged/trip.mp4'], clips: [{ path: '/unplugged/trip.mp4', in: 0, out: 1 }], current: null };
  const app2 = await start();
  writeSession(app2, lost);
  ({ page, context } = await openEditor(browser, app2));
  assert.deepEqual(await toasts(page), ['1 video from your last session could not be found (use Locate… on it to find it):\ntrip.mp4']);
  await page.click('#modeSeg [data-mode="encode"]');
  const kept = await storedWhen(app2, (d) => d.settings?.mode === 'encode', 'took the change');
  assert.deepEqual([kept.sources, kept.clips], [lost.sources, lost.clips]);
  await call(page, 'ui/sources', 'addPaths', [fx.square30]);
  const fresh = await storedWhen(app2, (d) => d.sources?.[1] === fx.square30, 'took the new video');
  assert.deepEqual([fresh.sources, fresh.clips], [[lost.sources[0], fx.square30], lost.clips], 'the missing video stays to be located');
  await context.close();
});
