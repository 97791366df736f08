import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyCommand, normKey } from '../../web/js/rules/keys.js';

// "Ctrl+Shift+z" → a key event description.
function ev(spec) {
  const parts = spec.split('+');
  const key = parts.pop() || '+';
  const mods = new Set(parts);
  return { key, ctrlKey: mods.has('Ctrl'), metaKey: mods.has('Meta'), altKey: mods.has('Alt'), shiftKey: mods.has('Shift') };
}

test('the key table', () => {
  for (const [spec, want] of [
    ['Ctrl+z', 'undo'],
    ['Ctrl+Shift+Z', 'redo'],
    ['Meta+z', 'undo'],
    ['Ctrl+y', 'redo'],
    ['Ctrl+ArrowLeft', 'back10s'],
    ['Ctrl+Shift+ArrowRight', 'fwd10s'],
    ['Ctrl+s', null], // left to the browser
    ['Ctrl+Shift+S', 'saveProject'],
    ['Ctrl+o', 'openProject'],
    ['Meta+o', 'openProject'],
    ['Ctrl+Shift+O', null],
    ['f', 'saveFrame'],
    ['Shift+F', 'saveFrameAs'],
    ['Ctrl+k', null],
    ['Meta+ ', null],
    ['Alt+ArrowLeft', null],
    ['Alt+i', null],
    [' ', 'play'],
    ['K', 'pause'],
    ['j', 'reverse'],
    ['L', 'faster'],
    ['Shift+?', 'help'],
    ['ArrowLeft', 'prevFrame'],
    ['Shift+ArrowLeft', 'back1s'],
    ['ArrowRight', 'nextFrame'],
    ['Shift+ArrowRight', 'fwd1s'],
    ['ArrowUp', 'prevKey'],
    ['ArrowDown', 'nextKey'],
    ['Home', 'start'],
    ['End', 'end'],
    ['i', 'setIn'],
    ['Shift+I', 'gotoIn'],
    ['o', 'setOut'],
    ['Shift+O', 'gotoOut'],
    ['Enter', 'addClip'],
    ['p', 'playSel'],
    ['Shift+S', 'split'], // Shift changes nothing for the other letters
    ['m', 'mute'],
    ['Delete', 'deleteSel'],
    ['Backspace', 'deleteSel'],
    ['Escape', 'deselect'],
    ['+', 'zoomIn'],
    ['Shift+=', 'zoomIn'],
    ['-', 'zoomOut'],
    ['Shift+_', 'zoomOut'],
    ['0', 'zoomFit'],
    [',', 'prevMarker'],
    ['.', 'nextMarker'],
    ['X', 'removeMarked'],
    ['q', null],
    ['Tab', null],
    ['F5', null],
    ['constructor', null], // never a property of the table's prototype
  ]) {
    assert.equal(keyCommand(ev(spec)), want, spec);
  }
});

test('with K held, J and L step a frame; other keys and modifiers are unchanged', () => {
  for (const [spec, want] of [
    ['j', 'prevFrame'],
    ['L', 'nextFrame'],
    ['k', 'pause'],
    ['i', 'setIn'],
    ['Ctrl+ArrowLeft', 'back10s'],
    ['Alt+j', null],
  ]) {
    assert.equal(keyCommand(ev(spec), true), want, spec);
  }
});

test('only single-character keys are lower-cased', () => {
  assert.equal(normKey('I'), 'i');
  assert.equal(normKey('ArrowLeft'), 'ArrowLeft');
  assert.equal(normKey(' '), ' ');
});
