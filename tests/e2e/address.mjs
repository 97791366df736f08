// The editor address a starting trimora prints, for the suites that start it themselves.
// `text` holds all it printed so far; `url` rejects when it exits or stays silent for `timeoutMs`.
export function watchAddress(proc, exited, timeoutMs, stderr) {
  const out = { text: '' };
  out.url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('trimora printed no address:\n' + out.text + stderr())), timeoutMs);
    proc.stdout.on('data', (d) => {
      out.text += d;
      const m = /http:\/\/\S+\/\?t=[0-9a-f]+/.exec(out.text);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    exited.then(({ code }) => reject(new Error(`trimora exited (${code}):\n${out.text}${stderr()}`)));
  });
  return out;
}
