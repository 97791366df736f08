// Entry module of the editor page: start-up, and the render order every change notice runs.
// A new region of the page is a module that imports only downward (state, store, dom, api
// and the regions below it); it exports its render and bind functions, which are called
// from renderAll and init here, and tells the others about a change through store.js.

import { api, takeKey } from './js/api.js';
import { setPathSep } from './js/rules/paths.js';
import { S, cur, frameBefore, subscribe } from './js/store.js';
import { onAnalysisJob } from './js/ui/analysis.js';
import { bindBoring, previewTick, renderBoring } from './js/ui/boring.js';
import { addWhole } from './js/ui/clip_commands.js';
import { renderClips, renderMarks } from './js/ui/clips.js';
import { E, bindDialogs, h, show } from './js/ui/dom.js';
import { connectEvents } from './js/ui/events.js';
import { bindExport, remuxSource, updateExportView } from './js/ui/export.js';
import { bindFileBrowser } from './js/ui/filebrowser.js';
import { bindLayout } from './js/ui/layout.js';
import { bindUI } from './js/ui/input.js';
import { onLaneJob } from './js/ui/lanes.js';
import { renderTitle } from './js/ui/project.js';
import { renderRecent } from './js/ui/recent.js';
import { locateSource } from './js/ui/relink.js';
import { restoreSession, saveSoon } from './js/ui/session.js';
import { bindSources, renderSources } from './js/ui/sources.js';
import { drawTimeline } from './js/ui/timeline.js';
import { renderTopbar } from './js/ui/topbar.js';
import {
  applyPlayerSettings, bindViewer, pageTime, playMode, renderPlay, renderRate, renderScreen, renderTime, seek,
} from './js/ui/viewer.js';
import { followPlayhead } from './js/zoom.js';

// ---- rendering ----------------------------------------------------------------------------

let dirty = true;

function renderAll() {
  renderSources();
  renderRecent();
  renderClips();
  renderMarks();
  renderTime();
  renderPlay();
  renderScreen();
  renderRate();
  renderTopbar();
  renderTitle();
  renderBoring();
  dirty = true;
}

subscribe('project', () => {
  renderAll();
  saveSoon();
});
subscribe('view', renderAll);
subscribe('draw', () => (dirty = true));
subscribe('save', saveSoon);
subscribe('job', onLaneJob);
subscribe('job', onAnalysisJob);
subscribe('analysis', () => {
  renderBoring();
  dirty = true;
});
subscribe('keyframes', () => {
  renderSources();
  renderClips();
  renderMarks();
  renderTime();
  dirty = true;
  if (E.dlgExport?.open) updateExportView();
});

// The timeline is drawn only here, at most once a frame; playback moves the playhead here.
function frame() {
  const s = cur();
  const v = E.video;
  if (s && playMode(s) !== 'still' && !v.paused && !v.seeking) {
    S.time = pageTime(s);
    previewTick(s);
    if (S.playSelEnd != null && S.time >= S.playSelEnd) {
      const end = S.playSelEnd;
      S.playSelEnd = null;
      v.pause();
      seek(frameBefore(end, s), false);
    }
    followPlayhead(false);
    renderTime();
    dirty = true;
  }
  if (dirty) {
    dirty = false;
    drawTimeline();
  }
  requestAnimationFrame(frame);
}

// ---- start-up -----------------------------------------------------------------------------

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
  bindLayout();
  bindViewer();
  bindSources({ addWhole, locate: locateSource, remux: remuxSource });
  bindUI();
  bindExport();
  bindBoring();
  bindFileBrowser();

  connectEvents();

  try {
    await restoreSession();
  } catch (e) {
    console.error('session restore failed', e);
  }
  S.restored = true;

  applyPlayerSettings();
  renderAll();
  requestAnimationFrame(frame);
}

window.trimora = { S, api };
init();
