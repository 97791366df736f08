import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as F from '../../web/js/rules/filebrowser.js';

test('titles, buttons and empty texts per mode and kind', () => {
  assert.deepEqual(F.labels('save', 'video'), { title: 'Export as', ok: 'Save here', empty: 'This folder is empty' });
  assert.deepEqual(F.labels('open', 'captions'), { title: 'Load captions', ok: 'Load', empty: 'No .srt files in this folder' });
  assert.deepEqual(F.labels('open', 'video'), { title: 'Add videos', ok: 'Add', empty: 'No videos in this folder' });
});

test('the drive shown is the longest root that holds the folder', () => {
  const win = ['C:\\', 'D:\\', 'D:\\Mount\\'];
  const cases = [
    ['c:\\Users\\me', win, '\\', 'C:\\'],
    ['C:\\', win, '\\', 'C:\\'],
    ['D:\\Mount\\clips', win, '\\', 'D:\\Mount\\'], // a root inside another root
    ['D:\\Mountain', win, '\\', 'D:\\'], // a name that merely begins like the inner root
    ['\\\\server\\share', win, '\\', 'C:\\'], // no root holds it: the first
    ['/home/me', ['/'], '/', '/'],
    ['/', ['/'], '/', '/'],
    ['/x', [], '/', null],
    ['/x', null, '/', null],
  ];
  for (const [folder, roots, sep, want] of cases) assert.equal(F.rootFor(folder, roots, sep), want, folder);
});

test('selection: videos toggle and accumulate, caption files stay single', () => {
  let sel = [];
  sel = F.toggleSelection(sel, '/v/a.mp4', 'video');
  sel = F.toggleSelection(sel, '/v/b.mp4', 'video');
  assert.deepEqual(sel, ['/v/a.mp4', '/v/b.mp4']);
  sel = F.toggleSelection(sel, '/v/a.mp4', 'video');
  assert.deepEqual(sel, ['/v/b.mp4']);

  let caps = F.toggleSelection([], '/v/a.srt', 'captions');
  caps = F.toggleSelection(caps, '/v/b.srt', 'captions');
  assert.deepEqual(caps, ['/v/b.srt']);
  assert.deepEqual(F.toggleSelection(caps, '/v/b.srt', 'captions'), []);

  // A double click adds to the selection (never removes) before finishing.
  assert.deepEqual(F.selectForFinish(['/v/a.mp4'], '/v/c.mp4', 'video'), ['/v/a.mp4', '/v/c.mp4']);
  assert.deepEqual(F.selectForFinish(['/v/a.mp4'], '/v/a.mp4', 'video'), ['/v/a.mp4']);
  assert.deepEqual(F.selectForFinish(['/v/a.srt'], '/v/b.srt', 'captions'), ['/v/b.srt']);
});

test('listing query', () => {
  assert.equal(F.listQuery('', 'video', false), '/api/fs/list?path=&kind=video');
  assert.equal(F.listQuery('C:\\My Videos & more', 'captions', true), '/api/fs/list?path=C%3A%5CMy+Videos+%26+more&kind=captions&all=1');
});
