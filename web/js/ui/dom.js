// DOM helpers: element look-ups, an element builder that never parses markup, toasts, the
// confirmation dialog and the dialogs' close buttons.

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

// Elements by id, looked up once: editable fields are swapped out of the page while typed
// into, and must still be found afterwards.
const cache = new Map();
export const E = new Proxy(
  {},
  {
    get(_, id) {
      let el = cache.get(id);
      if (!el) {
        el = document.getElementById(id);
        if (el) cache.set(id, el);
      }
      return el;
    },
  },
);

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'style') el.style.cssText = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c == null || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

const SVG = 'http://www.w3.org/2000/svg';

export function icon(name, cls = 'ic') {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', cls);
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

// Points an existing icon (an svg holding a use) at another symbol.
export function setIcon(svg, name) {
  const use = svg && svg.querySelector('use');
  const ref = '#i-' + name;
  if (use && use.getAttribute('href') !== ref) use.setAttribute('href', ref);
}

export function show(el, on = true) {
  if (el) el.classList.toggle('hidden', !on);
}

export function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

// An inline edit box: Enter and leaving it keep the edit, Escape drops it; its keys never reach
// the editor's shortcuts.
export function onEditEnd(input, finish) {
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      finish(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      finish(false);
    }
  });
  input.addEventListener('blur', () => finish(true));
}

const MAX_TOASTS = 4;

export function toast(message, kind = '', ms = kind === 'error' ? 8000 : 3500) {
  const stack = E.toasts;
  const el = h('div', { class: 'toast' + (kind ? ' ' + kind : ''), role: 'status' }, message);
  stack.append(el);
  while (stack.children.length > MAX_TOASTS) stack.firstElementChild.remove();
  setTimeout(() => el.remove(), ms);
  return el;
}

export function confirmDlg(text, okLabel = 'OK') {
  const dlg = E.dlgConfirm;
  return new Promise((resolve) => {
    let answer = false;
    E.cfText.textContent = text;
    E.cfYes.textContent = okLabel;
    E.cfYes.onclick = () => {
      answer = true;
      dlg.close();
    };
    E.cfNo.onclick = () => dlg.close();
    dlg.addEventListener('close', () => resolve(answer), { once: true });
    dlg.showModal();
    E.cfYes.focus();
  });
}

export function bindDialogs() {
  document.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-close]');
    if (btn) btn.closest('dialog')?.close();
  });
}
