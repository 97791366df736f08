// Quarter turns of a source's picture, clockwise: what the editor shows and exports ask for.
// Pure: node tests load this module.

export const TURNS = [0, 90, 180, 270];

export const isTurn = (v) => TURNS.includes(v);
export const nextTurn = (deg) => TURNS[(TURNS.indexOf(isTurn(deg) ? deg : 0) + 1) % TURNS.length];

// The turn a source's file asks for that browsers and decoders leave unapplied (a Matroska
// ROTATE tag, which the server marks "rotationTag"; its "rotation" counts counter-clockwise).
export const fileTurn = (src) => (src?.video?.rotationTag ? (360 - (src.video.rotation % 360)) % 360 : 0);

// What the editor shows of a source: the file's unapplied turn and the user's, clockwise.
export const shownTurn = (S, src) => (fileTurn(src) + ((src && S.rotate?.[src.id]) || 0)) % 360;

/**
 * The CSS transform that shows a picture of vw×vh, drawn "contain" in a box of boxW×boxH,
 * turned `deg` clockwise and still fitting the box: a quarter turn swaps the picture's sides,
 * so it is scaled from the plain fit to the fit of its turned shape.
 */
export function turnTransform(deg, boxW, boxH, vw, vh) {
  if (!isTurn(deg) || deg === 0) return '';
  if (deg === 180 || !(boxW > 0 && boxH > 0 && vw > 0 && vh > 0)) return `rotate(${deg}deg)`;
  const plain = Math.min(boxW / vw, boxH / vh);
  const turned = Math.min(boxW / vh, boxH / vw);
  return `rotate(${deg}deg) scale(${+(turned / plain).toFixed(4)})`;
}
