// The editor's keyboard table: which command a key press means. Pure, so node tests can
// walk the table; ui/input.js maps the command names to operations.

// Ctrl (or Meta) combinations, looked up before anything else.
const CTRL = {
  z: (shift) => (shift ? 'redo' : 'undo'),
  y: () => 'redo',
  ArrowLeft: () => 'back10s',
  ArrowRight: () => 'fwd10s',
  o: (shift) => (shift ? null : 'openProject'),
  s: (shift) => (shift ? 'saveProject' : null),
};

// Plain keys; Shift only matters where a function takes it.
const PLAIN = {
  ' ': () => 'play',
  j: () => 'reverse',
  k: () => 'pause',
  l: () => 'faster',
  '?': () => 'help',
  ArrowLeft: (shift) => (shift ? 'back1s' : 'prevFrame'),
  ArrowRight: (shift) => (shift ? 'fwd1s' : 'nextFrame'),
  ArrowUp: () => 'prevKey',
  ArrowDown: () => 'nextKey',
  Home: () => 'start',
  End: () => 'end',
  i: (shift) => (shift ? 'gotoIn' : 'setIn'),
  o: (shift) => (shift ? 'gotoOut' : 'setOut'),
  Enter: () => 'addClip',
  p: () => 'playSel',
  s: () => 'split',
  m: () => 'mute',
  f: (shift) => (shift ? 'saveFrameAs' : 'saveFrame'),
  Delete: () => 'deleteSel',
  Backspace: () => 'deleteSel',
  Escape: () => 'deselect',
  '+': () => 'zoomIn',
  '=': () => 'zoomIn',
  '-': () => 'zoomOut',
  _: () => 'zoomOut',
  0: () => 'zoomFit',
  ',': () => 'prevMarker',
  '.': () => 'nextMarker',
  x: () => 'removeMarked',
};

// A single-character key is lower-cased so that letters work with or without Shift.
export const normKey = (key) => (typeof key === 'string' && key.length === 1 ? key.toLowerCase() : key);

// With K held down, J and L step one frame (as in other editors' shuttle keys).
const WITH_K = { j: 'prevFrame', l: 'nextFrame' };

// The command for a key event (key, ctrlKey, metaKey, altKey, shiftKey), or null when the
// page leaves the key to the browser. `kHeld`: K is down at the time.
export function keyCommand(e, kHeld = false) {
  const key = normKey(e.key);
  const shift = !!e.shiftKey;
  if (e.ctrlKey || e.metaKey) {
    return Object.hasOwn(CTRL, key) ? CTRL[key](shift) : null;
  }
  if (e.altKey) return null;
  if (kHeld && Object.hasOwn(WITH_K, key)) return WITH_K[key];
  return Object.hasOwn(PLAIN, key) ? PLAIN[key](shift) : null;
}
