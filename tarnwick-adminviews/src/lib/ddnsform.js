// The DNS task form: which credential fields each provider takes, how they
// are labelled, and the checks made before a task is sent. The checks
// mirror the daemon's own (same order, same messages) and add a few for
// fields the daemon takes as they come but that could never work.

export const PROVIDERS = {
  alidns: { id: 'AccessKey ID', secret: 'AccessKey Secret' },
  dnspod: { id: 'ID', secret: 'Token' },
  cloudflare: { id: null, secret: 'API Token' },
  huaweicloud: { id: 'Access Key', secret: 'Secret Key' },
  baiducloud: { id: 'AccessKey ID', secret: 'Secret Access Key' },
  callback: { id: 'URL', secret: 'Body (POST)', secretIsText: true },
};

// The TTLs each provider takes, as the daemon checks them on saving (the
// widest range of any plan where the plan decides); callback has none.
export const TTL_RANGES = {
  alidns: { min: 1, max: 86400, shown: '1-86400' },
  dnspod: { min: 1, max: 604800, shown: '1-604800' },
  cloudflare: { min: 60, max: 86400, extra: 1, shown: '1 (自动) 或 60-86400' },
  huaweicloud: { min: 1, max: 2147483647, shown: '1-2147483647' },
  baiducloud: { min: 1, max: 2147483647, shown: '1-2147483647' },
};

// The range row of a provider name: names the daemon does not know are
// served by alidns; null for callback.
export function ttlRange(name) {
  if (name === 'callback') return null;
  return TTL_RANGES[name] ? { name, ...TTL_RANGES[name] } : { name: 'alidns', ...TTL_RANGES.alidns };
}

// The task types: one family, or both with an A and an AAAA record per
// domain (IPv4 first, each family with its own address source).
export const DUAL_STACK = 'IPv4+IPv6';
export const TASK_TYPES = [
  { value: 'IPv4', label: 'IPv4 (A)' },
  { value: 'IPv6', label: 'IPv6 (AAAA)' },
  { value: DUAL_STACK, label: 'IPv4 + IPv6 (A + AAAA)' },
];

// Dnspod runs two sites with separate accounts; the daemon's DNS "Endpoint".
export const DNSPOD_SITES = [
  { value: '', label: 'dnsapi.cn' },
  { value: 'intl', label: 'api.dnspod.com' },
];

export const CALLBACK_PLACEHOLDERS = ['#{ip}', '#{domain}', '#{recordType}', '#{ttl}'];
export const WEBHOOK_PLACEHOLDERS = ['#{ipAddr}', '#{ipResult}', '#{ipDomains}'];

export function emptyTask() {
  return {
    TaskName: '',
    TaskType: 'IPv4',
    Enable: true,
    GetType: 'url',
    URL: [],
    NetInterface: '',
    IPv6Reg: '',
    Domains: [],
    DNS: { Name: 'alidns', ID: '', Secret: '', Endpoint: '' },
    WebhookURL: '',
    WebhookRequestBody: '',
    TTL: '',
    AllowPrivateAddress: false,
    CheckResolver: '',
    IPv6GetType: 'url',
    IPv6URL: [],
    IPv6NetInterface: '',
  };
}

// What the form sends: the IPv6 source of a dual-stack task only with that
// type, and a site only for Dnspod, so that a one-family task is stored just
// as it always was.
export function taskBody(task) {
  const body = { ...task, DNS: { ...task.DNS } };
  if (task.TaskType !== DUAL_STACK) {
    delete body.IPv6GetType;
    delete body.IPv6URL;
    delete body.IPv6NetInterface;
  }
  if (body.DNS.Name !== 'dnspod' || !body.DNS.Endpoint) delete body.DNS.Endpoint;
  return body;
}

// The last results of each family a listed task keeps: [{type, info}], the
// first family's from "DomainsInfo", a dual-stack task's AAAA ones from
// "IPv6DomainsInfo".
export function familyResults(task) {
  const first = { type: task.TaskType === 'IPv6' ? 'AAAA' : 'A', info: task.DomainsInfo || null };
  if (task.TaskType !== DUAL_STACK) return [first];
  return [first, { type: 'AAAA', info: task.IPv6DomainsInfo || null }];
}

export function lines(text) {
  return String(text || '')
    .split('\n')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

// Whether an empty secret in an edit keeps the stored one: only for the same
// account at the same provider (cloudflare has no ID). The daemon refuses
// the other edits, since the stored secret belongs to the old account.
export function secretKept(dns, stored) {
  if (!stored || dns.Secret || dns.Name === 'callback') return false;
  if ((dns.Endpoint || '') !== (stored.Endpoint || '')) return false; // another site, another account
  return dns.Name === stored.Name && (dns.ID === stored.ID || dns.Name === 'cloudflare');
}

// Gives the first fault as {field, msg} (msg: a catalogue key or the
// daemon's own text), or null. `editing`: an empty secret keeps the stored
// one, so it is not a fault there -- unless `stored` (the DNS settings the
// task was opened with) shows that the provider or the ID changed.
export function checkTask(task, { editing = false, stored = null } = {}) {
  const name = task.DNS.Name;
  if (name === 'callback') {
    if (!task.DNS.ID.trim()) return { field: 'id', msg: 'callback URL不能为空' };
    if (!/^https?:\/\//i.test(task.DNS.ID.trim())) return { field: 'id', msg: 'ddns.err.url' };
  } else if (name === 'cloudflare') {
    if (!task.DNS.Secret && !editing) return { field: 'secret', msg: 'cloudflare token不能为空' };
  } else if (!task.DNS.ID || (!task.DNS.Secret && !editing)) {
    return { field: task.DNS.ID ? 'secret' : 'id', msg: 'dns服务商相关参数不能为空' };
  }
  if (editing && stored && !task.DNS.Secret && name !== 'callback' && !secretKept(task.DNS, stored)) {
    return { field: 'secret', msg: 'ddns.err.resecret' };
  }
  if (!task.Domains.length) return { field: 'domains', msg: '域名列表不能为空' };
  if (task.GetType === 'netInterface' && !task.NetInterface) return { field: 'iface', msg: 'ddns.err.iface' };
  if (task.GetType !== 'netInterface') {
    const bad = task.URL.find((u) => !/^https?:\/\//i.test(u));
    if (bad !== undefined) return { field: 'urls', msg: 'ddns.err.url' };
  }
  if (task.TaskType === DUAL_STACK) {
    if (task.IPv6GetType === 'netInterface' && !task.IPv6NetInterface) return { field: 'iface6', msg: 'ddns.err.iface' };
    if (task.IPv6GetType !== 'netInterface') {
      const bad = (task.IPv6URL || []).find((u) => !/^https?:\/\//i.test(u));
      if (bad !== undefined) return { field: 'urls6', msg: 'ddns.err.url' };
    }
  }
  const range = ttlRange(name);
  if (range && task.TTL !== '') {
    if (!/^[0-9]+$/.test(task.TTL)) return { field: 'ttl', msg: 'ddns.err.ttl' };
    const v = Number(task.TTL);
    if (!((v >= range.min && v <= range.max) || v === range.extra)) {
      return { field: 'ttl', msg: `TTL ${task.TTL} 无效: ${range.name} 接受的 TTL 为 ${range.shown} 秒` };
    }
  }
  if (task.IPv6Reg) {
    try {
      new RegExp(task.IPv6Reg);
    } catch {
      return { field: 'reg', msg: 'ddns.err.reg' };
    }
  }
  if (task.WebhookURL && !/^https?:\/\//i.test(task.WebhookURL)) return { field: 'webhook', msg: 'ddns.err.url' };
  if (task.CheckResolver && !resolverOk(task.CheckResolver)) return { field: 'resolver', msg: 'ddns.err.resolver' };
  return null;
}

// The server that record checks ask, as the daemon takes it: an IPv4
// address with an optional :port, an IPv6 address, or one in brackets with
// :port. Loose about IPv6 digits: the daemon reports a bad one by itself.
export function resolverOk(text) {
  const octet = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
  const v4 = `(${octet}\\.){3}${octet}`;
  const v6 = '[0-9a-fA-F.]*:[0-9a-fA-F:.]*';
  const port = '(\\d{1,5})';
  const m = new RegExp(`^(?:${v4}(?::${port})?|${v6}|\\[${v6}\\]:${port})$`).exec(text);
  if (!m) return false;
  const p = m[4] || m[5];
  return p === undefined || (Number(p) >= 1 && Number(p) <= 65535);
}

// Inserts a placeholder into a text at the caret.
export function insertAt(text, start, end, what) {
  return { text: text.slice(0, start) + what + text.slice(end), caret: start + what.length };
}

// Dnspod asks every API client for a contact address and may ban those
// without one: warn while an enabled Dnspod task runs and none is set.
export function needsContact(tasks, email) {
  return !String(email || '').trim() && (tasks || []).some((task) => task.Enable && task.DNS?.Name === 'dnspod');
}

// An interface whose addresses are all loopback ones ("lo" on Linux): its
// address is never public, so a record pointed at it reaches only the host
// itself. The form keeps it on offer, last and marked.
export function isLoopbackIface(i) {
  if (!i) return false;
  if (i.Name === 'lo') return true;
  const addrs = (i.Addrs || []).map((a) => String(a).split('/')[0]);
  return addrs.length > 0 && addrs.every((a) => a.startsWith('127.') || a === '::1');
}

// The interfaces in the order the form offers them: loopback ones last.
export function ifaceChoices(list) {
  const all = list || [];
  return [...all.filter((i) => !isLoopbackIface(i)), ...all.filter(isLoopbackIface)];
}
