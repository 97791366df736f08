import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { api } from '../../web/js/api.js';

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
          return reply(200, JSON.stringify({ method: req.method, type: req.headers['content-type'] ?? null, body }));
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
  assert.deepEqual(await api('/echo'), { method: 'GET', type: null, body: '' });
  assert.deepEqual(await api('/echo', { path: 'a b' }), {
    method: 'POST',
    type: 'application/json',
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
