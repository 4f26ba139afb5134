// Checks of the settings form before it is sent, in the page's own words:
// each problem is [catalogue key, ...arguments] under its field's name.
// The daemon stores what it is sent, so these are the only range checks.

const WHOLE = /^\s*[0-9]+\s*$/;

function whole(v) {
  const text = String(v ?? '');
  return WHOLE.test(text) ? Number(text) : NaN;
}

export function settingsErrors(c) {
  const out = {};
  const port = whole(c.AdminWebListenPort);
  if (!(port >= 1 && port <= 65535)) out.port = ['settings.err.port'];
  if (!String(c.AdminAccount ?? '').trim()) out.account = ['settings.err.account'];
  const proxies = whole(c.ProxyCountLimit);
  if (!(proxies >= 1)) out.proxies = ['settings.err.whole'];
  const conns = whole(c.GlobalMaxConnections);
  if (!(conns >= 1)) out.conns = ['settings.err.whole'];
  return out;
}

// The proxies the enabled rules hold: what the proxy count limit is
// measured against.
export function proxiesInUse(rules) {
  let n = 0;
  for (const r of rules || []) if (r.Enable) n += (r.ProxyList || []).length;
  return n;
}
