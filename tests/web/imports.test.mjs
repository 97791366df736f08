// The page's modules import downward only: a cycle would bring back the order-of-loading
// traps that the store and app.js's render order exist to avoid.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');
const files = [join(web, 'app.js'), ...readdirSync(join(web, 'js')).filter((f) => f.endsWith('.js')).map((f) => join(web, 'js', f))];

function importsOf(file) {
  const text = readFileSync(file, 'utf8');
  return [...text.matchAll(/^\s*(?:import|export)\b[^'"]*?from\s+['"](\.[^'"]+)['"]/gms)].map((m) => resolve(dirname(file), m[1]));
}

test('no import cycles among the page modules', () => {
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  const state = new Map(); // file -> 1 visiting, 2 done
  const path = [];
  const visit = (f) => {
    if (state.get(f) === 2) return;
    if (state.get(f) === 1) assert.fail('import cycle: ' + [...path.slice(path.indexOf(f)), f].map((p) => basename(p)).join(' -> '));
    state.set(f, 1);
    path.push(f);
    for (const g of graph.get(f) || []) visit(g);
    path.pop();
    state.set(f, 2);
  };
  for (const f of files) visit(f);
});

test('only app.js is imported by nobody', () => {
  const imported = new Set(files.flatMap(importsOf));
  const roots = files.filter((f) => !imported.has(f)).map((f) => basename(f));
  assert.deepEqual(roots, ['app.js']);
});
