// The operations that the core calls but later regions of the page own: timeline, marks
// and clips, export dialog, built-in file browser, session, input bindings. Each of those
// modules hands its functions in with provide(); until it does, these defaults keep the
// core consistent on its own (a whole-source view, no saving, no built-in browser).

const seams = {
  // Timeline: draw the canvas; keep the playhead in view (jump: centre it).
  drawTimeline() {},
  followPlayhead(_jump) {},
  // Marks and clips.
  renderClips() {},
  renderMarks() {},
  addWhole(_sourceId) {},
  // Export dialog (the core checks whether it is open itself).
  renderExportProgress() {},
  updateExportView() {},
  exportFinished(_job) {},
  // Opening the dialog and switching the method (the top bar, job pill and modeSeg call them).
  openExport() {},
  setMode(_mode) {},
  // Built-in file browser: resolves to a list of paths ("open"), a path ("save") or null.
  fileBrowser(_opts) {
    return Promise.resolve(null);
  },
  // Session: saving, and the restore that start-up waits for.
  saveSoon() {},
  saveNow() {},
  async restoreSession() {},
  // Start-up bindings of the other regions.
  bindUI() {},
  bindExport() {},
  bindFileBrowser() {},
};

export function provide(fns) {
  for (const [name, fn] of Object.entries(fns)) {
    if (!(name in seams)) throw new Error('unknown seam: ' + name);
    seams[name] = fn;
  }
}

export default seams;
