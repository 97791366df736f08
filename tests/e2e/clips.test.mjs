// Marks and clips against the real program: marks from the keys, Add clip, + Whole and
// Split, the editing clip, the clip strip with its buttons, drag-and-drop reordering and
// undo, and the lossless keyframe hints.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { call, fixtures, screenshot, state, useEditor } from './lib.mjs';
import { freshProject, lastToast, ranges, seekTo } from './editing.mjs';

const ed = useEditor();
let page, errors;
let fx;

before(async () => {
  ({ page, errors } = await ed.ready);
  fx = fixtures();
});

const text = (id) => page.locator('#' + id).innerText();
const undoDepth = () => state(page, 'S => S.undo.length');
const cardNames = () => page.$$eval('#clipList .clip .name', (els) => els.map((e) => e.textContent));

test('I, O and Enter: frame-exact marks, the refusals, and clips with the right times', async () => {
  await freshProject(page, [fx.clip25]); // 4 s at 25 fps
  await page.keyboard.press('Enter');
  assert.equal(await lastToast(page), 'Set an In and/or Out point first (I and O keys).');

  // Out only: Enter takes the clip from the start.
  await seekTo(page, 3);
  await page.keyboard.press('o');
  assert.equal(await text('markIn'), '–');
  assert.equal(await text('markOut'), '00:03.000');
  assert.equal(await text('markLen'), '3.00 s');
  const steps = await undoDepth();
  await page.keyboard.press('Enter');
  assert.equal(await lastToast(page, 'Clip 1'), 'Clip 1 added (3.00 s)');
  assert.deepEqual(await ranges(page), [[0, 3]]);
  assert.equal(await undoDepth(), steps + 1);
  assert.deepEqual(await state(page, 'S => S.marks[S.cur]'), { in: null, out: null });

  // Set In after a scratch Out clears the Out; marks are not undo steps.
  await page.keyboard.press('o');
  await seekTo(page, 3.6);
  await page.keyboard.press('i');
  assert.deepEqual(await state(page, 'S => S.marks[S.cur]'), { in: 3.6, out: null });
  assert.equal(await text('markLen'), '0.40 s', 'an unset Out counts as the end');
  assert.equal(await undoDepth(), steps + 1);

  // Out on the last frame takes the whole rest of the source.
  await seekTo(page, 3.97);
  assert.equal(await state(page, 'S => S.time'), 3.96);
  await page.keyboard.press('o');
  assert.equal(await state(page, 'S => S.marks[S.cur].out'), 4);
  // The In point includes the frame shown, the Out point ends just before it.
  await seekTo(page, 3.52);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('i');
  assert.equal(await state(page, 'S => S.marks[S.cur].in'), 3.56);
  await page.keyboard.press('Enter');
  assert.deepEqual(await ranges(page), [[0, 3], [3.56, 4]]);

  // In and Out 5 ms apart: refused, nothing changes.
  await call(page, 'ui/clip_commands', 'setIn', 1);
  await call(page, 'ui/clip_commands', 'setOut', 1.005);
  await page.keyboard.press('Enter');
  assert.equal(await lastToast(page), 'The clip is empty — the Out point must be after the In point.');
  assert.equal(await state(page, 'S => S.clips.length'), 2);

  assert.equal(await text('clipCount'), '2');
  assert.equal(await text('clipTotal'), 'total 3.44 s');
  assert.deepEqual(await page.$$eval('#clipList .clip .range', (els) => els.map((e) => e.textContent)), [
    '00:00.000 → 00:03.000',
    '00:03.560 → 00:04.000',
  ]);
  assert.deepEqual(await page.$$eval('#clipList .clip .badge.len', (els) => els.map((e) => e.textContent)), ['3.00 s', '0.44 s']);
  assert.match(await page.getAttribute('#clipList .clip img', 'src'), /^\/api\/thumb\?id=[0-9a-f]{12}&t=0\.000&h=108&k=[0-9a-f]{32}$/);
  await screenshot(page, 'clips-marks');

  // Without a source the marks ask for a video.
  await freshProject(page, []);
  await page.keyboard.press('i');
  assert.equal(await lastToast(page), 'Add a video first.');
  assert.equal(await text('markIn'), '–');
  assert.equal(await state(page, 'S => S.undo.length'), 0);
});

test('+ Whole, then S splits at the playhead; edges are refused; the editing clip wins', async () => {
  await freshProject(page, [fx.clip25, fx.square30]);
  await page.locator('#sourceList .src').nth(0).locator('[data-role="whole"]').click();
  assert.equal(
    await lastToast(page, 'Added all'),
    'Added all of "clip25.mp4" as clip 1. Press S at the playhead to split it.',
  );
  assert.deepEqual(await ranges(page), [[0, 4]]);

  for (const t of [0, 4]) {
    await seekTo(page, t);
    await page.keyboard.press('s');
    assert.equal(
      await lastToast(page),
      'Put the playhead inside one of this video\'s clips to split it.\nTip: "+ Whole" adds the entire video as one clip.',
    );
  }
  await seekTo(page, 2.03);
  await page.keyboard.press('s');
  assert.equal(await lastToast(page, 'Split at'), 'Split at 00:02.000');
  assert.deepEqual(await ranges(page), [[0, 2], [2, 4]]);

  // A second whole copy: the split cuts the first clip of the list that holds the playhead.
  await page.locator('#sourceList .src').nth(0).locator('[data-role="whole"]').click();
  await seekTo(page, 1);
  await page.keyboard.press('s');
  assert.deepEqual(await ranges(page), [[0, 1], [1, 2], [2, 4], [0, 4]]);

  // Editing clip 4: splits there, although clip 3 holds the playhead too, and ends editing.
  await page.locator('#clipList .clip').nth(3).click();
  assert.equal(await state(page, 'S => S.sel'), await state(page, 'S => S.clips[3].id'));
  assert.equal(await text('btnAddClip'), 'Done\nEnter');
  assert.match(await text('markHint'), /^Editing clip 4: Set In \/ Set Out or drag the orange handles to trim it\./);
  await seekTo(page, 3);
  await page.keyboard.press('s');
  assert.deepEqual(await ranges(page), [[0, 1], [1, 2], [2, 4], [0, 3], [3, 4]]);
  assert.equal(await state(page, 'S => S.sel'), null);
  await page.keyboard.press('Control+z');
  assert.deepEqual(await ranges(page), [[0, 1], [1, 2], [2, 4], [0, 4]]);

  // + Whole of another source loads it.
  await page.locator('#sourceList .src').nth(1).locator('[data-role="whole"]').click();
  assert.equal(await state(page, 'S => S.cur'), await state(page, 'S => S.sources[1].id'));
  assert.equal(await lastToast(page, 'square30'), 'Added all of "square30.mp4" as clip 5. Press S at the playhead to split it.');
});

test('the editing clip: marks edit it in undo steps, refusals, Done and Escape', async () => {
  await freshProject(page, [fx.clip25, fx.square30]);
  await call(page, 'ui/clip_commands', 'addWhole', await state(page, 'S => S.sources[1].id')); // clip 1 on square30
  await call(page, 'ui/clip_commands', 'addWhole', await state(page, 'S => S.sources[0].id')); // clip 2 on clip25
  await seekTo(page, 2);
  // Selecting a clip of another source loads that source at the clip's In.
  await page.locator('#clipList .clip').nth(0).click();
  assert.equal(await state(page, 'S => S.cur'), await state(page, 'S => S.sources[1].id'));
  assert.equal(await state(page, 'S => S.time'), 0);
  assert.ok(await page.locator('#clipList .clip').nth(0).evaluate((e) => e.classList.contains('sel')));

  const steps = await undoDepth();
  await seekTo(page, 0.5);
  await page.keyboard.press('i');
  assert.equal(await state(page, 'S => S.clips[0].in'), 0.5);
  assert.equal(await undoDepth(), steps + 1);
  await seekTo(page, 0.2);
  await page.keyboard.press('o');
  assert.equal(await lastToast(page), 'The Out point must be after the In point.');
  await seekTo(page, 1.5);
  await page.keyboard.press('o');
  assert.deepEqual((await ranges(page))[0], [0.5, 1.5]);
  await call(page, 'ui/clip_commands', 'setIn', 1.5);
  assert.equal(await lastToast(page), 'The In point must be before the Out point.');
  assert.equal(await undoDepth(), steps + 2);
  assert.equal(await text('markIn'), '00:00.500');
  assert.equal(await text('markLen'), '1.00 s');
  // The scratch marks of the source stay untouched while a clip is edited.
  assert.deepEqual(await state(page, 'S => [S.marks[S.cur]?.in ?? null, S.marks[S.cur]?.out ?? null]'), [null, null]);

  await page.keyboard.press('Control+z');
  assert.deepEqual((await ranges(page))[0], [0.5, 2]);
  await page.keyboard.press('Enter');
  assert.equal(await state(page, 'S => S.sel'), null, 'Enter ends editing');
  assert.equal(await text('btnAddClip'), 'Add clip\nEnter');
  assert.equal(await page.locator('#markHint').isVisible(), false);

  await page.locator('#clipList .clip').nth(0).click();
  await page.locator('#markHint [data-role="done"]').click();
  assert.equal(await state(page, 'S => S.sel'), null, 'the Done chip ends editing');
  await page.locator('#clipList .clip').nth(0).click();
  await page.keyboard.press('Escape');
  assert.equal(await state(page, 'S => S.sel'), null, 'Escape ends editing');
});

test('card buttons, drag-and-drop reordering with drop marks, and undo', async () => {
  await freshProject(page, [fx.clip25, fx.square30, fx.third24]);
  for (let i = 0; i < 3; i++) await call(page, 'ui/clip_commands', 'addWhole', await state(page, `S => S.sources[${i}].id`));
  assert.deepEqual(await cardNames(), ['clip25.mp4', 'square30.mp4', 'third24.mkv']);
  const cards = page.locator('#clipList .clip');
  const box = async (i) => cards.nth(i).boundingBox();
  const steps = await undoDepth();

  // Drag the first card over the right half of the last: drop marks, then the move.
  const a = await box(0);
  const c = await box(2);
  await page.mouse.move(a.x + a.width / 2, a.y + 40);
  await page.mouse.down();
  await page.mouse.move(c.x + c.width * 0.5, c.y + 40, { steps: 4 });
  await page.mouse.move(c.x + c.width * 0.8, c.y + 40, { steps: 2 });
  assert.deepEqual(
    await cards.evaluateAll((els) => els.map((e) => [...e.classList].filter((k) => k !== 'clip').join(' '))),
    ['dragging', '', 'drop-after'],
  );
  await page.mouse.up();
  assert.deepEqual(await cardNames(), ['square30.mp4', 'third24.mkv', 'clip25.mp4']);
  assert.equal(await page.locator('#clipList .dragging, #clipList .drop-before, #clipList .drop-after').count(), 0);
  assert.equal(await undoDepth(), steps + 1);
  await screenshot(page, 'clips-reordered');
  await page.keyboard.press('Control+z');
  assert.deepEqual(await cardNames(), ['clip25.mp4', 'square30.mp4', 'third24.mkv']);

  // Onto itself, or just after itself: nothing changes and no undo step is added.
  const before = await undoDepth();
  for (const frac of [0.3, 0.7]) {
    const b = await box(1);
    const n = await box(2);
    await page.mouse.move(b.x + b.width / 2, b.y + 40);
    await page.mouse.down();
    await page.mouse.move(n.x + 10, n.y + 40, { steps: 3 });
    await page.mouse.move(b.x + b.width * frac, b.y + 40, { steps: 3 });
    await page.mouse.up();
  }
  // Left half of the next card is "just after itself" too.
  const b = await box(1);
  const n = await box(2);
  await page.mouse.move(b.x + b.width / 2, b.y + 40);
  await page.mouse.down();
  await page.mouse.move(n.x + n.width * 0.2, n.y + 40, { steps: 4 });
  await page.mouse.up();
  assert.deepEqual(await cardNames(), ['clip25.mp4', 'square30.mp4', 'third24.mkv']);
  assert.equal(await undoDepth(), before);

  // Over the strip's empty space: after the last card.
  const strip = await page.locator('#clipList').boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + 40);
  await page.mouse.down();
  await page.mouse.move(strip.x + strip.width - 20, a.y + 40, { steps: 5 });
  assert.ok(await cards.nth(2).evaluate((e) => e.classList.contains('drop-after')));
  await page.mouse.up();
  assert.deepEqual(await cardNames(), ['square30.mp4', 'third24.mkv', 'clip25.mp4']);

  // The buttons: right, left, duplicate, delete; moving past an end does nothing.
  const btn = (i, role) => cards.nth(i).locator(`[data-role="${role}"]`).click();
  await btn(0, 'right');
  assert.deepEqual(await cardNames(), ['third24.mkv', 'square30.mp4', 'clip25.mp4']);
  await btn(1, 'left');
  assert.deepEqual(await cardNames(), ['square30.mp4', 'third24.mkv', 'clip25.mp4']);
  const d = await undoDepth();
  await btn(2, 'right');
  await btn(0, 'left');
  assert.equal(await undoDepth(), d);
  await btn(1, 'copy');
  assert.deepEqual(await cardNames(), ['square30.mp4', 'third24.mkv', 'third24.mkv', 'clip25.mp4']);
  assert.equal(await page.locator('#clipList .clip .thumb img').count(), 4, 'each copy shows its own picture');
  const ids = await state(page, 'S => S.clips.map((c) => c.id)');
  assert.equal(new Set(ids).size, 4, 'the copy has an id of its own');
  await cards.nth(3).click();
  await btn(3, 'del');
  assert.deepEqual(await cardNames(), ['square30.mp4', 'third24.mkv', 'third24.mkv']);
  assert.equal(await state(page, 'S => S.sel'), null, 'deleting the selected clip clears the selection');
  assert.deepEqual(await page.$$eval('#clipList .clip .num', (els) => els.map((e) => e.textContent)), ['1', '2', '3']);
  assert.deepEqual(errors, []);
});

test('lossless hints: keyframe warning, snap chips, card badge; none in re-encode mode', async () => {
  await freshProject(page, [fx.clip25]); // keyframes at 0, 1, 2, 3
  await seekTo(page, 1.2);
  await page.keyboard.press('i');
  const hint = page.locator('#markHint .hint-row.warn');
  assert.equal(
    await hint.locator('span').innerText(),
    'Lossless: In is not on a keyframe, so the export starts 0.20 s earlier (at 00:01.000).',
  );
  assert.deepEqual(await hint.locator('.chip-btn').allInnerTexts(), ['Snap In to previous keyframe', 'Snap to next keyframe']);
  await screenshot(page, 'clips-hint');
  await hint.locator('[data-role="snap-next"]').click();
  assert.equal(await state(page, 'S => S.marks[S.cur].in'), 2);
  assert.equal(await state(page, 'S => S.time'), 2);
  assert.equal(await page.locator('#markHint').isVisible(), false, 'on a keyframe: no hint');

  // No next-keyframe chip when the next keyframe is not before the Out.
  await seekTo(page, 2.6);
  await page.keyboard.press('i');
  await seekTo(page, 2.9);
  await page.keyboard.press('o');
  assert.deepEqual(await hint.locator('.chip-btn').allInnerTexts(), ['Snap In to previous keyframe']);
  await page.keyboard.press('Enter');
  const badge = page.locator('#clipList .clip .kfwarn');
  assert.equal(
    await badge.getAttribute('title'),
    'Lossless export starts this clip 0.60 s earlier, at the keyframe at 00:02.000',
  );

  await page.locator('#modeSeg [data-mode="encode"]').click();
  assert.equal(await state(page, 'S => S.settings.mode'), 'encode');
  assert.equal(await badge.count(), 0);
  await seekTo(page, 1.2);
  await page.keyboard.press('i');
  assert.equal(await page.locator('#markHint').isVisible(), false);
  assert.ok(await page.locator('#modeSeg [data-mode="encode"]').evaluate((e) => e.classList.contains('on')));
  await page.locator('#modeSeg [data-mode="copy"]').click();
  await hint.locator('[data-role="snap-prev"]').click();
  assert.equal(await state(page, 'S => S.marks[S.cur].in'), 1);
  assert.equal(await state(page, 'S => S.time'), 1);
  assert.deepEqual(errors, []);
});
