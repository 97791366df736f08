// Laptop and desktop screens: at 1024×640, 1366×768 and 1920×1080 every row of the viewer
// (transport, timeline, In/Out and Add clip) is inside the window and inside its panel, the
// panels do not overlap, and the picture gets the height. The side panels fold away and the
// splitters resize, remembered by the browser.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { call, fixtures, openEditor, screenshot, useEditor } from './lib.mjs';

const ed = useEditor({ open: false });

// Rectangles of the parts that must be seen whole.
const measure = (page) =>
  page.evaluate(() => {
    const r = (sel) => {
      const b = document.querySelector(sel).getBoundingClientRect();
      return { top: b.top, bottom: b.bottom, left: b.left, right: b.right, height: b.height, width: b.width };
    };
    return {
      win: { width: innerWidth, height: innerHeight },
      sources: r('.sources'), viewer: r('.viewer'), clips: r('.clips'),
      screen: r('#screen'), transport: r('.transport'), tlrow: r('.tlrow'), marks: r('.marks'), addClip: r('#btnAddClip'),
      scrolled: document.querySelector('.viewer').scrollHeight > document.querySelector('.viewer').clientHeight + 1,
    };
  });

const inside = (a, b) => a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5 && a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
const apart = (a, b) => a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5 || a.right <= b.left + 0.5 || b.right <= a.left + 0.5;

for (const [width, height, minPicture] of [[1024, 640, 150], [1366, 768, 250], [1920, 1080, 450]]) {
  test(`${width}×${height}: every viewer row in sight, no panel over another, the picture at least ${minPicture} px`, async () => {
    const { browser, app } = await ed.ready;
    const { page, context, errors } = await openEditor(browser, app, { viewport: { width, height } });
    await call(page, 'ui/sources', 'addPaths', [fixtures().clip25]);
    const m = await measure(page);
    const win = { top: 0, left: 0, bottom: m.win.height, right: m.win.width };
    for (const part of ['transport', 'tlrow', 'marks', 'addClip']) {
      assert.ok(inside(m[part], win), `${part} inside the window: ${JSON.stringify(m[part])}`);
      assert.ok(inside(m[part], m.viewer), `${part} not cut off by the viewer panel: ${JSON.stringify(m[part])} in ${JSON.stringify(m.viewer)}`);
    }
    assert.equal(m.scrolled, false, 'the viewer needs no scrolling');
    assert.ok(apart(m.sources, m.viewer) && apart(m.viewer, m.clips) && apart(m.sources, m.clips), 'panels apart');
    assert.ok(inside(m.clips, win), 'the clips panel inside the window');
    assert.ok(m.screen.height >= minPicture, `picture ${m.screen.height} px tall`);
    await screenshot(page, `screen-${width}x${height}`);
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('side panels fold away and splitters resize; the choice is remembered', async () => {
  const { browser, app } = await ed.ready;
  const { page, context } = await openEditor(browser, app, { viewport: { width: 1024, height: 640 } });
  const before = await measure(page);
  await page.click('#btnSideToggle');
  await page.click('#btnClipsToggle');
  const folded = await measure(page);
  assert.ok(folded.sources.width <= 41, `sources folded to ${folded.sources.width}`);
  assert.ok(folded.screen.width > before.screen.width + 200 || folded.screen.height > before.screen.height + 100, 'the picture took the room');
  assert.ok(folded.clips.height <= 42, `clips folded to ${folded.clips.height}`);
  await page.click('#btnSideToggle');
  await page.click('#btnClipsToggle');

  // The clips' splitter dragged up by 40 px, the timeline's grip down by 20.
  const drag = async (sel, dy) => {
    const b = await page.locator(sel).boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2 + dy, { steps: 4 });
    await page.mouse.up();
  };
  const clipsH = (await measure(page)).clips.height;
  const tlH = (await measure(page)).tlrow.height;
  await drag('#splitClips', -40);
  await drag('#tlGrip', 20);
  const after = await measure(page);
  assert.ok(Math.abs(after.clips.height - (clipsH + 40)) <= 2, `clips ${clipsH} → ${after.clips.height}`);
  assert.ok(Math.abs(after.tlrow.height - (tlH + 20)) <= 2, `timeline ${tlH} → ${after.tlrow.height}`);
  // A new page in the same browser keeps the sizes.
  await page.reload();
  await page.waitForFunction(() => window.trimora?.S?.restored === true);
  const again = await measure(page);
  assert.ok(Math.abs(again.clips.height - after.clips.height) <= 1 && Math.abs(again.tlrow.height - after.tlrow.height) <= 1);
  await context.close();
});
