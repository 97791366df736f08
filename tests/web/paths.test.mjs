import { test } from 'node:test';
import assert from 'node:assert/strict';
import { splitPath, joinPath, extOf, stripExt, replaceExt, setPathSep } from '../../web/js/rules/paths.js';

test('splitPath splits at the last separator of either kind', () => {
  for (const [p, want] of [
    ['C:\\clips\\a.mp4', ['C:\\clips', 'a.mp4']],
    ['C:\\a.mp4', ['C:', 'a.mp4']],
    ['/home/u/v.mkv', ['/home/u', 'v.mkv']],
    ['/v.mkv', ['/', 'v.mkv']],
    ['\\v.mkv', ['\\', 'v.mkv']],
    ['a.mp4', ['', 'a.mp4']],
    ['D:/mixed\\sep/x.mov', ['D:/mixed\\sep', 'x.mov']],
    ['', ['', '']],
  ]) {
    assert.deepEqual(splitPath(p), want, p);
  }
});

test('joinPath uses the server separator only when the folder lacks one', () => {
  setPathSep('\\');
  assert.equal(joinPath('C:\\v', 'a.mp4'), 'C:\\v\\a.mp4');
  assert.equal(joinPath('C:\\', 'a.mp4'), 'C:\\a.mp4');
  assert.equal(joinPath('', 'a.mp4'), 'a.mp4');
  setPathSep('/');
  assert.equal(joinPath('/home/u', 'a.mp4'), '/home/u/a.mp4');
  assert.equal(joinPath('/', 'a.mp4'), '/a.mp4');
  setPathSep(undefined);
  assert.equal(joinPath('x', 'y'), 'x/y');
});

test('extensions: the last point of the name, never a leading one or one in a folder', () => {
  for (const [p, ext, stripped] of [
    ['C:\\v\\Trip.MOV', 'mov', 'C:\\v\\Trip'],
    ['a.tar.gz', 'gz', 'a.tar'],
    ['.hidden', '', '.hidden'],
    ['/x/.hidden', '', '/x/.hidden'],
    ['/some.dir/file', '', '/some.dir/file'],
    ['C:\\some.dir\\file', '', 'C:\\some.dir\\file'],
    ['noext', '', 'noext'],
  ]) {
    assert.equal(extOf(p), ext, p);
    assert.equal(stripExt(p), stripped, p);
  }
  assert.equal(replaceExt('D:\\video\\trip_edit.mov', 'mp4'), 'D:\\video\\trip_edit.mp4');
  assert.equal(replaceExt('/x/out', 'gif'), '/x/out.gif');
  assert.equal(replaceExt('/some.dir/out', 'mkv'), '/some.dir/out.mkv');
});
