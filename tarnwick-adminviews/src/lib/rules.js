// Figures of the rule list: totals per rule from its proxy rows, rates from
// two successive listings, and the filter and sort of the rules page.
import { rateFrom, parseSize } from './format.js';

export function totals(rule) {
  let inB = 0;
  let outB = 0;
  let conns = 0;
  for (const p of rule.ProxyList || []) {
    inB += p.TrafficIn || 0;
    outB += p.TrafficOut || 0;
    conns += p.CurrentConnections || 0;
  }
  return { in: inB, out: outB, conns };
}

// A rule's state for its badge: off, error (a proxy could not listen:
// its message), partial, on.
export function ruleState(rule) {
  if (!rule.Enable) return { state: 'off' };
  const proxies = rule.ProxyList || [];
  const failed = proxies.find((p) => p.Error);
  if (failed) return { state: 'error', msg: failed.Error };
  if (proxies.some((p) => p.Listening === false)) return { state: 'partial' };
  return { state: 'on' };
}

// Whether a rule's proxies listen, for the status column: off; listening
// (all of them); partial (some could not); down (none could). `reason` is
// the daemon's text for the first proxy that failed.
export function listenState(rule) {
  const proxies = rule.ProxyList || [];
  if (!rule.Enable) return { state: 'off', failed: 0, total: proxies.length, reason: '' };
  const failed = proxies.filter((p) => p.Error || p.Listening === false);
  const reason = (failed.find((p) => p.Error) || {}).Error || '';
  let state = 'listening';
  if (failed.length && failed.length === proxies.length) state = 'down';
  else if (failed.length) state = 'partial';
  return { state, failed: failed.length, total: proxies.length, reason, proxy: failed[0]?.Proxy || '' };
}

// Listen ports of the form that other rules hold already: protocols that
// overlap (tcp takes both tcp4 and tcp6, which do not take each other's),
// an address that overlaps (empty means all) and a common port. `others` are listing rows; the rule being edited is left out
// by its key. Gives [{port, family, rule}] with at most one entry per port.
export function portClashes(form, others, ownKey, ports) {
  const types = (form.RelayType || '').split(',').filter(Boolean);
  const overlaps = (t) => types.some((f) => f === t || (f.slice(0, 3) === t.slice(0, 3) && (f.length === 3 || t.length === 3)));
  const want = new Set(ports);
  const out = [];
  const seen = new Set();
  for (const r of others || []) {
    if (r.Mainconfigure === ownKey) continue;
    const ip = r.ListenIP || '';
    const fip = form.ListenIP || '';
    if (ip && fip && ip !== fip) continue;
    for (const p of r.ProxyList || []) {
      const m = /^([a-z0-9]+)@.*:([0-9]+)$/.exec(p.Proxy || '');
      if (!m) continue;
      const family = m[1].slice(0, 3);
      const port = Number(m[2]);
      if (!overlaps(m[1]) || !want.has(port)) continue;
      const k = `${family}/${port}`;
      if (seen.has(k)) continue;
      seen.add(k);
      out.push({ port, family, rule: r.Name || r.Mainconfigure });
    }
  }
  return out.sort((a, b) => a.port - b.port);
}

// Keeps the last samples of each rule's counters and gives its rates.
export class RateBook {
  constructor(keep = 120) {
    this.keep = keep;
    this.last = new Map(); // key -> {t, in, out}
    this.series = new Map(); // key -> {in: [], out: []}
  }
  seed(key, inRates, outRates) {
    if (!this.series.has(key)) this.series.set(key, { in: inRates.slice(-this.keep), out: outRates.slice(-this.keep) });
  }
  add(key, t, tot) {
    const prev = this.last.get(key);
    const rIn = rateFrom(prev && { t: prev.t, v: prev.in }, { t, v: tot.in });
    const rOut = rateFrom(prev && { t: prev.t, v: prev.out }, { t, v: tot.out });
    this.last.set(key, { t, in: tot.in, out: tot.out });
    const s = this.series.get(key) || { in: [], out: [] };
    if (rIn != null && rOut != null) {
      s.in = s.in.concat([rIn]).slice(-this.keep);
      s.out = s.out.concat([rOut]).slice(-this.keep);
    }
    this.series.set(key, s);
    return { in: rIn, out: rOut };
  }
  forget(keys) {
    for (const k of [...this.last.keys()]) if (!keys.has(k)) this.last.delete(k);
    for (const k of [...this.series.keys()]) if (!keys.has(k)) this.series.delete(k);
  }
}

export function matches(rule, text, chip) {
  const q = text.trim().toLowerCase();
  if (q) {
    const hay = [rule.Name, rule.Mainconfigure, rule.ListenIP, rule.ListenPorts, rule.TargetIP, rule.TargetPorts, ...(rule.BalanceTargetAddressList || [])]
      .join(' ')
      .toLowerCase();
    if (!hay.includes(q)) return false;
  }
  switch (chip) {
    case 'on':
      return rule.Enable;
    case 'off':
      return !rule.Enable;
    case 'tcp':
      return rule.RelayType.includes('tcp');
    case 'udp':
      return rule.RelayType.includes('udp');
    case 'cmd':
      return rule.From === 'cmd';
    case 'safe':
      return !!rule.Options?.SafeMode;
    case 'error':
      return ruleState(rule).state === 'error';
    default:
      return true;
  }
}

export function firstPort(text) {
  const m = /[0-9]+/.exec(text || '');
  return m ? Number(m[0]) : 0;
}

// Traffic quota of the editor: a size text ("10GB", "500MB"; 1 KB = 1024 B)
// and the rule's Quota options back and forth. Unset options stay out, so
// a rule without a quota is sent as before.
const SIZE_UNITS = ['TB', 'GB', 'MB', 'KB'];
export function quotaSizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n <= 0) return '';
  for (let i = 0; i < SIZE_UNITS.length; i++) {
    const unit = 1024 ** (SIZE_UNITS.length - i);
    if (n % unit === 0) return `${n / unit}${SIZE_UNITS[i]}`;
  }
  return `${n}B`;
}

export function quotaOptions(f) {
  const bytes = Math.round(parseSize(f.quota));
  if (!(bytes > 0)) return {};
  const o = { QuotaBytes: bytes };
  if (f.quotaDirection && f.quotaDirection !== 'both') o.QuotaDirection = f.quotaDirection;
  if (f.quotaPeriod && f.quotaPeriod !== 'month') o.QuotaPeriod = f.quotaPeriod;
  if ((f.quotaPeriod || 'month') === 'month' && Number(f.quotaResetDay) > 1) o.QuotaResetDay = Number(f.quotaResetDay);
  if (f.quotaCut) o.QuotaCutConnections = true;
  return o;
}

// Bandwidth caps of the editor: a size per second each way ("10MB" is
// 10 MB/s) and the rule's Cap options back and forth; unset ones stay out.
export function capOptions(f) {
  const o = {};
  const inBytes = Math.round(parseSize(f.capIn));
  const outBytes = Math.round(parseSize(f.capOut));
  if (inBytes > 0) o.CapInBytesPerSecond = inBytes;
  if (outBytes > 0) o.CapOutBytesPerSecond = outBytes;
  if ((inBytes > 0 || outBytes > 0) && f.capPerConn) o.CapPerConnection = true;
  return o;
}

// What the rules page shows of a rule's caps, or null without one.
export function capSummary(rule) {
  const o = rule.Options || {};
  const inCap = o.CapInBytesPerSecond > 0 ? o.CapInBytesPerSecond : 0;
  const outCap = o.CapOutBytesPerSecond > 0 ? o.CapOutBytesPerSecond : 0;
  if (!inCap && !outCap) return null;
  return { in: inCap, out: outCap, perConnection: !!o.CapPerConnection };
}

// What the rules page shows of a rule's quota, or null without one.
export function quotaSummary(rule) {
  const q = rule.Quota;
  if (!q) return null;
  const pct = q.Limit > 0 ? Math.min(100, Math.round((q.Used / q.Limit) * 100)) : 0;
  return { used: q.Used, limit: q.Limit, pct, reached: !!q.Reached, resetAt: q.ResetAt || '', refused: q.Refused || 0 };
}
