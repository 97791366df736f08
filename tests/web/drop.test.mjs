import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pathsFromUriList, resolveRequest, unresolvedText } from '../../web/js/rules/drop.js';

test('paths from a file manager\'s URI list', () => {
  const list = '# copied from Files\r\nfile:///home/me/Videos/trip%20%C3%A9t%C3%A9.mp4\r\nhttps://example.com/a.mp4\r\nfile://otherhost/x.mp4\r\nfile://localhost/v/b.mkv\r\nnot a uri\r\nfile:///v/bad%E0.mp4\r\n';
  assert.deepEqual(pathsFromUriList(list), ['/home/me/Videos/trip été.mp4', '/v/b.mkv']);
  assert.deepEqual(pathsFromUriList('file:///C:/Users/me/a%23b.mp4', '\\'), ['C:\\Users\\me\\a#b.mp4']);
  assert.deepEqual(pathsFromUriList(''), []);
});

test('the look-up request and the words for files not found', () => {
  assert.deepEqual(resolveRequest([{ name: 'a.mp4', size: 12 }, { name: 'b.mp4' }], ['/v', '', '/v', '/w']), {
    files: [{ name: 'a.mp4', size: 12 }, { name: 'b.mp4', size: -1 }],
    dirs: ['/v', '/w'],
  });
  assert.equal(
    unresolvedText(['a.mp4']),
    'This file was dropped without its folder, and Trimora could not find it in your usual folders:\na.mp4\nUse Add videos to open it.',
  );
  assert.match(unresolvedText(['a.mp4', 'b.mp4']), /^2 files were dropped without their folders.*them in.*\na\.mp4\nb\.mp4\nUse Add videos to open them\.$/s);
});
