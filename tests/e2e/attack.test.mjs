// A real cross-origin attack: the user has the editor open (so the browser holds the access
// cookie), and a page from another loopback port calls the program with credentials.
// Cookies ignore ports, so the browser does send the cookie; the API key (which only the
// editor page holds) and the Origin check stand between the attacker and the user's project.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixtures, openEditor, useEditor } from './lib.mjs';

const ed = useEditor({ open: false });
let browser, app;
let attacker;
let attackerOrigin;
let outDir;
// What the other port's server received: every Cookie header the browser sent it.
const cookiesSeen = [];

const ATTACK_PAGE = `<!doctype html><title>prize</title><script>
// No-cors requests go out without asking first; their replies are opaque to the page.
window.probe = async (target, method) => {
  try {
    await fetch(target, { method, mode: 'no-cors', credentials: 'include', body: method === 'POST' ? '{}' : undefined });
    return 'sent';
  } catch (e) {
    return 'failed';
  }
};
window.attack = async (target, body, contentType) => {
  try {
    const r = await fetch(target, {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': contentType },
      body,
    });
    return 'read ' + r.status;
  } catch (e) {
    return 'blocked';
  }
};
</script>`;

before(async () => {
  ({ browser, app } = await ed.ready);
  outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'trimora-attack-'));
  attacker = http.createServer((req, res) => {
    if (req.headers.cookie) cookiesSeen.push(req.headers.cookie);
    const plant = new URL(req.url, 'http://x').searchParams.get('plant');
    // A cookie of the editor's name, for a narrower path: the browser sends it first there.
    if (plant) res.setHeader('Set-Cookie', `${plant}=junk; Path=/api`);
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(ATTACK_PAGE);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  attackerOrigin = `http://127.0.0.1:${attacker.address().port}`;
});

after(async () => {
  attacker?.close();
  if (outDir) fs.rmSync(outDir, { recursive: true, force: true });
});

test('posts from another loopback origin get 403 and change nothing', async () => {
  const { page, context } = await openEditor(browser, app);
  const victimSession = { v: 1, note: 'the user project' };
  const saved = await page.evaluate(
    async (doc) => (await import('/js/api.js')).api('/api/session', doc).then(() => 200),
    victimSession,
  );
  assert.equal(saved, 200);
  // A real source id, so that the export below would run if the post were let through.
  const src = await page.evaluate(async (p) => (await (await import('/js/api.js')).api('/api/probe', { path: p })).id, fixtures().clip25);
  assert.ok(src);

  // The attacker's page opens in the same browser profile, beside the editor.
  const evil = await context.newPage();
  await evil.goto(attackerOrigin + '/');
  const appOrigin = new URL(app.url).origin;
  const exportTarget = path.join(outDir, 'stolen.mp4');
  const attempts = [
    ['/api/session', JSON.stringify({ v: 1, note: 'overwritten by the attacker' })],
    [
      '/api/export',
      JSON.stringify({
        clips: [{ src, in: 0, out: 1 }],
        mode: 'copy',
        join: true,
        output: exportTarget,
        overwrite: true,
      }),
    ],
  ];
  // A refused cross-origin reply never reaches the page or Playwright's response events, so
  // the browser's own network log tells what was sent and what came back.
  const cdp = await context.newCDPSession(evil);
  await cdp.send('Network.enable');
  const sent = new Map();
  cdp.on('Network.requestWillBeSent', (e) => sent.set(e.requestId, { ...sent.get(e.requestId), method: e.request.method, url: e.request.url }));
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => sent.set(e.requestId, { ...sent.get(e.requestId), cookie: e.headers.Cookie ?? e.headers.cookie ?? '' }));
  cdp.on('Network.responseReceivedExtraInfo', (e) => sent.set(e.requestId, { ...sent.get(e.requestId), status: e.statusCode }));
  const settle = () => new Promise((r) => setTimeout(r, 300));

  // text/plain is a "simple" request the browser sends without asking first; JSON makes it
  // ask with a preflight, which must not open the door either.
  for (const contentType of ['text/plain', 'application/json']) {
    for (const [route, body] of attempts) {
      sent.clear();
      const outcome = await evil.evaluate(([t, b, ct]) => window.attack(t, b, ct), [appOrigin + route, body, contentType]);
      await settle();
      const posts = [...sent.values()].filter((r) => r.url === appOrigin + route && r.method === 'POST');
      const what = `${route} as ${contentType}`;
      assert.equal(outcome, 'blocked', `${what}: the attacker must not read a reply`);
      if (contentType === 'text/plain') {
        assert.equal(posts.length, 1, `${what}: the post reached the program`);
        assert.equal(posts[0].status, 403, `${what}: ${JSON.stringify(posts)}`);
        assert.match(posts[0].cookie ?? '', /trimora_\d+=/, `${what}: the browser sent the access cookie`);
      } else {
        // The preflight fails, so the post itself is never sent; if it were, it must be refused.
        for (const p of posts) if (p.status !== undefined) assert.equal(p.status, 403, what);
      }
    }
  }

  const after = await page.evaluate(async () => (await import('/js/api.js')).api('/api/session'));
  assert.deepEqual(after, victimSession, 'the stored project is unchanged');
  const jobs = await page.evaluate(() => window.trimora.S.jobs ?? {});
  assert.equal(Object.keys(jobs).length, 0, 'no export job was started');
  assert.deepEqual(fs.readdirSync(outDir), [], 'no file was written');
  await context.close();
});

test('a page of another loopback port, with the cookie, cannot call any API route: 403 "missing key"', async () => {
  const { page, context } = await openEditor(browser, app);
  const src = await page.evaluate(async (p) => (await (await import('/js/api.js')).api('/api/probe', { path: p })).id, fixtures().clip25);
  const doc = { v: 1, note: 'kept' };
  await page.evaluate(async (d) => (await import('/js/api.js')).api('/api/session', d), doc);

  const evil = await context.newPage();
  await evil.goto(attackerOrigin + '/');
  const appOrigin = new URL(app.url).origin;
  const cdp = await context.newCDPSession(evil);
  await cdp.send('Network.enable');
  const seen = new Map();
  cdp.on('Network.requestWillBeSent', (e) => seen.set(e.requestId, { ...seen.get(e.requestId), url: e.request.url }));
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => seen.set(e.requestId, { ...seen.get(e.requestId), cookie: e.headers.Cookie ?? e.headers.cookie ?? '' }));
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    const len = Object.entries(e.headers).find(([k]) => k.toLowerCase() === 'content-length')?.[1];
    seen.set(e.requestId, { ...seen.get(e.requestId), status: e.statusCode, length: Number(len) });
  });

  const routes = [
    ['GET', '/api/info'],
    ['GET', '/api/session'],
    ['GET', '/api/events'],
    ['GET', '/api/fs/list?path=%2F'],
    ['GET', `/api/media/${src}`],
    ['GET', `/api/thumb?id=${src}&t=0.000&h=72`],
    ['GET', `/api/keyframes?id=${src}`],
    ['GET', '/api/nope'],
    ...['session', 'dialog/open', 'dialog/save', 'reveal', 'probe', 'captions', 'proxy', 'export', 'job/cancel'].map((r) => ['POST', '/api/' + r]),
  ];
  for (const [method, route] of routes) {
    const url = appOrigin + route;
    const outcome = await evil.evaluate(([t, m]) => window.probe(t, m), [url, method]);
    const what = `${method} ${route}`;
    assert.equal(outcome, 'sent', what);
    let r;
    for (let i = 0; i < 100 && !(r = [...seen.values()].find((x) => x.url === url && x.status)); i++) await new Promise((ok) => setTimeout(ok, 50));
    assert.ok(r, `${what}: no reply seen`);
    assert.match(r.cookie ?? '', /trimora_\d+=/, `${what}: the browser sent the access cookie`);
    // "missing key\n": 12 bytes, told apart from the expired page and "forbidden origin".
    assert.deepEqual([r.status, r.length], [403, 12], what);
  }
  // The same routes from the editor page itself still work.
  assert.deepEqual(await page.evaluate(async () => (await import('/js/api.js')).api('/api/session')), doc);
  await context.close();
});

test('the editor opened without a key (a new tab of the same browser) shows the expired advice and calls nothing', async () => {
  const { page, context } = await openEditor(browser, app);
  const origin = new URL(app.url).origin;
  for (const hash of ['', '#k=' + '0'.repeat(32)]) {
    const tab = await context.newPage();
    const calls = [];
    tab.on('request', (r) => r.url().includes('/api/') && calls.push(r.url()));
    await tab.goto(origin + '/' + hash);
    await tab.waitForFunction(() => document.body.textContent.includes('This Trimora link has expired'));
    assert.match(await tab.textContent('body'), /Use the address shown in the Trimora console window, or restart Trimora\./);
    assert.equal(await tab.evaluate(() => location.hash), '', 'a key never stays in the address bar');
    // Without a key nothing is asked; a wrong one is asked once and refused.
    assert.deepEqual(calls.map((u) => new URL(u).pathname), hash ? ['/api/info'] : []);
    await tab.close();
  }
  // The editor's own tab keeps working.
  assert.equal((await page.evaluate(async () => (await import('/js/api.js')).api('/api/info'))).version, '1.0.0');
  await context.close();
});

test('the cookie another loopback port receives opens no exchange, and a cookie it plants locks nobody out', async () => {
  const { page, context } = await openEditor(browser, app);
  const appOrigin = new URL(app.url).origin;
  const name = `trimora_${new URL(app.url).port}`;
  const evil = await context.newPage();
  cookiesSeen.length = 0;
  await evil.goto(`${attackerOrigin}/?plant=${name}`);
  const sent = cookiesSeen.join('; ').split(/;\s*/).find((c) => c.startsWith(name + '='));
  assert.ok(sent, 'the browser sent the access cookie to the other port: ' + cookiesSeen.join(' | '));
  const stolen = sent.slice(name.length + 1);
  assert.notEqual(stolen, new URL(app.url).searchParams.get('t'), 'the cookie must not be the launch token');

  // Traded at the exchange, the stolen value gets the expired page, never the key; sent as
  // the cookie too, it gets the page's files (which the cookie alone opens), never the key.
  const key = await page.evaluate(() => sessionStorage.getItem('trimora.key'));
  for (const [headers, status, text] of [
    [{}, 403, /This Trimora link has expired/],
    [{ Cookie: `${name}=${stolen}` }, 200, /<!doctype html>/i],
  ]) {
    const res = await fetch(`${appOrigin}/?t=${stolen}`, { redirect: 'manual', headers });
    assert.equal(res.status, status);
    assert.equal(res.headers.get('location'), null);
    const body = await res.text();
    assert.match(body, text);
    assert.ok(key && !body.includes(key), 'the key must not be handed out');
  }

  // The browser now holds "junk" under the same name for /api and sends it first; the editor still works.
  const cookies = await context.cookies(appOrigin + '/api/info');
  assert.deepEqual(cookies.filter((c) => c.name === name).map((c) => c.path).sort(), ['/', '/api']);
  const doc = { v: 1, note: 'still mine' };
  assert.deepEqual(await page.evaluate(async (d) => (await import('/js/api.js')).api('/api/session', d), doc), { ok: true });
  assert.deepEqual(await page.evaluate(async () => (await import('/js/api.js')).api('/api/session')), doc);
  await context.close();
});
