// The page's modules import downward only: app.js → ui/ (regions) → the store and server link
// (js/*.js) → rules/ (pure). A cycle would bring back the order-of-loading traps that the store
// and app.js's render order exist to avoid, and a rule that reaches into a region could no
// longer be loaded by node.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');

function modulesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? modulesUnder(join(dir, e.name)) : e.name.endsWith('.js') ? [join(dir, e.name)] : [],
  );
}
const files = [join(web, 'app.js'), ...modulesUnder(join(web, 'js'))];
const name = (f) => relative(web, f);

function importsOf(file) {
  const text = readFileSync(file, 'utf8');
  return [...text.matchAll(/^\s*(?:import|export)\b[^'"]*?from\s+['"](\.[^'"]+)['"]/gms)].map((m) => resolve(dirname(file), m[1]));
}

// Higher layers may import lower ones and their own; never the other way.
function layerOf(file) {
  const n = name(file);
  if (n === 'app.js') return 3;
  if (n.startsWith('js/ui/')) return 2;
  if (n.startsWith('js/rules/')) return 0;
  if (/^js\/[^/]+\.js$/.test(n)) return 1;
  return -1;
}
const LAYERS = ['js/rules/', 'js/ (store and server link)', 'js/ui/', 'app.js'];

test('every page module sits in a known layer', () => {
  assert.deepEqual(files.filter((f) => layerOf(f) < 0).map(name), []);
});

test('imports point down the layers, and rules/ imports only rules/', () => {
  const upward = [];
  for (const f of files) {
    for (const g of importsOf(f)) {
      if (layerOf(g) > layerOf(f)) upward.push(`${name(f)} (${LAYERS[layerOf(f)]}) imports ${name(g)} (${LAYERS[layerOf(g)]})`);
    }
  }
  assert.deepEqual(upward, []);
});

test('the rules never touch the page', () => {
  const touching = files
    .filter((f) => layerOf(f) === 0)
    .filter((f) => /\b(?:document|window)\.\w|\brequestAnimationFrame\s*\(/.test(readFileSync(f, 'utf8')))
    .map(name);
  assert.deepEqual(touching, []);
});

test('every import names a module that exists', () => {
  const known = new Set(files);
  const missing = files.flatMap((f) => importsOf(f).filter((g) => !known.has(g)).map((g) => `${name(f)} -> ${name(g)}`));
  assert.deepEqual(missing, []);
});

test('no import cycles among the page modules', () => {
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  const state = new Map(); // file -> 1 visiting, 2 done
  const path = [];
  const visit = (f) => {
    if (state.get(f) === 2) return;
    if (state.get(f) === 1) assert.fail('import cycle: ' + [...path.slice(path.indexOf(f)), f].map(name).join(' -> '));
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
  const roots = files.filter((f) => !imported.has(f)).map(name);
  assert.deepEqual(roots, ['app.js']);
});
