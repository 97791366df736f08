// The page's one store: the state object S (state.js) and the notices that say what in it
// changed. Modules change S, then call one of the notices below; app.js subscribes and runs
// the renderers in its own order, so no module has to reach up the import graph.

export { S } from './state.js';

const subscribers = new Map(); // topic -> Set of functions

// Topics: 'project' (what is saved changed), 'view' (only what is shown), 'draw' (the timeline
// canvas), 'save', 'keyframes' (a source's keyframe index, with its id), and any a module adds.
export function subscribe(topic, fn) {
  let set = subscribers.get(topic);
  if (!set) subscribers.set(topic, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}

export function notify(topic, ...args) {
  const set = subscribers.get(topic);
  if (set) for (const fn of [...set]) fn(...args);
}

// Every change of the project ends here: everything is rendered again and saved soon.
export const changed = () => notify('project');
// Something shown changed but nothing that is saved.
export const renderAll = () => notify('view');
export const requestDraw = () => notify('draw');
// A setting changed that is saved but shown where it was changed.
export const saveSoon = () => notify('save');
