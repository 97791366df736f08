// The built-in file browser against the real folder listing: navigation, selection rules,
// save mode, failures and late replies.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { screenshot, state, useEditor } from './lib.mjs';

const ed = useEditor();
let browser, app, page, errors;
let root; // the fixture tree

// root/           a.mp4  b.MKV  notes.txt  one.srt  two.srt  sub/  empty/
// root/sub/       deep/  c.mp4
// home/Videos/    home.mp4      (the server's default folder)
function makeTree(home) {
  root = path.join(home, 'tree');
  const file = (rel, size = 10) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), Buffer.alloc(size));
  };
  file('a.mp4', 2048);
  file('b.MKV');
  file('notes.txt');
  file('one.srt');
  file('two.srt');
  file('sub/c.mp4');
  fs.mkdirSync(path.join(root, 'sub/deep'));
  fs.mkdirSync(path.join(root, 'empty'));
  fs.mkdirSync(path.join(home, 'Videos'));
  fs.writeFileSync(path.join(home, 'Videos/home.mp4'), '');
}

before(async () => {
  ({ browser, app, page, errors } = await ed.ready);
  makeTree(app.home);
});

// Opens the browser; the answer is collected later with answerOf().
async function open(opts) {
  await page.evaluate((o) => {
    window.__fbAnswer = import('/js/ui/filebrowser.js').then((m) => m.fileBrowser(o));
  }, opts);
  await page.waitForSelector('#dlgFiles[open]');
  await page.waitForFunction(() => !document.querySelector('#fbList .none')?.textContent.startsWith('Loading'));
}
const answerOf = () => page.evaluate(() => window.__fbAnswer);
const names = () => page.$$eval('#fbList .row .name', (els) => els.map((e) => e.textContent));
const selected = () => page.$$eval('#fbList .row.sel .name', (els) => els.map((e) => e.textContent));
const row = (name) => page.locator('#fbList .row', { hasText: name }).first();
const text = (sel) => page.textContent(sel);
const folderShown = (p) => page.waitForFunction((want) => document.getElementById('fbPath').value === want, p);

test('without a start folder or lastDir the server’s default folder opens', async () => {
  await state(page, 'S => (S.settings.lastDir = "")');
  await open({ mode: 'open', kind: 'video' });
  assert.equal(await page.inputValue('#fbPath'), path.join(app.home, 'Videos'));
  assert.deepEqual(await names(), ['home.mp4']);
  assert.equal(await text('#fbTitle'), 'Add videos');
  assert.equal(await text('#fbOk'), 'Add');
  assert.ok(await page.locator('#fbOk').isDisabled());
  assert.equal(await page.locator('#fbSaveRow').isVisible(), false);
  assert.equal(await page.inputValue('#fbRoots'), '/');
  await page.keyboard.press('Escape');
  assert.equal(await answerOf(), null, 'closing without a choice answers null');
  assert.equal(await state(page, 'S => S.settings.lastDir'), '', 'a cancelled browser sets nothing');
});

test('navigation, several videos, double click finishes with all selected', async () => {
  await open({ mode: 'open', kind: 'video', dir: root });
  assert.deepEqual(await names(), ['empty', 'sub', 'a.mp4', 'b.MKV']);
  assert.equal(await page.textContent('#fbList .row.file .size'), '2.0 KB');
  await screenshot(page, 'filebrowser-open');

  await row('sub').click();
  await folderShown(path.join(root, 'sub'));
  assert.deepEqual(await names(), ['deep', 'c.mp4']);
  await row('deep').click();
  await folderShown(path.join(root, 'sub', 'deep'));
  assert.equal(await text('#fbList .none'), 'No videos in this folder');
  await page.click('#fbUp');
  await page.click('#fbUp');
  await folderShown(root);

  await row('a.mp4').click();
  await row('b.MKV').click();
  assert.deepEqual(await selected(), ['a.mp4', 'b.MKV']);
  assert.equal(await text('#fbSelInfo'), '2 selected');
  assert.equal(await page.locator('#fbOk').isDisabled(), false);
  await row('a.mp4').click();
  assert.deepEqual(await selected(), ['b.MKV']);
  assert.equal(await text('#fbSelInfo'), '1 selected');

  // "Show all files" lists the other types too, and a new listing clears the selection.
  await page.check('#fbAll');
  await page.waitForFunction(() => document.querySelectorAll('#fbList .row').length === 7);
  assert.deepEqual(await selected(), []);
  await page.uncheck('#fbAll');
  await page.waitForFunction(() => document.querySelectorAll('#fbList .row').length === 4);

  await row('b.MKV').click();
  await row('a.mp4').dblclick();
  assert.deepEqual(await answerOf(), [path.join(root, 'b.MKV'), path.join(root, 'a.mp4')]);
  assert.equal(await page.locator('#dlgFiles').isVisible(), false);
  assert.equal(await state(page, 'S => S.settings.lastDir'), root);
});

test('double-clicking a folder opens it and picks nothing inside it', async () => {
  await open({ mode: 'open', kind: 'video', dir: root });
  // The second click of the double click lands where c.mp4 is listed once "sub" has opened.
  await row('sub').dblclick();
  await folderShown(path.join(root, 'sub'));
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#dlgFiles').isVisible(), true);
  assert.deepEqual(await selected(), []);
  await page.click('#dlgFiles [data-close].btn');
  assert.equal(await answerOf(), null);
});

test('caption files: one at most, and lastDir is left alone', async () => {
  await state(page, 'S => (S.settings.lastDir = "/nowhere")');
  await open({ mode: 'open', kind: 'captions', dir: root });
  assert.equal(await text('#fbTitle'), 'Load captions');
  assert.equal(await text('#fbOk'), 'Load');
  assert.deepEqual(await names(), ['empty', 'sub', 'one.srt', 'two.srt']);
  await row('one.srt').click();
  await row('two.srt').click();
  assert.deepEqual(await selected(), ['two.srt']);
  await row('two.srt').click();
  assert.deepEqual(await selected(), []);
  await row('one.srt').click();
  await page.click('#fbOk');
  assert.deepEqual(await answerOf(), [path.join(root, 'one.srt')]);
  assert.equal(await state(page, 'S => S.settings.lastDir'), '/nowhere');

  await open({ mode: 'open', kind: 'captions', dir: path.join(root, 'empty') });
  assert.equal(await text('#fbList .none'), 'No .srt files in this folder');
  await page.keyboard.press('Escape');
  await answerOf();
});

test('save mode: proposed name, clicking a file copies its name, empty name refused', async () => {
  await open({ mode: 'save', path: path.join(root, 'sub', 'out_edit.mp4') });
  assert.equal(await text('#fbTitle'), 'Export as');
  assert.equal(await text('#fbOk'), 'Save here');
  assert.ok(await page.locator('#fbSaveRow').isVisible());
  assert.equal(await page.inputValue('#fbPath'), path.join(root, 'sub'));
  assert.equal(await page.inputValue('#fbName'), 'out_edit.mp4');
  await row('c.mp4').click();
  assert.equal(await page.inputValue('#fbName'), 'c.mp4');
  assert.equal(await text('#fbSelInfo'), '');

  await page.fill('#fbName', '   ');
  await page.click('#fbOk');
  await page.waitForSelector('.toast:has-text("Type a file name.")');
  assert.ok(await page.locator('#dlgFiles').isVisible());

  await row('deep').click();
  await folderShown(path.join(root, 'sub', 'deep'));
  assert.equal(await text('#fbList .none'), 'This folder is empty');
  await page.fill('#fbName', ' final.mkv ');
  await page.press('#fbName', 'Enter');
  assert.equal(await answerOf(), path.join(root, 'sub', 'deep', 'final.mkv'));
  assert.equal(await state(page, 'S => S.settings.lastDir'), path.join(root, 'sub', 'deep'));
});

test('a typed file path opens its folder with the file chosen, in both modes', async () => {
  await open({ mode: 'open', kind: 'video', dir: root });
  await page.fill('#fbPath', path.join(root, 'sub', 'c.mp4'));
  await page.press('#fbPath', 'Enter');
  await folderShown(path.join(root, 'sub'));
  await page.waitForFunction(() => document.querySelector('#fbList .row.sel'));
  assert.deepEqual(await selected(), ['c.mp4']);
  assert.equal(await page.isDisabled('#fbOk'), false);
  // A file the type filter hides is named, not silently ignored.
  await page.fill('#fbPath', path.join(root, 'notes.txt'));
  await page.press('#fbPath', 'Enter');
  await page.waitForSelector('.toast:has-text("notes.txt is hidden by the file type filter")');
  await folderShown(root);
  assert.deepEqual(await selected(), []);
  await page.keyboard.press('Escape');
  assert.equal(await answerOf(), null);

  await open({ mode: 'save', path: path.join(root, 'out.mp4') });
  await page.fill('#fbPath', path.join(root, 'sub', 'c.mp4'));
  await page.press('#fbPath', 'Enter');
  await folderShown(path.join(root, 'sub'));
  await page.waitForFunction(() => document.getElementById('fbName').value === 'c.mp4');
  await page.press('#fbName', 'Enter');
  assert.equal(await answerOf(), path.join(root, 'sub', 'c.mp4'));
});

test('a folder that cannot be opened shows the server’s error and keeps the listing', async () => {
  await open({ mode: 'open', kind: 'video', dir: root });
  await row('a.mp4').click();
  await page.fill('#fbPath', path.join(root, 'missing'));
  await page.press('#fbPath', 'Enter');
  const t = page.locator('.toast.error').last();
  await t.waitFor();
  assert.match(await t.textContent(), /^cannot open folder: /);
  assert.deepEqual(await names(), ['empty', 'sub', 'a.mp4', 'b.MKV']);
  assert.deepEqual(await selected(), ['a.mp4'], 'the previous listing and selection stay');
  await page.keyboard.press('Escape');
  await answerOf();
});

test('quick clicks through folders: only the last one asked for is shown', async () => {
  // The listing of "sub" is held back until "empty" has been shown.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/fs/list?*', async (route) => {
    if (new URL(route.request().url()).searchParams.get('path') === path.join(root, 'sub')) await held;
    await route.continue();
  });
  try {
    await open({ mode: 'open', kind: 'video', dir: root });
    await row('sub').click();
    await row('empty').click();
    await folderShown(path.join(root, 'empty'));
    release();
    await page.waitForTimeout(300);
    assert.equal(await page.inputValue('#fbPath'), path.join(root, 'empty'));
    assert.equal(await text('#fbList .none'), 'No videos in this folder');
    await page.keyboard.press('Escape');
    await answerOf();
  } finally {
    release();
    await page.unroute('**/api/fs/list?*');
  }
  assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
});

test('a save confirmed before the first listing arrives goes into the folder shown', async () => {
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/fs/list?*', async (route) => {
    await held;
    // Let go by the unroute below once the dialog has answered.
    await route.continue().catch(() => {});
  });
  try {
    await page.evaluate((o) => {
      window.__fbAnswer = import('/js/ui/filebrowser.js').then((m) => m.fileBrowser(o));
    }, { mode: 'save', path: path.join(root, 'sub', 'early.mp4') });
    await page.waitForSelector('#dlgFiles[open]');
    await page.click('#fbOk');
    assert.equal(await answerOf(), path.join(root, 'sub', 'early.mp4'));
  } finally {
    release();
    await page.unroute('**/api/fs/list?*');
  }
});
