// The one wrapper for the server's JSON calls, and the API key every /api/ request carries.

const KEY_ITEM = 'trimora.key';

// The key arrives once in the address ("/#k=KEY" after the token exchange); it is kept for this
// tab only and taken out of the address bar. True when the page has a key.
export function takeKey() {
  const m = /^#k=([0-9a-f]{32})$/.exec(globalThis.location?.hash ?? '');
  if (m) {
    globalThis.sessionStorage?.setItem(KEY_ITEM, m[1]);
    globalThis.history?.replaceState(null, '', globalThis.location.pathname + globalThis.location.search);
  }
  return !!apiKey();
}

export function apiKey() {
  return globalThis.sessionStorage?.getItem(KEY_ITEM) ?? '';
}

// Headers for a fetch of an /api/ route.
export function keyHeaders(headers = {}) {
  return { ...headers, 'X-Trimora-Key': apiKey() };
}

// An /api/ URL for places that cannot send a header (src, href, EventSource): the key as "k".
export function apiURL(path) {
  const key = apiKey();
  if (!key) return path;
  return path + (path.includes('?') ? '&' : '?') + 'k=' + key;
}

// signal: an AbortSignal that cancels the request (the promise then rejects with an AbortError).
export async function api(path, body, { signal } = {}) {
  const init =
    body === undefined
      ? { headers: keyHeaders(), signal }
      : { method: 'POST', headers: keyHeaders({ 'Content-Type': 'application/json' }), body: JSON.stringify(body), signal };
  const res = await fetch(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const msg =
      data && typeof data.error === 'string' && data.error
        ? data.error
        : `${res.status} ${res.statusText}`.trim();
    const err = new Error(msg);
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
