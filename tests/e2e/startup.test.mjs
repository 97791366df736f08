// Start-up, layout, look, toasts, confirmation, dialogs, the missing-ffmpeg banner and the
// offline overlay, against the real program.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { call, openEditor, PATIENCE, screenshot, startTrimora, useEditor } from './lib.mjs';


const ed = useEditor({ open: false });
let browser, app;
before(async () => {
  ({ browser, app } = await ed.ready);
});

const visible = (page, id) => page.locator('#' + id).isVisible();

test('start-up renders the empty editor, styled, without console errors', async () => {
  // Started with --keep-alive: closing the window quits nothing, and the console says what does.
  assert.match(app.stdout(), /\n\nClosing the editor window leaves Trimora running \(--keep-alive\): press Ctrl\+C here or close this console to quit\.\n/);
  const { page, context, errors } = await openEditor(browser, app);
  assert.equal(new URL(page.url()).search, '', 'the token exchange redirects to "/"');
  assert.equal(new URL(page.url()).hash, '', 'the key is taken out of the address bar');

  const look = await page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const box = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
    return {
      bg: cs('body').backgroundColor,
      topbar: box('.topbar').height,
      sources: box('.sources'),
      viewer: box('.viewer'),
      clips: box('.clips'),
      scrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
      icon: box('#btnHelp svg'),
      exportBg: cs('#btnExport').backgroundColor,
    };
  });
  assert.equal(look.bg, 'rgb(14, 16, 20)');
  assert.equal(look.topbar, 52);
  assert.equal(look.sources.width, 290);
  assert.equal(look.clips.height, 232);
  assert.ok(look.viewer.left > look.sources.right && look.clips.top > look.viewer.bottom);
  assert.equal(look.scrolls, false);
  assert.equal(look.icon.width, 17);
  assert.equal(look.exportBg, 'rgb(76, 141, 255)');

  for (const id of ['sourceEmpty', 'noSource', 'clipEmpty']) assert.ok(await visible(page, id), id);
  for (const id of ['banner', 'jobPill', 'offline', 'sourceList', 'still', 'screenMsg', 'captions']) {
    assert.equal(await visible(page, id), false, id);
  }
  // Without a dialog program the built-in browser is the only way, so its button is hidden.
  assert.equal(await page.evaluate(() => window.trimora.S.info.nativeDialogs), false);
  assert.equal(await visible(page, 'btnBrowse'), false);

  assert.equal(await page.textContent('#tcCur'), '00:00.000');
  assert.equal(await page.textContent('#tcDur'), '00:00.000');
  assert.equal(await page.textContent('#srcCount'), '');
  for (const id of ['btnUndo', 'btnRedo', 'btnExport']) assert.ok(await page.locator('#' + id).isDisabled(), id);
  const version = await page.textContent('#helpVersion');
  assert.match(version, /^Trimora 1\.0\.0 · \S/);
  assert.doesNotMatch(version, /ffmpeg not found/);

  assert.deepEqual(
    await page.evaluate(() => Object.keys(window.trimora).sort()),
    ['S', 'api'],
    'only the debugging handle leaks onto window',
  );
  await screenshot(page, 'empty');
  assert.deepEqual(errors, []);
  await context.close();
});

test('help dialog, and data-close closes its own dialog only', async () => {
  const { page, context } = await openEditor(browser, app);
  await page.evaluate(() => document.getElementById('dlgHelp').showModal());
  await screenshot(page, 'help');
  assert.equal(await page.locator('#dlgHelp .keys tr').count(), 14);
  assert.match(await page.locator('#dlgHelp .keys').innerText(), /Previous \/ next marker/);
  assert.equal(await page.locator('#dlgHelp .steps li').count(), 5);
  await page.evaluate(() => document.getElementById('dlgExport').showModal());
  await page.click('#dlgExport .dlg-head [data-close]');
  assert.deepEqual(
    await page.evaluate(() => ['dlgHelp', 'dlgExport'].map((id) => document.getElementById(id).open)),
    [true, false],
  );
  await page.click('#dlgHelp [data-close]');
  assert.equal(await page.evaluate(() => document.getElementById('dlgHelp').open), false);
  await context.close();
});

test('confirmation: OK answers true, Cancel and Escape false', async () => {
  const { page, context } = await openEditor(browser, app);
  const ask = () =>
    page.evaluate(() => {
      window.__answer = 'pending';
      import('/js/ui/dom.js').then((m) => m.confirmDlg('Remove "a.mp4"?\n(Second line)', 'Remove').then((a) => (window.__answer = a)));
    });
  const answer = () =>
    page.waitForFunction(() => window.__answer !== 'pending' && { a: window.__answer }).then(async (h) => (await h.jsonValue()).a);

  await ask();
  await page.locator('#dlgConfirm').waitFor();
  assert.equal(await page.textContent('#cfYes'), 'Remove');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cfYes');
  assert.equal(await page.locator('#cfText').innerText(), 'Remove "a.mp4"?\n(Second line)');
  await page.click('#cfYes');
  assert.equal(await answer(), true);

  await ask();
  await page.click('#cfNo');
  assert.equal(await answer(), false);

  await ask();
  await page.locator('#dlgConfirm').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await answer(), false);
  await context.close();
});

test('toasts: four at most, newest last; errors stay 8 s, others 3.5 s', async () => {
  const context = await browser.newContext();
  await context.clock.install();
  const page = await context.newPage();
  await page.goto(app.url);
  await page.waitForFunction(() => window.trimora?.S?.restored === true);
  await page.evaluate(async () => {
    const { toast } = await import('/js/ui/dom.js');
    toast('one');
    toast('two', 'error');
    toast('three', 'ok');
    toast('four\nlines');
    toast('five', 'error');
  });
  const texts = () => page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.innerText));
  assert.deepEqual(await texts(), ['two', 'three', 'four\nlines', 'five']);
  assert.deepEqual(await page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.className)), [
    'toast error',
    'toast ok',
    'toast',
    'toast error',
  ]);
  await page.clock.runFor(3600);
  assert.deepEqual(await texts(), ['two', 'five']);
  await page.clock.runFor(4500);
  assert.deepEqual(await texts(), []);
  await context.close();
});

test('job events drive the job pill and preview-copy errors, each end acted on once', async () => {
  const { page, context, errors } = await openEditor(browser, app);
  const onJob = (j) => call(page, 'ui/events', 'onJob', j);
  const pill = page.locator('#jobPill');

  // An export started elsewhere becomes this page's export job while it runs.
  await onJob({ id: 'e1', kind: 'export', title: 'x', state: 'running', progress: 0.4239, eta: 3, elapsed: 1 });
  assert.ok(await pill.isVisible());
  assert.equal(await pill.textContent(), 'Exporting… 42%');
  assert.equal(await pill.evaluate((p) => p.style.getPropertyValue('--p')), '42%');
  assert.equal(await page.locator('#btnExport').isDisabled(), false, 'a running export keeps Export open');
  // A finished export of another id is only recorded.
  await onJob({ id: 'e0', kind: 'export', title: 'x', state: 'done', progress: 1, eta: 0, elapsed: 9 });
  assert.equal(await page.evaluate(() => window.trimora.S.exportJob.id), 'e1');
  await onJob({ id: 'e1', kind: 'export', title: 'x', state: 'error', progress: 0.5, eta: 0, elapsed: 2, error: 'disk full' });
  assert.equal(await pill.isVisible(), false);
  assert.equal(await page.evaluate(() => window.trimora.S.exportJob.state), 'error');

  // A preview copy that fails for the current source says so, once, even when replayed.
  await page.evaluate(() => {
    const { S } = window.trimora;
    S.sources.push({ id: 'aaaaaaaaaaaa', path: '/x/a.avi', name: 'a.avi', duration: 5, video: null, audio: [{ codec: 'mp3' }] });
    S.cur = 'aaaaaaaaaaaa';
    document.getElementById('toasts').replaceChildren();
  });
  const proxy = { id: 'p1', kind: 'proxy', title: 'Preview of a.avi', sourceId: 'aaaaaaaaaaaa', progress: 0.2, eta: 0, elapsed: 1 };
  await onJob({ ...proxy, state: 'running' });
  assert.equal(await page.evaluate(() => window.trimora.S.proxyJob.aaaaaaaaaaaa.id), 'p1');
  await onJob({ ...proxy, state: 'error', error: 'ffmpeg: boom' });
  await onJob({ ...proxy, state: 'error', error: 'ffmpeg: boom' });
  assert.deepEqual(await page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.innerText)), ['Could not create a preview copy:\nffmpeg: boom']);
  assert.equal(await page.evaluate(() => window.trimora.S.proxyJob.aaaaaaaaaaaa), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

test('at 980 px the panels stack in one column; at 981 px the grid returns', async () => {
  const { page, context } = await openEditor(browser, app, { viewport: { width: 980, height: 800 } });
  const boxes = () =>
    page.evaluate(() => ['.sources', '.viewer', '.clips'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
  let [src, view, clips] = await boxes();
  assert.equal(src.height, 160);
  assert.equal(clips.height, 232);
  assert.ok(view.top > src.bottom && clips.top > view.bottom);
  assert.equal(src.width, view.width);
  await screenshot(page, 'narrow');
  await page.setViewportSize({ width: 981, height: 800 });
  [src, view, clips] = await boxes();
  assert.equal(src.width, 290);
  assert.equal(src.top, view.top);
  await context.close();
});

test('a failed info call leaves only the offline overlay', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route('**/api/info', (r) => r.fulfill({ status: 500, body: 'down' }));
  await page.goto(app.url);
  await page.locator('#offline').waitFor();
  assert.equal(await page.evaluate(() => window.trimora.S.info), null);
  assert.match(await page.locator('#offline').innerText(), /^Trimora is not running\n/);
  await context.close();
});

test('without ffmpeg the banner tells how to get it, for this system and for Windows', async () => {
  const noff = await startTrimora({ args: ['--ffmpeg', '/nonexistent/ffmpeg', '--ffprobe', '/nonexistent/ffprobe'] });
  try {
    const { page, context, errors } = await openEditor(browser, noff);
    assert.ok(await visible(page, 'banner'));
    const banner = await page.locator('#banner').innerText();
    assert.equal(
      banner,
      'ffmpeg was not found. Install ffmpeg with your package manager (or put ffmpeg and ffprobe from ffmpeg.org/download.html next to trimora) and restart Trimora.',
    );
    const link = page.locator('#banner a');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('rel'), /noopener/);
    assert.equal(await link.getAttribute('href'), 'https://ffmpeg.org/download.html');
    assert.match(await page.textContent('#helpVersion'), /· ffmpeg not found$/);

    await call(page, 'ui/sources', 'addFiles');
    assert.equal(
      await page.locator('#toasts .toast.error').innerText(),
      'ffmpeg was not found — see the message at the top of the window.',
    );
    await screenshot(page, 'no-ffmpeg');
    assert.deepEqual(errors, []);

    await page.route('**/api/info', async (r) => {
      const res = await r.fetch();
      r.fulfill({ response: res, json: { ...(await res.json()), os: 'windows' } });
    });
    await page.reload();
    await page.waitForFunction(() => window.trimora?.S?.restored === true);
    assert.equal(
      await page.locator('#banner').innerText(),
      'ffmpeg was not found. Download a Windows build (for example "ffmpeg-release-essentials.zip" from www.gyan.dev/ffmpeg/builds/), copy ffmpeg.exe and ffprobe.exe from its bin folder next to trimora.exe, then restart Trimora.',
    );
    await context.close();
  } finally {
    await noff.stop();
    noff.cleanup();
  }
});

test('the offline overlay appears 2.5 s after the program has gone', async () => {
  const { page, context } = await openEditor(browser, app);
  assert.equal(await visible(page, 'offline'), false);
  const stopped = Date.now();
  await app.stop();
  await page.waitForTimeout(1500);
  assert.equal(await visible(page, 'offline'), false, 'not before 2.5 s');
  await page.locator('#offline').waitFor({ timeout: PATIENCE });
  const after = Date.now() - stopped;
  assert.ok(after >= 2400, `shown after ${after} ms`);
  await screenshot(page, 'offline');
  await context.close();
});
