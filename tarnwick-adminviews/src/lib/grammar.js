// The rule-string grammar, as the daemon parses it, so the editor can show
// the canonical rule string and the proxy count before anything is sent.
// Messages are the daemon's own, so a form check reads like the server's.

const PROXY_TYPES = ['tcp', 'tcp4', 'tcp6', 'udp', 'udp4', 'udp6'];

function err(message) {
  return { ok: false, error: message };
}

// Go-style %q for the texts that reach it (ports: plain ASCII).
function quote(s) {
  return JSON.stringify(s);
}

export function isIPv4(text) {
  const parts = text.split('.');
  if (parts.length !== 4) return false;
  return parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

export function isIPv6(text) {
  if (!text.includes(':') || /[^0-9a-fA-F:.]/.test(text)) return false;
  const dbl = text.split('::');
  if (dbl.length > 2) return false;
  const groups = (s) => (s === '' ? [] : s.split(':'));
  const head = groups(dbl[0]);
  const tail = dbl.length === 2 ? groups(dbl[1]) : [];
  const all = head.concat(tail);
  let count = 0;
  for (let i = 0; i < all.length; i++) {
    const g = all[i];
    if (i === all.length - 1 && g.includes('.')) {
      if (!isIPv4(g)) return false;
      count += 2;
      continue;
    }
    if (!/^[0-9a-fA-F]{1,4}$/.test(g)) return false;
    count += 1;
  }
  return dbl.length === 2 ? count <= 7 : count === 8;
}

export function isIPLiteral(text) {
  return isIPv4(text) || isIPv6(text);
}

export function portStrToi(text) {
  if (!/^[+-]?[0-9]+$/.test(text)) return err(`端口格式有误:parsing ${quote(text)}: invalid syntax`);
  const big = BigInt(text);
  if (big > 9223372036854775807n || big < -9223372036854775808n) {
    return err(`端口格式有误:parsing ${quote(text)}: value out of range`);
  }
  const v = Number(big);
  if (v < 1 || v > 65535) return err(`端口[${big}]超出范围`);
  return { ok: true, value: v };
}

function rangeToList(text) {
  const bounds = text.split('-');
  if (bounds.length > 2) return err(`端口${text}格式有误`);
  if (bounds.length === 1) {
    const p = portStrToi(bounds[0]);
    if (!p.ok) return err(`端口格式有误!${p.error}`);
    return { ok: true, value: [p.value] };
  }
  const a = portStrToi(bounds[0]);
  if (!a.ok) return err(`端口格式有误!${bounds[0]}`);
  const b = portStrToi(bounds[1]);
  if (!b.ok) return err(`端口格式有误!${bounds[1]}`);
  if (a.value >= b.value) return err(`前一个端口[${a.value}]要小于后一个端口[${b.value}]`);
  const out = [];
  for (let p = a.value; p <= b.value; p++) out.push(p);
  return { ok: true, value: out };
}

export function portsStrToIList(text) {
  if (text === '') return { ok: true, value: [] };
  if (!text.includes(',')) return rangeToList(text);
  const out = [];
  for (const piece of text.split(',')) {
    if (piece === '') continue;
    const r = rangeToList(piece);
    if (!r.ok) return err(`端口参数处理出错:${r.error}`);
    out.push(...r.value);
  }
  return { ok: true, value: out };
}

export function getProxyTypeList(protocols) {
  const types = [];
  let text = protocols;
  if (text.includes('tcp4') && text.includes('tcp6')) {
    types.push('tcp');
    text = text.split('tcp4').join(',').split('tcp6').join(',');
  }
  if (text.includes('udp4') && text.includes('udp6')) {
    types.push('udp');
    text = text.split('udp4').join(',').split('udp6').join(',');
  }
  for (const piece of text.split(',')) {
    if (piece.length < 3 || types.includes(piece)) continue;
    if ((piece === 'tcp4' || piece === 'tcp6') && types.includes('tcp')) continue;
    if ((piece === 'udp4' || piece === 'udp6') && types.includes('udp')) continue;
    types.push(piece);
  }
  for (const t of types) if (!PROXY_TYPES.includes(t)) return err(`unsupport Proxy Type:${t}`);
  return { ok: true, value: types };
}

function splitAddress(piece, mode) {
  const colon = piece.lastIndexOf(':');
  if (mode === 'listen') {
    if (colon >= 1) return { ok: true, ip: piece.slice(0, colon), ports: piece.slice(colon + 1) };
    if (piece === '') return { ok: true, ip: '', ports: '' };
    if (isIPLiteral(piece)) return { ok: true, ip: piece, ports: '' };
    return { ok: true, ip: '', ports: piece.startsWith(':') ? piece.slice(1) : piece };
  }
  if (colon < 0) return mode === 'single' ? { ok: true, ip: '', ports: '' } : { ok: true, ip: piece, ports: '' };
  const out = { ok: true, ip: '', ports: piece.slice(colon + 1) };
  if (colon >= 2) {
    const ip = piece.slice(0, colon).replace(/[[\]]/g, '');
    if (!isIPLiteral(ip)) return { ok: false };
    out.ip = ip;
  }
  return out;
}

// Parses a rule string; gives the rule's fields, its proxy count and its
// canonical string, or the daemon's message for what is wrong.
export function parseRule(rule) {
  const at = rule.split('@');
  if (at.length > 2) return err(`relay参数:${rule}格式有误!000`);
  const types = getProxyTypeList(at.length === 2 ? at[0] : 'tcp,udp');
  if (!types.ok) return types;
  const r = {
    RelayType: types.value.join(','),
    ListenIP: '',
    ListenPorts: '',
    TargetIP: '',
    TargetPorts: '',
    BalanceTargetAddressList: null,
  };
  const address = at[at.length - 1];
  const to = address.split('to');
  if (to.length > 2) return err(`relay参数:${rule}格式有误!001`);
  let listenPorts = [];
  let targetPorts = [];
  if (to.length === 2) {
    const listen = splitAddress(to[0], 'listen');
    r.ListenIP = listen.ip;
    r.ListenPorts = listen.ports;
    const lp = portsStrToIList(r.ListenPorts);
    if (!lp.ok) return err(`参数中绑定端口部分参数[${r.ListenPorts}]格式有误`);
    listenPorts = lp.value;
    if (to[1].includes(',')) {
      if (listenPorts.length !== 1) return err('均衡负载模式一条配置指定监听一个端口');
      r.BalanceTargetAddressList = to[1].split(',');
      return finish(r, types.value.length * listenPorts.length);
    }
    const target = splitAddress(to[1], 'target');
    if (!target.ok) return err(`参数中目标地址部分参数[${to[1]}]格式有误`);
    r.TargetIP = target.ip;
    r.TargetPorts = target.ports;
    const tp = portsStrToIList(r.TargetPorts);
    if (!tp.ok) return err(`参数[${rule}]中的目标端口部分出错:${tp.error}`);
    targetPorts = tp.value;
    if (listenPorts.length === 0 && targetPorts.length > 0) {
      listenPorts = targetPorts;
      r.ListenPorts = r.TargetPorts;
    } else if (targetPorts.length === 0 && listenPorts.length > 0) {
      targetPorts = listenPorts;
      r.TargetPorts = r.ListenPorts;
    }
    if (listenPorts.length !== targetPorts.length) return err(`参数[${rule}]中监听端口数量和目标端口数量不一致`);
  } else {
    const target = splitAddress(to[0], 'single');
    if (!target.ok) return err(`参数中目标地址部分参数[${to[0]}]格式有误`);
    const ports = portsStrToIList(target.ports);
    if (!ports.ok) return err(`参数[${rule}]中的目标端口部分出错:${ports.error}`);
    r.TargetIP = target.ip;
    r.ListenPorts = r.TargetPorts = target.ports;
    listenPorts = ports.value;
  }
  return finish(r, types.value.length * listenPorts.length);
}

function finish(r, proxies) {
  return { ok: true, rule: r, proxies, canonical: canonicalRuleString(r) };
}

// The daemon's CreateMainConfigure: the rule string from a rule's fields.
export function canonicalRuleString(r) {
  const { RelayType, ListenIP, ListenPorts, TargetIP, TargetPorts } = r;
  const balance = r.BalanceTargetAddressList;
  if (balance && balance.length) return `${RelayType}@${ListenIP}:${ListenPorts}to${balance.join(',')}`;
  if (ListenPorts === TargetPorts) {
    if (!TargetIP.includes(':')) return `${RelayType}@${ListenIP}:${ListenPorts}to${TargetIP}`;
    if (TargetPorts.includes(',')) return `${RelayType}@${ListenIP}:${ListenPorts}to${TargetIP}:`;
  }
  // Ports that parse to nothing (",") leave the target ports empty; a bare
  // trailing ":" would then make a host name target read as an IP literal.
  if (!TargetPorts && !TargetIP.includes(':')) return `${RelayType}@${ListenIP}:${ListenPorts}to${TargetIP}`;
  return `${RelayType}@${ListenIP}:${ListenPorts}to${TargetIP}:${TargetPorts}`;
}

// What the editor sends is turned into a rule string by the daemon with
// CreateMainConfigure and parsed again; the preview does the same, so it
// shows the key the rule will have, or the message the daemon will give.
export function previewFromFields(f) {
  const first = canonicalRuleString(f);
  const parsed = parseRule(first);
  if (!parsed.ok) return { ok: false, error: parsed.error, text: first };
  return { ok: true, text: parsed.canonical, proxies: parsed.proxies };
}
