// Keeping and sharing a cut: project files through the menu and its keys, segment lists out
// and back in, clip names, frame snapshots and the recent videos list.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call, fixtures, launchBrowser, openEditor, PATIENCE, startTrimora, state } from './lib.mjs';

let browser;
let fx;
let work;
const apps = [];

before(async () => {
  fx = fixtures();
  browser = await launchBrowser();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-e2e-keep-'));
});

after(async () => {
  await browser?.close();
  for (const a of apps) {
    await a.stop();
    a.cleanup();
  }
  fs.rmSync(work, { recursive: true, force: true });
});

async function start(opts) {
  const app = await startTrimora(opts);
  apps.push(app);
  return app;
}

// Sources in a folder of the test's own, since snapshots are written beside them.
function copies(dir, ...files) {
  fs.mkdirSync(dir, { recursive: true });
  return files.map((f) => {
    const to = path.join(dir, path.basename(f));
    fs.copyFileSync(f, to);
    return to;
  });
}

const toastText = (page) => page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent).join('\n'));
async function waitToast(page, re) {
  await page.waitForFunction(
    (src) => [...document.querySelectorAll('#toasts .toast')].some((t) => new RegExp(src).test(t.textContent)),
    re.source,
    { timeout: PATIENCE },
  );
}
const clipsOf = (page) => state(page, 'S => S.clips.map((c) => [S.sources.find((s) => s.id === c.src)?.name, c.in, c.out, c.name ?? null])');
const menu = async (page, item) => {
  await page.click('#btnProject');
  await page.click(`#projectMenu [data-menu="${item}"]`);
};

test('projects: save and open through the menu and keys, undo of an open, damaged files refused', async () => {
  const app = await start({ fakeDialog: true });
  const { page, errors } = await openEditor(browser, app);
  const dir = path.join(work, 'proj');
  const [a, b] = copies(dir, fx.clip25, fx.square30);
  await call(page, 'ui/sources', 'addPaths', [a, b]);
  const [ida, idb] = await state(page, 'S => S.sources.map((s) => s.id)');
  await call(page, 'ui/viewer', 'loadSource', ida);
  await call(page, 'ui/clip_commands', 'setIn', 1);
  await call(page, 'ui/clip_commands', 'setOut', 2.5);
  await call(page, 'ui/clip_commands', 'addClipOrDone');
  await call(page, 'ui/clip_commands', 'addWhole', idb);

  // A name typed on the card, while the strip is rebuilt under it (as when a keyframe index
  // arrives): the box stays open with what was typed.
  await page.click('.clip:first-child .clip-name');
  await page.keyboard.type('Opening');
  await call(page, 'ui/clips', 'renderClips');
  assert.equal(await page.inputValue('.clip:first-child .clip-name-input'), 'Opening');
  await page.fill('.clip-name-input', 'Opening, "wide" été');
  await page.keyboard.press('Enter');
  const before = await clipsOf(page);
  assert.equal(before[0][3], 'Opening, "wide" été');

  // Save through the menu.
  const p1 = path.join(dir, 'first.trimora');
  app.answerDialog([p1]);
  await menu(page, 'saveProject');
  await waitToast(page, /Saved the project as first\.trimora/);
  const saved = JSON.parse(fs.readFileSync(p1, 'utf8'));
  assert.equal(saved.format, 'trimora-project');
  assert.deepEqual(saved.sources.map((s) => s.relativePath), ['clip25.mp4', 'square30.mp4']);
  assert.equal(saved.clips[0].name, 'Opening, "wide" été');

  // Save again with Ctrl+Shift+S under another name, after one more change.
  await call(page, 'ui/clip_commands', 'deleteClip', (await state(page, 'S => S.clips[1].id')));
  const p2 = path.join(dir, 'second');
  app.answerDialog([p2]);
  await page.keyboard.press('Control+Shift+S');
  await waitToast(page, /second\.trimora/);
  assert.equal(JSON.parse(fs.readFileSync(p2 + '.trimora', 'utf8')).clips.length, 1);

  // Move the folder, then open the first project with Ctrl+O: both sources found again.
  const moved = path.join(work, 'moved');
  fs.renameSync(dir, moved);
  await page.click('#btnNew');
  await page.click('#cfYes');
  await page.waitForFunction(() => window.trimora.S.sources.length === 0);
  app.answerDialog([path.join(moved, 'first.trimora')]);
  await page.keyboard.press('Control+o');
  await page.waitForFunction(() => window.trimora.S.clips.length === 2, null, { timeout: PATIENCE });
  assert.deepEqual(await clipsOf(page), before);
  assert.deepEqual(await state(page, 'S => S.sources.map((s) => s.path)'), [path.join(moved, 'clip25.mp4'), path.join(moved, 'square30.mp4')]);

  // One undo step takes the whole open back.
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => window.trimora.S.sources.length === 0);
  await page.keyboard.press('Control+y');
  await page.waitForFunction(() => window.trimora.S.clips.length === 2);

  // A missing source is named; its clips stay, greyed, until it is located.
  fs.rmSync(path.join(moved, 'square30.mp4'));
  app.answerDialog([path.join(moved, 'first.trimora')]);
  await menu(page, 'openProject');
  await waitToast(page, /1 video of the project could not be found \(use Locate… in the list of sources\):\nsquare30\.mp4/);
  assert.deepEqual((await clipsOf(page)).map((c) => c[0]), ['clip25.mp4', 'square30.mp4']);
  assert.equal(await page.locator('.src.missing').count(), 1);

  // Damaged and newer files change nothing.
  const now = await clipsOf(page);
  fs.writeFileSync(path.join(moved, 'bad.trimora'), '{"format": "trimora-project", "version": 1, "sources": [');
  fs.writeFileSync(path.join(moved, 'new.trimora'), JSON.stringify({ format: 'trimora-project', version: 9, sources: [] }));
  app.answerDialog([path.join(moved, 'bad.trimora')]);
  await page.keyboard.press('Control+o');
  await waitToast(page, /the project file is damaged/);
  app.answerDialog([path.join(moved, 'new.trimora')]);
  await menu(page, 'openProject');
  await waitToast(page, /saved by a newer Trimora/);
  assert.deepEqual(await clipsOf(page), now);
  assert.match(app.dialogLog(), /Projects/);
  // The refused files answer 400, and thumbnails of the sources whose files this test moved
  // away fail with 500, as they should; nothing else may fail.
  assert.deepEqual(errors.filter((e) => !/status of (400|500)/.test(e)), []);
});

test('projects open through the built-in browser where there is no native dialog', async () => {
  const app = await start();
  const { page } = await openEditor(browser, app);
  const dir = path.join(work, 'builtin');
  const [a] = copies(dir, fx.clip25);
  await call(page, 'ui/sources', 'addPaths', [a]);
  await call(page, 'ui/clip_commands', 'addWhole', await state(page, 'S => S.sources[0].id'));
  await menu(page, 'saveProject');
  await page.waitForSelector('#dlgFiles[open]');
  assert.equal(await page.textContent('#fbTitle'), 'Save project');
  await page.fill('#fbName', 'kept.trimora');
  await page.click('#fbOk');
  await waitToast(page, /kept\.trimora/);

  await page.keyboard.press('Control+o');
  await page.waitForSelector('#dlgFiles[open] #fbList .row');
  assert.equal(await page.textContent('#fbTitle'), 'Open project');
  const rows = await page.$$eval('#fbList .row', (els) => els.map((e) => e.textContent));
  assert.ok(rows.some((r) => r.includes('kept.trimora')) && !rows.some((r) => r.includes('clip25')), rows.join(','));
  await page.locator('#fbList .row', { hasText: 'kept.trimora' }).dblclick();
  await waitToast(page, /Opened kept\.trimora/);
  assert.equal(await state(page, 'S => S.clips.length'), 1);
});

test('segment lists: CSV and cut list saved through the Save box, back in as one undo step, bad lines named', async () => {
  const app = await start();
  const { page, errors } = await openEditor(browser, app);
  const dir = path.join(work, 'lists');
  const [clip] = copies(dir, fx.clip25);
  await call(page, 'ui/sources', 'addPaths', [clip]);
  const id = await state(page, 'S => S.sources[0].id');
  await call(page, 'ui/viewer', 'loadSource', id);
  for (const [i, o] of [[0.5, 1.5], [2, 3.2]]) {
    await call(page, 'ui/clip_commands', 'setIn', i);
    await call(page, 'ui/clip_commands', 'setOut', o);
    await call(page, 'ui/clip_commands', 'addClipOrDone');
  }
  await page.evaluate(() => {
    window.trimora.S.clips[0].name = 'Één, "twee", drie';
  });
  const want = await clipsOf(page);

  // No native dialog here: the built-in browser asks where, beside the source by default.
  const read = async (item) => {
    await menu(page, item);
    await page.waitForSelector('#dlgFiles[open]');
    assert.equal(await page.textContent('#fbTitle'), 'Save clip list');
    const name = await page.inputValue('#fbName');
    await page.click('#fbOk');
    await waitToast(page, new RegExp(`Saved 2 clips as ${name.replace('.', '\\.')}`));
    const shown = page.locator('#toasts .toast', { hasText: name }).locator('.toast-btn', { hasText: 'Show in folder' });
    assert.equal(await shown.getAttribute('data-path'), path.join(dir, name));
    return { name, text: fs.readFileSync(path.join(dir, name), 'utf8') };
  };
  const csv = await read('exportCSV');
  assert.equal(csv.name, 'clip25_clips.csv');
  assert.match(csv.text, /^source,in,out,name\r\n/);
  assert.match(csv.text, /"Één, ""twee"", drie"/);
  const cuts = await read('exportCutList');
  assert.equal(cuts.name, 'clip25_cuts.txt');
  assert.match(cuts.text, /^# .*clip25\.mp4\n00:00:00\.500 00:00:01\.500 Één, "twee", drie\n/);

  for (const file of [csv, cuts]) {
    await page.evaluate(() => {
      window.trimora.S.clips = [];
    });
    await menu(page, 'importSegments').catch(() => {});
    await page.setInputFiles('#segFile', { name: file.name, mimeType: 'text/plain', buffer: Buffer.from(file.text) });
    await page.waitForFunction(() => window.trimora.S.clips.length === 2);
    assert.deepEqual(await clipsOf(page), want, file.name);
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => window.trimora.S.clips.length === 0);
  }

  // A CSV naming a video by full path that is not open opens it first.
  await page.click('#btnNew');
  await page.click('#cfYes');
  await page.waitForFunction(() => window.trimora.S.sources.length === 0);
  await page.setInputFiles('#segFile', { name: csv.name, mimeType: 'text/csv', buffer: Buffer.from(csv.text) });
  await page.waitForFunction(() => window.trimora.S.clips.length === 2);
  assert.deepEqual(await state(page, 'S => S.sources.map((s) => s.path)'), [clip]);
  assert.deepEqual(await clipsOf(page), want);
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => window.trimora.S.clips.length === 0 && window.trimora.S.sources.length === 1);

  // A plain list without a source line goes to the current video; bad lines are named.
  await page.setInputFiles('#segFile', {
    name: 'mixed.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from('0:01 0:02 good\n3 2 backwards\n1 9 too long\n'),
  });
  await waitToast(page, /Imported 1 clip; 2 lines refused:\nline 2: In must be before Out\nline 3: 00:00:09\.000 is past the end of clip25\.mp4/);
  assert.deepEqual((await clipsOf(page)).map((c) => c[3]), ['good']);
  assert.deepEqual(errors, []);
});

test('save frame: F beside the source, Shift+F where the dialog says, a toast to show it', async () => {
  const app = await start({ fakeDialog: true });
  const { page, errors } = await openEditor(browser, app);
  const dir = path.join(work, 'frames');
  const [a] = copies(dir, fx.clip25);
  await call(page, 'ui/sources', 'addPaths', [a]);
  await call(page, 'ui/viewer', 'seek', 1.28);
  await page.waitForFunction(() => Math.abs(window.trimora.S.time - 1.28) < 0.001);
  await page.keyboard.press('f');
  await waitToast(page, /Saved clip25_00-00-01\.280\.png/);
  assert.ok(fs.existsSync(path.join(dir, 'clip25_00-00-01.280.png')));
  assert.equal(await page.locator('#toasts .toast-btn', { hasText: 'Show in folder' }).count() > 0, true);

  const chosen = path.join(work, 'chosen-frame.png');
  app.answerDialog([chosen]);
  await page.keyboard.press('Shift+F');
  await waitToast(page, /Saved chosen-frame\.png/);
  assert.ok(fs.existsSync(chosen));
  assert.match(app.dialogLog(), /clip25_00-00-01\.280\.png/);

  await menu(page, 'saveFrame');
  await waitToast(page, /Saved clip25_00-00-01\.280 \(2\)\.png/);
  const help = await page.textContent('#dlgHelp');
  assert.match(help, /Save frame/);
  assert.deepEqual(errors, []);
});

test('recent videos: listed when the editor is empty, missing ones greyed, a click adds again', async () => {
  const app = await start();
  const { page, errors } = await openEditor(browser, app);
  const dir = path.join(work, 'recent');
  const failed = [];
  page.on('response', (r) => r.status() >= 500 && failed.push(r.url()));
  const files = copies(dir, fx.clip25, fx.square30, fx.third24);
  await call(page, 'ui/sources', 'addPaths', files);
  const gone = await state(page, `S => S.sources[1].id`);
  await page.click('#btnNew');
  await page.click('#cfYes');
  await page.waitForSelector('#recentBox:not(.hidden) .recent-item');
  const names = await page.$$eval('.recent-item .recent-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ['third24.mkv', 'square30.mp4', 'clip25.mp4']);

  // Gone from disk: greyed out once the next empty state checks.
  fs.rmSync(files[1]);
  await call(page, 'ui/sources', 'addPaths', [files[0]]);
  await page.waitForFunction(() => window.trimora.S.sources.length === 1);
  await page.keyboard.press('Control+z');
  await page.waitForSelector('.recent-item.missing');
  assert.deepEqual(await page.$$eval('.recent-item.missing .recent-name', (els) => els.map((e) => e.textContent)), ['square30.mp4']);

  await page.locator('.recent-item', { hasText: 'third24.mkv' }).click();
  await page.waitForFunction(() => window.trimora.S.sources.length === 1);
  assert.equal(await state(page, 'S => S.sources[0].name'), 'third24.mkv');
  assert.ok(await page.isHidden('#recentBox'));

  // The list lives in the session store (saved a moment after a change).
  const file = path.join(app.home, '.config', 'trimora', 'session.json');
  const until = Date.now() + 10000;
  let stored = null;
  while (Date.now() < until) {
    try {
      stored = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (stored.recent?.[0] === files[2] && stored.sources?.length === 1) break;
    } catch {
      // not written yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(stored.recent, [files[2], files[0], files[1]]);
  // Pictures of the removed video still queued when it went may fail; nothing else.
  assert.deepEqual(failed.filter((u) => !u.includes('id=' + gone)), []);
  assert.equal(errors.filter((e) => !/status of 500/.test(e)).length, 0, errors.join('\n'));
});
