// Whether an address typed into the whitelist or blacklist form could ever
// match a client, in the page's own words. The daemon compares list entries
// with a client's address as it prints it (IPv4 dotted without leading
// zeros, IPv6 in its short lower-case form, a link-local peer with
// "%interface") and refuses anything else with its own message; this
// catches the same mistakes before anything is sent. Each problem is
// [catalogue key, ...arguments]; null when the address is fine.

const V4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

function v4Canonical(text) {
  const m = V4.exec(text);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  if (parts.some((p) => p > 255)) return null;
  return parts.join('.');
}

// The groups of an IPv6 address (8 numbers), or null. Accepts one "::" and
// a dotted IPv4 tail.
function v6Groups(text) {
  if (!/^[0-9a-fA-F:.]+$/.test(text)) return null;
  let head = text;
  if (text.includes('.')) {
    // A dotted IPv4 tail stands for the last two groups.
    const colon = text.lastIndexOf(':');
    const v4 = colon < 0 ? null : v4Canonical(text.slice(colon + 1));
    if (v4 === null || v4 !== text.slice(colon + 1)) return null;
    const b = v4.split('.').map(Number);
    head = `${text.slice(0, colon + 1)}${((b[0] << 8) | b[1]).toString(16)}:${((b[2] << 8) | b[3]).toString(16)}`;
  }
  const halves = head.split('::');
  if (halves.length > 2) return null;
  const parse = (s) => (s === '' ? [] : s.split(':'));
  const left = parse(halves[0]);
  const right = halves.length === 2 ? parse(halves[1]) : [];
  if ([...left, ...right].some((g) => !/^[0-9a-fA-F]{1,4}$/.test(g))) return null;
  const known = left.length + right.length;
  if (halves.length === 2 ? known > 7 : known !== 8) return null;
  const fill = halves.length === 2 ? new Array(8 - known).fill(0) : [];
  return [...left, ...fill.map(String), ...right].map((g) => parseInt(g, 16));
}

// The short form: the longest run of two or more zero groups (the first of
// equal runs) as "::", groups in lower-case hex without leading zeros.
function v6Short(groups) {
  let best = -1;
  let bestLen = 0;
  for (let i = 0; i < 8; ) {
    if (groups[i] !== 0) {
      i++;
      continue;
    }
    let j = i;
    while (j < 8 && groups[j] === 0) j++;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  const hex = groups.map((g) => g.toString(16));
  if (bestLen < 2) return hex.join(':');
  return `${hex.slice(0, best).join(':')}::${hex.slice(best + bestLen).join(':')}`;
}

export const MAX_COMMENT_BYTES = 200;

export function listAddressProblem(ip) {
  if (!ip) return ['lists.err.empty'];
  if (ip.length > 61) return ['lists.err.invalid', `${ip.slice(0, 20)}…`];
  if (/^[\d.]+$/.test(ip)) {
    const v4 = v4Canonical(ip);
    if (v4 === null) return ['lists.err.invalid', ip];
    return v4 === ip ? null : ['lists.err.spelling', ip, v4];
  }
  const percent = ip.indexOf('%');
  const address = percent < 0 ? ip : ip.slice(0, percent);
  const zone = percent < 0 ? '' : ip.slice(percent + 1);
  const groups = v6Groups(address);
  if (!groups) return ['lists.err.invalid', ip];
  if (groups.slice(0, 5).every((g) => g === 0) && groups[5] === 0xffff) {
    const v4 = `${groups[6] >> 8}.${groups[6] & 255}.${groups[7] >> 8}.${groups[7] & 255}`;
    return ['lists.err.mapped', ip, v4];
  }
  // An embedded IPv4 tail is written differently by the daemon in a few
  // cases; it says so itself.
  const short = address.includes('.') ? address : v6Short(groups);
  const linkLocal = (groups[0] & 0xffc0) === 0xfe80;
  if (percent < 0 && linkLocal) return ['lists.err.linklocal', short];
  if (percent >= 0) {
    if (!linkLocal) return ['lists.err.zone', short];
    if (!/^[\x21-\x7e]{1,15}$/.test(zone) || /[/%]/.test(zone)) return ['lists.err.invalid', ip];
  }
  if (address !== short) return ['lists.err.spelling', ip, short + (percent < 0 ? '' : `%${zone}`)];
  return null;
}

export function commentProblem(text) {
  if (new TextEncoder().encode(text).length > MAX_COMMENT_BYTES) return ['lists.err.comment.long', MAX_COMMENT_BYTES];
  // eslint-disable-next-line no-control-regex
  if (/[\x00-\x1f\x7f]/.test(text)) return ['lists.err.comment.line'];
  return null;
}
