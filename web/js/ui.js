// Toasts, the confirmation dialog and the dialogs' close buttons.

import { E, h } from './dom.js';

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
