import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { api, apiURL, keyHeaders, takeKey } from '../../web/js/api.js';

// A tiny server stands in for Trimora so that real fetch semantics apply.
let server;
let base;
const realFetch = globalThis.fetch;

before(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const reply = (status, text, type = 'application/json') => {
        res.writeHead(status, { 'Content-Type': type });
        res.end(text);
      };
      switch (req.url) {
        case '/echo':
          return reply(
            200,
            JSON.stringify({ method: req.method, type: req.headers['content-type'] ?? null, key: req.headers['x-trimora-key'], body }),
          );
        case '/json-error':
          return reply(409, JSON.stringify({ error: 'a file dialog is already open', exists: ['/a'] }));
        case '/text-error':
          return reply(404, '404 page not found\n', 'text/plain');
        case '/empty':
          return reply(200, '');
        default:
          return reply(500, JSON.stringify({ nope: 1 }));
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  globalThis.fetch = (path, init) => realFetch(base + path, init);
});

after(() => {
  globalThis.fetch = realFetch;
  server.close();
});

test('GET without a body, POST with a JSON body', async () => {
  assert.deepEqual(await api('/echo'), { method: 'GET', type: null, key: '', body: '' });
  assert.deepEqual(await api('/echo', { path: 'a b' }), {
    method: 'POST',
    type: 'application/json',
    key: '',
    body: '{"path":"a b"}',
  });
});

test('a reply that is not JSON reads as null', async () => {
  assert.equal(await api('/empty'), null);
});

test('errors carry the server message, the status and the parsed body', async () => {
  await assert.rejects(api('/json-error', {}), (e) => {
    assert.equal(e.message, 'a file dialog is already open');
    assert.equal(e.status, 409);
    assert.deepEqual(e.data.exists, ['/a']);
    return true;
  });
  await assert.rejects(api('/text-error'), { message: '404 Not Found', status: 404, data: null });
  await assert.rejects(api('/other'), { message: '500 Internal Server Error', status: 500 });
});

test('the key is taken from the address once, kept for the tab and sent with every API call', async () => {
  const key = '0123456789abcdef0123456789abcdef';
  const store = new Map();
  const replaced = [];
  globalThis.sessionStorage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, String(v)) };
  globalThis.history = { replaceState: (_s, _t, url) => replaced.push(url) };
  try {
    globalThis.location = { hash: '', pathname: '/', search: '' };
    assert.equal(takeKey(), false, 'a page opened without a key has none');
    assert.equal(apiURL('/api/events'), '/api/events');

    for (const bad of ['#k=' + key.slice(1), '#k=' + key.toUpperCase(), '#x=' + key, '#k=' + key + '&t=1']) {
      globalThis.location = { hash: bad, pathname: '/', search: '' };
      assert.equal(takeKey(), false, bad);
    }
    assert.deepEqual(replaced, []);

    globalThis.location = { hash: '#k=' + key, pathname: '/', search: '' };
    assert.equal(takeKey(), true);
    assert.deepEqual(replaced, ['/'], 'the key leaves the address bar');
    globalThis.location = { hash: '', pathname: '/', search: '' };
    assert.equal(takeKey(), true, 'a reload of the tab keeps it');

    assert.equal(apiURL('/api/events'), '/api/events?k=' + key);
    assert.equal(apiURL('/api/thumb?id=a&t=1.000&h=72'), '/api/thumb?id=a&t=1.000&h=72&k=' + key);
    assert.deepEqual(keyHeaders({ 'Content-Type': 'application/json' }), {
      'Content-Type': 'application/json',
      'X-Trimora-Key': key,
    });
    assert.equal((await api('/echo')).key, key);
    assert.equal((await api('/echo', {})).key, key);
  } finally {
    delete globalThis.sessionStorage;
    delete globalThis.history;
    delete globalThis.location;
  }
});
