// Entry module of the editor page: start-up.

import { api, takeKey } from './js/api.js';
import './js/clips.js';
import { E, h, show } from './js/dom.js';
import { connectEvents } from './js/events.js';
import './js/exportdlg.js';
import './js/filebrowser.js';
import './js/input.js';
import { setPathSep } from './js/paths.js';
import { renderAll, startFrameLoop } from './js/render.js';
import seams from './js/seams.js';
import './js/session.js';
import { bindSources } from './js/sources.js';
import { S } from './js/state.js';
import './js/timeline.js';
import { bindDialogs } from './js/ui.js';
import { applyPlayerSettings, bindViewer } from './js/viewer.js';

const link = (href) =>
  h('a', { href, target: '_blank', rel: 'noopener noreferrer' }, href.replace(/^https?:\/\//, ''));

function fillBanner(os) {
  const text =
    os === 'windows'
      ? [
          'Download a Windows build (for example "ffmpeg-release-essentials.zip" from ',
          link('https://www.gyan.dev/ffmpeg/builds/'),
          '), copy ffmpeg.exe and ffprobe.exe from its bin folder next to trimora.exe, then restart Trimora.',
        ]
      : [
          'Install ffmpeg with your package manager (or put ffmpeg and ffprobe from ',
          link('https://ffmpeg.org/download.html'),
          ' next to trimora) and restart Trimora.',
        ];
  E.banner.replaceChildren(h('b', null, 'ffmpeg was not found. '), ...text);
  show(E.banner, true);
}

// Opened without a key (a restored tab, a copied address): the server's expired-link advice.
function showExpired() {
  document.body.replaceChildren(
    h('h2', null, 'This Trimora link has expired'),
    h('p', null, 'Use the address shown in the Trimora console window, or restart Trimora.'),
  );
  document.body.style.cssText = 'font:16px system-ui;padding:40px;background:#16181d;color:#ddd';
}

async function init() {
  if (!takeKey()) return showExpired();
  try {
    S.info = await api('/api/info');
  } catch (e) {
    // A key of an earlier run (a tab restored with its storage) is refused like a missing one.
    if (e.status === 403) return showExpired();
    show(E.offline, true);
    return;
  }
  const info = S.info || {};
  setPathSep(info.sep);
  if (!info.ffmpegOK) fillBanner(info.os);
  show(E.btnBrowse, !!info.nativeDialogs);
  E.helpVersion.textContent = `Trimora ${info.version} · ${info.ffmpegVersion || 'ffmpeg not found'}`;

  bindDialogs();
  bindViewer();
  bindSources();
  seams.bindUI();
  seams.bindExport();
  seams.bindFileBrowser();

  connectEvents();

  try {
    await seams.restoreSession();
  } catch (e) {
    console.error('session restore failed', e);
  }
  S.restored = true;

  applyPlayerSettings();
  renderAll();
  startFrameLoop();
}

window.trimora = { S, api };
init();
