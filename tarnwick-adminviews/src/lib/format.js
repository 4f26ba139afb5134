// Numbers and times as the pages show them. The daemon writes its local
// times in its fixed zone, UTC+8, whatever zone the browser is in; these
// helpers never use the browser's zone.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const CST_OFFSET_MS = 8 * 3600 * 1000;

// The daemon's size text: "%.2f" with B, KB, MB, GB or TB.
export function formatSize(bytes) {
  let v = Number(bytes) || 0;
  let i = 0;
  while (Math.abs(v) >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(2)}${UNITS[i]}`;
}

export function formatRate(bytesPerSecond) {
  if (bytesPerSecond == null) return '–';
  return `${formatSize(bytesPerSecond)}/s`;
}

// A size text of the status page ("1.50KB") back to bytes; NaN for text
// that is not one.
export function parseSize(text) {
  const m = /^\s*([0-9]+(?:\.[0-9]+)?)\s*(B|KB|MB|GB|TB)\s*$/.exec(String(text ?? ''));
  if (!m) return NaN;
  return Number(m[1]) * 1024 ** UNITS.indexOf(m[2]);
}

// "12.34%" to 12.34; NaN otherwise.
export function parsePercent(text) {
  const m = /^\s*(-?[0-9]+(?:\.[0-9]+)?)%\s*$/.exec(String(text ?? ''));
  return m ? Number(m[1]) : NaN;
}

// Bytes per second between two samples of a counter. null when there is no
// earlier sample, no time has passed, or the counter went down (the proxy
// was restarted or the rule replaced): a rate must never be negative.
export function rateFrom(prev, cur) {
  if (!prev || !cur) return null;
  const dt = (cur.t - prev.t) / 1000;
  if (!(dt > 0)) return null;
  const d = cur.v - prev.v;
  if (d < 0) return null;
  return d / dt;
}

// "2022-07-18 08:30:00" in UTC+8 to epoch milliseconds; NaN when malformed.
export function parseCST(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(String(text ?? ''));
  if (!m) return NaN;
  const [, y, mo, d, h, mi, s] = m.map(Number);
  return Date.UTC(y, mo - 1, d, h, mi, s) - CST_OFFSET_MS;
}

// Epoch milliseconds as the daemon's UTC+8 text.
export function formatCST(ms) {
  const d = new Date(ms + CST_OFFSET_MS);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}`;
}

// Time left until an effective time, split for the page's own wording:
// {expired, days, hours, minutes}. null for a malformed time.
export function remaining(effectiveText, nowMs = Date.now()) {
  const end = parseCST(effectiveText);
  if (Number.isNaN(end)) return null;
  let left = Math.floor((end - nowMs) / 1000);
  if (left <= 0) return { expired: true, days: 0, hours: 0, minutes: 0, seconds: 0 };
  const days = Math.floor(left / 86400);
  left -= days * 86400;
  const hours = Math.floor(left / 3600);
  left -= hours * 3600;
  const minutes = Math.floor(left / 60);
  return { expired: false, days, hours, minutes, seconds: left - minutes * 60 };
}

// Log stamps are nanoseconds since the epoch as decimal text: beyond what a
// double holds exactly, so they are compared as BigInt.
export function stampOf(text) {
  try {
    return BigInt(text);
  } catch {
    return -1n;
  }
}

// Appends the lines of a reply to those kept, oldest first, dropping any
// line not newer than the newest kept (a repeated reply) and keeping at
// most `max` lines.
export function mergeLogs(kept, incoming, max = 2000) {
  let last = kept.length ? stampOf(kept[kept.length - 1].timestamp) : -1n;
  const fresh = [];
  const sorted = [...(incoming || [])].sort((a, b) => {
    const x = stampOf(a.timestamp);
    const y = stampOf(b.timestamp);
    return x < y ? -1 : x > y ? 1 : 0;
  });
  for (const line of sorted) {
    const s = stampOf(line.timestamp);
    if (s <= last) continue;
    fresh.push(line);
    last = s;
  }
  const all = fresh.length ? kept.concat(fresh) : kept;
  return all.length > max ? all.slice(all.length - max) : all;
}

// Addresses pasted one per line, or separated by blanks, commas or
// semicolons.
export function splitAddresses(text) {
  return String(text || '')
    .split(/[\s,;]+/)
    .filter((s) => s);
}

// The log's start time: a local time text, or a nanosecond stamp shown as
// the daemon's UTC+8 time.
export function startText(text) {
  if (!/^[0-9]{10,}$/.test(String(text || ''))) return text || '';
  return formatCST(Number(stampOf(text) / 1000000n));
}
