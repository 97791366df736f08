// Caption cues as the viewer shows them: which cues are active, how a cue's markup is
// reduced to italic/bold/underline, and where the overlay sits so that it matches what a
// re-encoded export burns in. Pure: node tests load this module.

// Font sizes in 1/288 of the picture's shorter side, the same values the export gives ffmpeg.
export const CAPTION_SIZES = Object.freeze({ small: 12, medium: 16, large: 21 });

// The caption font's line box is 1.117 em; the burner makes each line as tall as the font size.
const LINE_EM = 1.117;

export function activeCues(cues, time) {
  const t = time + 0.001;
  return (cues || []).filter((c) => c.start <= t && t < c.end);
}

const KEEP = new Set(['i', 'b', 'u']);

// Turns cue text into a tree of strings and {tag, children} nodes for i, b and u only.
export function parseCaption(text) {
  const root = { tag: null, children: [] };
  const stack = [root];
  const src = String(text ?? '').replace(/\{\\[^}]*\}/g, '');
  const re = /<\/?[a-zA-Z][^<>]*>/g;
  let last = 0;
  const addText = (s) => {
    if (s) stack[stack.length - 1].children.push(s);
  };
  for (let m; (m = re.exec(src)); ) {
    addText(src.slice(last, m.index));
    last = re.lastIndex;
    const t = /^<(\/?)([a-zA-Z][a-zA-Z0-9]*)/.exec(m[0]);
    if (!KEEP.has(t[2].toLowerCase())) continue;
    if (t[1]) {
      if (stack.length > 1) stack.pop();
    } else {
      const node = { tag: t[2].toLowerCase(), children: [] };
      stack[stack.length - 1].children.push(node);
      stack.push(node);
    }
  }
  addText(src.slice(last));
  return root.children;
}

// Overlay geometry in screen pixels for a W×H screen showing a picture of display size
// dw×dh (letterboxed); without a display size the picture is the whole screen.
export function captionBox(W, H, dw, dh, sizeName) {
  let pw = W;
  let ph = H;
  if (dw > 0 && dh > 0 && W > 0 && H > 0) {
    const ar = dw / dh;
    if (W / H > ar) pw = H * ar;
    else ph = W / ar;
  }
  const u = Math.min(pw, ph) / 288;
  const size = (CAPTION_SIZES[sizeName] ?? CAPTION_SIZES.medium) * u;
  const margin = 10 * u;
  return {
    u,
    left: (W - pw) / 2 + margin,
    width: Math.max(0, pw - 2 * margin),
    bottom: (H - ph) / 2 + margin,
    fontSize: size / LINE_EM,
    lineHeight: size,
  };
}
