// Input bindings against the real program: the key table with its modifiers and default
// suppression, buttons that give up focus, keys ignored in text fields and dialogs, the
// editable time fields, the top bar, and files dropped on the page.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { call, PATIENCE, state, useEditor } from './lib.mjs';
import { freshProject, lastToast, longFixture, round3, seekTo } from './editing.mjs';

const ed = useEditor();
let browser, page, errors;
let long;

before(async () => {
  ({ browser, page, errors } = await ed.ready);
  long = longFixture();
  // Records, after the page's own handler, whether each key press kept its default.
  await page.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (e) => window.__keys.push([e.key, e.defaultPrevented]));
  });
});

const now = async () => round3(await state(page, 'S => S.time'));
const paused = () => page.$eval('#video', (v) => v.paused);
const settle = () => page.waitForFunction(() => !document.getElementById('video').seeking);
const lastKey = () => page.evaluate(() => window.__keys[window.__keys.length - 1]);

async function press(key) {
  await page.keyboard.press(key);
  await settle();
}

test('shuttle: L plays and doubles up to 8x, K pauses, J plays backwards and doubles, K+J / K+L step a frame; the speed menu; ? opens help', async () => {
  await freshProject(page, [long]);
  await seekTo(page, 50);
  const speed = () =>
    page.evaluate(() => {
      const v = document.getElementById('video');
      const badge = document.getElementById('speedBadge');
      return [window.trimora.S.rate, v.playbackRate, document.getElementById('btnSpeed').textContent, badge.hidden || badge.classList.contains('hidden') ? null : badge.textContent];
    });
  await press('l');
  await page.waitForFunction(() => !document.getElementById('video').paused);
  assert.deepEqual(await speed(), [1, 1, '1×', null]);
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await press('L');
    seen.push(await speed());
  }
  assert.deepEqual(seen, [[2, 2, '2×', '2×'], [4, 4, '4×', '4×'], [8, 8, '8×', '8×'], [8, 8, '8×', '8×']]);
  await press('k');
  assert.equal(await paused(), true);
  await press('k');
  assert.equal(await paused(), true, 'K only pauses');
  await press('l');
  assert.deepEqual(await speed(), [1, 1, '1×', null], 'from a pause L starts at normal speed');
  await press('k');

  // J plays backwards (the element paused, the playhead running back), again faster; K stops it.
  await seekTo(page, 50);
  await press('j');
  assert.equal(await paused(), true);
  assert.deepEqual(await speed(), [1, 1, '-1×', '-1×']);
  await page.waitForFunction(() => window.trimora.S.time <= 49.8, null, { timeout: PATIENCE });
  const before2 = await now();
  await press('j');
  assert.deepEqual(await speed(), [1, 1, '-2×', '-2×']);
  await page.waitForFunction((t) => window.trimora.S.time <= t - 0.5, before2, { timeout: PATIENCE });
  await press('k');
  assert.equal(await state(page, 'S => S.reverse'), 0);
  const stopped = await now();
  await page.waitForTimeout(200);
  assert.equal(await now(), stopped, 'K stops the backwards run');
  assert.ok(stopped < 49.5, `went back (at ${stopped})`);
  // L after J plays forwards at normal speed.
  await press('j');
  await press('l');
  await page.waitForFunction(() => !document.getElementById('video').paused);
  assert.deepEqual(await speed(), [1, 1, '1×', null]);
  assert.equal(await state(page, 'S => S.reverse'), 0);
  await press('k');

  // K held: J and L step one frame (25 fps).
  await seekTo(page, 20);
  await page.keyboard.down('k');
  await press('j');
  await press('j');
  assert.equal(await now(), 19.92);
  await press('l');
  assert.equal(await now(), 19.96);
  await page.keyboard.up('k');
  assert.equal(await paused(), true);
  assert.equal(await state(page, 'S => S.reverse'), 0);
  // J runs back to the start and stops there.
  await seekTo(page, 0.3);
  await press('j');
  await page.waitForFunction(() => window.trimora.S.reverse === 0, null, { timeout: PATIENCE });
  assert.equal(await now(), 0);

  // The menu beside the volume.
  await page.click('#btnSpeed');
  await page.waitForSelector('#speedMenu:popover-open');
  assert.deepEqual(await page.$$eval('#speedMenu [data-rate]', (bs) => bs.map((b) => b.textContent)),
    ['0.25×', '0.5×', '0.75×', '1×', '1.25×', '1.5×', '2×', '3×', '4×']);
  await page.click('#speedMenu [data-rate="0.5"]');
  assert.equal(await page.$eval('#speedMenu', (m) => m.matches(':popover-open')), false);
  assert.deepEqual(await speed(), [0.5, 0.5, '0.5×', '0.5×']);
  // A new address resets the element's rate; the chosen one holds.
  await freshProject(page, [long]);
  assert.deepEqual(await speed(), [0.5, 0.5, '0.5×', '0.5×']);
  await page.click('#btnSpeed');
  await page.click('#speedMenu [data-rate="1"]');
  assert.deepEqual(await speed(), [1, 1, '1×', null]);

  await page.keyboard.press('?');
  assert.equal(await page.$eval('#dlgHelp', (d) => d.open), true);
  const keys = await page.$$eval('#dlgHelp .keys kbd', (ks) => ks.map((k) => k.textContent));
  for (const k of ['J', 'K', 'L', '?']) assert.ok(keys.includes(k), `the help lists ${k}`);
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
});

test('transport keys: frames, seconds, keyframes, ends, play and mute', async () => {
  await freshProject(page, [long]); // 100 s, 25 fps, keyframes every 2 s
  const steps = [
    ['ArrowRight', 0.04],
    ['Shift+ArrowRight', 1.04],
    ['Control+ArrowRight', 11.04],
    ['Meta+ArrowLeft', 1.04],
    ['Shift+ArrowLeft', 0.04],
    ['ArrowLeft', 0],
    ['ArrowDown', 2],
    ['ArrowDown', 4],
    ['ArrowUp', 2],
    ['End', 100],
    ['Home', 0],
  ];
  for (const [key, want] of steps) {
    await press(key);
    assert.equal(await now(), want, key);
    assert.deepEqual(await lastKey(), [key.split('+').pop(), true], `${key} is handled`);
  }
  await press('Space');
  await page.waitForFunction(() => !document.getElementById('video').paused);
  await press('k');
  assert.equal(await paused(), true);
  assert.deepEqual(await lastKey(), ['k', true]);
  const muted = await page.$eval('#video', (v) => v.muted);
  await press('m');
  assert.equal(await page.$eval('#video', (v) => v.muted), !muted);
  await press('Shift+M');
  assert.equal(await page.$eval('#video', (v) => v.muted), muted, 'Shift makes no difference');
});

test('a clicked button gives up focus, so Space then toggles playback once', async () => {
  await freshProject(page, [long]);
  await page.click('[data-act="nextFrame"]');
  await settle();
  assert.equal(await now(), 0.04);
  await page.click('[data-act="fwd1s"]');
  await settle();
  assert.equal(await now(), 1.04);
  await page.click('#btnPlay');
  await page.waitForFunction(() => !document.getElementById('video').paused);
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.getElementById('video').paused);
  await page.waitForTimeout(150);
  assert.equal(await paused(), true, 'Space did not also click the button');
  await page.click('[data-act="end"]');
  await settle();
  assert.equal(await now(), 100);
  await page.click('[data-act="start"]');
  await settle();
  assert.equal(await now(), 0);
});

test('marks keys: Shift+I/O go to the marks, P plays the range', async () => {
  await freshProject(page, [long]);
  await seekTo(page, 7);
  await press('Shift+I');
  assert.equal(await now(), 7, 'Shift+I without an In does nothing');
  await seekTo(page, 2);
  await press('i');
  await seekTo(page, 10);
  await press('o');
  await seekTo(page, 50);
  await press('Shift+O');
  assert.equal(await now(), 9.96, 'the last frame before Out');
  await press('Shift+I');
  assert.equal(await now(), 2);
  await seekTo(page, 50);
  await press('p');
  await page.waitForFunction(() => !document.getElementById('video').paused);
  assert.equal(await state(page, 'S => S.playSelEnd'), 10);
  assert.ok((await now()) >= 2 && (await now()) < 10);
  await press('Space');
  await page.waitForFunction(() => document.getElementById('video').paused);
});

test('Ctrl combinations, the browser fall-through, and default suppression', async () => {
  await freshProject(page, [long]);
  await seekTo(page, 4);
  await press('o');
  await press('Enter');
  assert.equal(await state(page, 'S => S.clips.length'), 1);

  await press('Control+z');
  assert.equal(await state(page, 'S => S.clips.length'), 0);
  await press('Control+Shift+Z');
  assert.equal(await state(page, 'S => S.clips.length'), 1, 'Ctrl+Shift+Z redoes');
  await press('Meta+z');
  await press('Control+y');
  assert.equal(await state(page, 'S => S.clips.length'), 1, 'Ctrl+Y redoes');

  // Left to the browser: nothing happens and the default stays.
  const t = await now();
  for (const key of ['Control+s', 'Alt+ArrowLeft', 'Control+k', 'Alt+i']) {
    await press(key);
    assert.deepEqual(await lastKey(), [key.split('+').pop(), false], key);
  }
  assert.equal(await now(), t);
  assert.deepEqual(await state(page, 'S => S.marks[S.cur]'), { in: null, out: null });

  // Delete without a selection does nothing but still keeps Backspace from navigating.
  await press('Delete');
  assert.deepEqual(await lastKey(), ['Delete', true]);
  await press('Escape');
  assert.deepEqual(await lastKey(), ['Escape', true]);
  assert.equal(await state(page, 'S => S.clips.length'), 1);

  await page.locator('#clipList .clip').click();
  await press('Escape');
  assert.equal(await state(page, 'S => S.sel'), null);
  await page.locator('#clipList .clip').click();
  await press('Backspace');
  assert.equal(await state(page, 'S => S.clips.length'), 0, 'Backspace deletes the selected clip');
  assert.deepEqual(await lastKey(), ['Backspace', true]);

  // Zoom keys.
  await press('=');
  await press('+');
  let v = await state(page, 'S => S.view');
  assert.ok(Math.abs(v.end - v.start - 25) < 1e-9);
  await press('_');
  v = await state(page, 'S => S.view');
  assert.ok(Math.abs(v.end - v.start - 50) < 1e-9);
  await press('0');
  assert.deepEqual(await state(page, 'S => S.view'), { start: 0, end: 100 });
});

test('keys are ignored in text fields and while a dialog is open', async () => {
  await freshProject(page, [long]);
  await page.evaluate(() => document.getElementById('dlgExport').showModal());
  await page.fill('#exOutput', '/tmp/out');
  await page.focus('#exOutput');
  await page.keyboard.press('End');
  await page.keyboard.press('Space');
  await page.keyboard.type('x');
  assert.equal(await page.inputValue('#exOutput'), '/tmp/out x', 'Space types a blank');
  assert.equal(await paused(), true);
  await page.evaluate(() => document.getElementById('dlgExport').close());

  await page.click('#btnHelp');
  assert.equal(await page.evaluate(() => document.getElementById('dlgHelp').open), true);
  await page.keyboard.press('i');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await state(page, 'S => [S.marks[S.cur].in, S.time]'), [null, 0]);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('dlgHelp').open), false, 'Escape closes the dialog');
  await press('i');
  assert.equal(await state(page, 'S => S.marks[S.cur].in'), 0);

  // The volume slider takes no typing: with it focused the shortcuts still work.
  await page.focus('#volume');
  await press('ArrowRight');
  await press('i');
  assert.equal(await state(page, 'S => S.marks[S.cur].in'), 0.04);
});

test('editable time fields: typed times, bad input, Escape, blur', async () => {
  await freshProject(page, []);
  await page.click('#markIn');
  assert.equal(await page.locator('.tc-input').count(), 0, 'nothing to edit without a source');

  await freshProject(page, [long]);
  await seekTo(page, 12);
  await page.click('#markIn');
  const box = page.locator('input.tc-input');
  assert.equal(await box.inputValue(), '00:12.000', 'an unset In starts from the playhead');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'tc-input');
  assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 9);
  assert.equal(await box.getAttribute('spellcheck'), 'false');
  await page.keyboard.type('1:23.5');
  await page.keyboard.press('Enter');
  assert.equal(await state(page, 'S => S.marks[S.cur].in'), 83.48, 'the start of the frame holding 83.5 s');
  assert.equal(await page.locator('#markIn').innerText(), '01:23.480');
  assert.equal(await box.count(), 0);

  // Not a time: the field comes back, a toast explains, nothing changes. Keys typed into the
  // box never reach the shortcuts (s would split, i would set In).
  await page.click('#markOut');
  await page.keyboard.type('is x');
  await page.keyboard.press('Enter');
  assert.equal(await lastToast(page), 'Type a time like 1:23.5 or 83.5');
  assert.equal(await page.locator('#markOut').innerText(), '–');
  assert.deepEqual(await state(page, 'S => [S.marks[S.cur].in, S.marks[S.cur].out]'), [83.48, null]);

  // Escape restores silently; losing focus commits.
  const toastsBefore = await page.locator('#toasts .toast').count();
  await page.click('#markOut');
  await page.keyboard.type('95');
  await page.keyboard.press('Escape');
  assert.equal(await state(page, 'S => S.marks[S.cur].out'), null);
  assert.equal(await page.locator('#toasts .toast').count(), toastsBefore);
  await page.click('#markOut');
  assert.equal(await box.inputValue(), '00:12.000', 'an unset Out starts from the playhead');
  await page.keyboard.type('1:35');
  await page.click('.clips .panel-head');
  assert.equal(await state(page, 'S => S.marks[S.cur].out'), 95);

  // The current time: pauses and seeks to the frame.
  await page.click('#tcCur');
  await page.keyboard.type('0:10.01');
  await page.keyboard.press('Enter');
  await settle();
  assert.equal(await now(), 10);
  assert.equal(await paused(), true);
  assert.deepEqual(errors, []);
});

test('top bar buttons, and files dropped on the page', async () => {
  await freshProject(page, [long]);
  await call(page, 'ui/clip_commands', 'addWhole', await state(page, 'S => S.cur'));
  await page.click('#btnUndo');
  assert.equal(await state(page, 'S => S.clips.length'), 0);
  await page.click('#btnRedo');
  assert.equal(await state(page, 'S => S.clips.length'), 1);
  await page.click('#btnNew');
  await page.click('#cfYes');
  assert.deepEqual(await state(page, 'S => [S.sources.length, S.clips.length, S.cur]'), [0, 0, null]);

  const url = page.url();
  // files: [name, size]; uris: the file manager's URI list, if it gave one.
  const drop = (files, uris = '') =>
    page.evaluate(
      ([files, uris]) => {
        const dt = new DataTransfer();
        for (const [name, size] of files) dt.items.add(new File([new Uint8Array(size)], name, { type: 'video/mp4' }));
        if (uris) dt.setData('text/uri-list', uris);
        const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
        const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
        document.getElementById('screen').dispatchEvent(over);
        document.getElementById('screen').dispatchEvent(drop);
        return [over.defaultPrevented, drop.defaultPrevented];
      },
      [files, uris],
    );
  // Nowhere to be found: said plainly, nothing added, and the browser never opens the file.
  assert.deepEqual(await drop([['holiday.mp4', 11]]), [true, true]);
  await page.waitForFunction(() => /holiday\.mp4/.test(document.getElementById('toasts').textContent));
  assert.equal(
    await lastToast(page),
    'This file was dropped without its folder, and Trimora could not find it in your usual folders:\nholiday.mp4\nUse Add videos to open it.',
  );
  assert.equal(page.url(), url);

  // Found by name and size in the user's Videos folder (a same-named file of another size is not it).
  const videos = path.join(ed.app.home, 'Videos');
  fs.mkdirSync(path.join(ed.app.home, 'Downloads'), { recursive: true });
  fs.mkdirSync(videos, { recursive: true });
  fs.writeFileSync(path.join(ed.app.home, 'Downloads', 'dropped.mp4'), 'same name, other file');
  fs.copyFileSync(long, path.join(videos, 'dropped.mp4'));
  await drop([['dropped.mp4', fs.statSync(long).size]]);
  await page.waitForFunction(() => window.trimora.S.sources.length === 1);
  assert.equal(await state(page, 'S => S.sources[0].path'), path.join(videos, 'dropped.mp4'));

  // A URI list names the file where it is.
  const other = path.join(ed.app.home, 'elsewhere é.mp4');
  fs.copyFileSync(long, other);
  await drop([['elsewhere é.mp4', 1]], 'file://' + encodeURI(other));
  await page.waitForFunction(() => window.trimora.S.sources.length === 2);
  assert.equal(await state(page, 'S => S.sources[1].path'), other);
});

test('the window title names the project and marks changes until they are saved', async () => {
  await freshProject(page, [long]);
  const title = () => page.title();
  await page.evaluate(async () => {
    Object.assign(window.trimora.S.settings, { project: '', projectSig: '' });
    (await import('/js/ui/project.js')).renderTitle();
  });
  assert.equal(await title(), '● Untitled — Trimora');

  const file = path.join(ed.app.home, 'talk.trimora');
  await page.evaluate((p) => (window.trimora.S.settings.lastProject = p), file);
  await page.keyboard.press('Control+Shift+S');
  await page.waitForSelector('#dlgFiles[open]');
  assert.equal(await page.inputValue('#fbName'), 'talk.trimora');
  await page.click('#fbOk');
  await page.waitForFunction(() => document.title === 'talk.trimora — Trimora');
  assert.ok(fs.existsSync(file));

  await seekTo(page, 30);
  await call(page, 'ui/clip_commands', 'addWhole', await state(page, 'S => S.cur'));
  assert.equal(await title(), '● talk.trimora — Trimora');
  await page.keyboard.press('Control+z');
  assert.equal(await title(), 'talk.trimora — Trimora', 'undone back to the saved state');
  await seekTo(page, 60);
  assert.equal(await title(), 'talk.trimora — Trimora', 'moving the playhead changes nothing worth saving');
  assert.deepEqual(errors, []);
});
