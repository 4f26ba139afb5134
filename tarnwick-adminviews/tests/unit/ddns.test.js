import { describe, expect, test } from 'vitest';
import { checkTask, DUAL_STACK, emptyTask, familyResults, lines, insertAt, needsContact, PROVIDERS, secretKept, taskBody } from '../../src/lib/ddnsform.js';

function task(change) {
  const t = emptyTask();
  t.DNS = { Name: 'alidns', ID: 'id', Secret: 'secret' };
  t.Domains = ['www.example.com'];
  return { ...t, ...change, DNS: { ...t.DNS, ...(change.DNS || {}) } };
}

describe('DNS task checks', () => {
  test.each([
    ['complete', {}, null],
    ['callback without URL', { DNS: { Name: 'callback', ID: '' } }, 'callback URL不能为空'],
    ['callback URL that is no URL', { DNS: { Name: 'callback', ID: 'example.com/x' } }, 'ddns.err.url'],
    ['callback with URL and no body', { DNS: { Name: 'callback', ID: 'https://x/?ip=#{ip}', Secret: '' } }, null],
    ['cloudflare without token', { DNS: { Name: 'cloudflare', ID: '', Secret: '' } }, 'cloudflare token不能为空'],
    ['cloudflare with token', { DNS: { Name: 'cloudflare', ID: '', Secret: 'tok' } }, null],
    ['alidns without secret', { DNS: { Secret: '' } }, 'dns服务商相关参数不能为空'],
    ['dnspod without id', { DNS: { Name: 'dnspod', ID: '' } }, 'dns服务商相关参数不能为空'],
    ['no domains', { Domains: [] }, '域名列表不能为空'],
    ['provider fault comes before domains', { Domains: [], DNS: { Name: 'callback', ID: '' } }, 'callback URL不能为空'],
    ['interface not chosen', { GetType: 'netInterface', NetInterface: '' }, 'ddns.err.iface'],
    ['address service not a URL', { URL: ['ip.example.com'] }, 'ddns.err.url'],
    ['TTL not a number', { TTL: '10m' }, 'ddns.err.ttl'],
    ['TTL a number', { TTL: '600' }, null],
    ['TTL below the range', { TTL: '0' }, 'TTL 0 无效: alidns 接受的 TTL 为 1-86400 秒'],
    ['dnspod TTL above the range', { TTL: '604801', DNS: { Name: 'dnspod' } }, 'TTL 604801 无效: dnspod 接受的 TTL 为 1-604800 秒'],
    ['cloudflare automatic TTL', { TTL: '1', DNS: { Name: 'cloudflare' } }, null],
    ['cloudflare TTL between 1 and 60', { TTL: '30', DNS: { Name: 'cloudflare' } }, 'TTL 30 无效: cloudflare 接受的 TTL 为 1 (自动) 或 60-86400 秒'],
    ['callback TTL is free text', { TTL: 'x', DNS: { Name: 'callback', ID: 'https://x/' } }, null],
    ['bad pattern', { TaskType: 'IPv6', IPv6Reg: '(' }, 'ddns.err.reg'],
    ['webhook not a URL', { WebhookURL: 'hook' }, 'ddns.err.url'],
    ['check server with a port', { CheckResolver: '192.0.2.53:5353' }, null],
    ['check server in IPv6', { CheckResolver: '[2001:db8::53]:53' }, null],
    ['check server by name', { CheckResolver: 'ns1.example.com' }, 'ddns.err.resolver'],
    ['check server port out of range', { CheckResolver: '192.0.2.53:65536' }, 'ddns.err.resolver'],
  ])('%s', (name, change, want) => {
    const f = checkTask(task(change));
    expect(f ? f.msg : null).toBe(want);
  });
  test('an empty secret keeps the stored one when editing', () => {
    expect(checkTask(task({ DNS: { Secret: '' } }), { editing: true })).toBeNull();
    expect(checkTask(task({ DNS: { Name: 'cloudflare', Secret: '' } }), { editing: true })).toBeNull();
  });
  // The task was opened as stored: alidns, ID 'id'.
  test.each([
    ['unchanged, no secret', {}, null],
    ['another ID, no secret', { DNS: { ID: 'other' } }, 'ddns.err.resecret'],
    ['another provider, no secret', { DNS: { Name: 'dnspod' } }, 'ddns.err.resecret'],
    ['another provider with a secret', { DNS: { Name: 'dnspod', Secret: 'tok' } }, null],
    ['to callback without a body', { DNS: { Name: 'callback', ID: 'https://x/?ip=#{ip}' } }, null],
    ['missing ID comes first', { DNS: { ID: '' } }, 'dns服务商相关参数不能为空'],
  ])('editing: %s', (name, change, want) => {
    const t = task({ ...change, DNS: { Secret: '', ...(change.DNS || {}) } });
    const f = checkTask(t, { editing: true, stored: { Name: 'alidns', ID: 'id' } });
    expect(f ? f.msg : null).toBe(want);
  });
  test('cloudflare keeps its token whatever the unused ID says', () => {
    const t = task({ DNS: { Name: 'cloudflare', ID: 'x', Secret: '' } });
    expect(checkTask(t, { editing: true, stored: { Name: 'cloudflare', ID: '' } })).toBeNull();
    expect(secretKept(t.DNS, { Name: 'cloudflare', ID: '' })).toBe(true);
    expect(secretKept(t.DNS, null)).toBe(false);
  });
  test('every provider has a secret label, and all but cloudflare an id label', () => {
    for (const [name, p] of Object.entries(PROVIDERS)) {
      expect(p.secret).toBeTruthy();
      expect(!!p.id).toBe(name !== 'cloudflare');
    }
  });
  test('lines and placeholders', () => {
    expect(lines(' a.com \n\n b.com\n')).toEqual(['a.com', 'b.com']);
    expect(insertAt('ip=&x', 3, 3, '#{ip}')).toEqual({ text: 'ip=#{ip}&x', caret: 8 });
    expect(insertAt('abc', 0, 3, '#{ttl}')).toEqual({ text: '#{ttl}', caret: 6 });
  });
});

describe('Dnspod contact warning', () => {
  const dnspod = (Enable) => ({ Enable, DNS: { Name: 'dnspod' } });
  test.each([
    ['enabled dnspod, no address', [dnspod(true)], '', true],
    ['blank address counts as none', [dnspod(true)], '  ', true],
    ['address set', [dnspod(true)], 'ops@example.com', false],
    ['dnspod disabled', [dnspod(false)], '', false],
    ['other providers only', [{ Enable: true, DNS: { Name: 'alidns' } }], '', false],
    ['listing not loaded', null, '', false],
  ])('%s', (name, tasks, email, want) => {
    expect(needsContact(tasks, email)).toBe(want);
  });
});

describe('dual-stack tasks and the Dnspod site', () => {
  test.each([
    ['IPv6 services checked too', { TaskType: DUAL_STACK, IPv6URL: ['v6.example.net'] }, 'ddns.err.url'],
    ['IPv6 interface not chosen', { TaskType: DUAL_STACK, IPv6GetType: 'netInterface' }, 'ddns.err.iface'],
    ['IPv6 interface chosen', { TaskType: DUAL_STACK, IPv6GetType: 'netInterface', IPv6NetInterface: 'eth0' }, null],
    ['IPv6 source of a one-family task is ignored', { IPv6GetType: 'netInterface' }, null],
  ])('%s', (name, change, want) => {
    const f = checkTask(task(change));
    expect(f ? f.msg : null).toBe(want);
  });

  test('a one-family task is sent with none of the new keys', () => {
    const one = taskBody(task({ DNS: { Endpoint: 'intl' } }));
    for (const k of ['IPv6GetType', 'IPv6URL', 'IPv6NetInterface']) expect(one).not.toHaveProperty(k);
    expect(one.DNS).not.toHaveProperty('Endpoint'); // only Dnspod has a second site
    const dual = taskBody(task({ TaskType: DUAL_STACK, IPv6URL: ['https://v6'], DNS: { Name: 'dnspod', Endpoint: 'intl' } }));
    expect(dual.IPv6URL).toEqual(['https://v6']);
    expect(dual.DNS.Endpoint).toBe('intl');
    expect(taskBody(task({ DNS: { Name: 'dnspod', Endpoint: '' } })).DNS).not.toHaveProperty('Endpoint');
  });

  test('results per family', () => {
    const a = { IpAddr: '203.0.113.7' };
    const aaaa = { IpAddr: '2001:db8::5' };
    expect(familyResults({ TaskType: 'IPv4', DomainsInfo: a })).toEqual([{ type: 'A', info: a }]);
    expect(familyResults({ TaskType: 'IPv6', DomainsInfo: aaaa })).toEqual([{ type: 'AAAA', info: aaaa }]);
    expect(familyResults({ TaskType: DUAL_STACK, DomainsInfo: a, IPv6DomainsInfo: aaaa })).toEqual([
      { type: 'A', info: a },
      { type: 'AAAA', info: aaaa },
    ]);
  });

  test('another site is another account: the secret must be given again', () => {
    const stored = { Name: 'dnspod', ID: 'id', Endpoint: '' };
    expect(secretKept({ Name: 'dnspod', ID: 'id', Secret: '', Endpoint: '' }, stored)).toBe(true);
    expect(secretKept({ Name: 'dnspod', ID: 'id', Secret: '' }, stored)).toBe(true);
    expect(secretKept({ Name: 'dnspod', ID: 'id', Secret: '', Endpoint: 'intl' }, stored)).toBe(false);
    expect(checkTask(task({ DNS: { Name: 'dnspod', Secret: '', Endpoint: 'intl' } }), { editing: true, stored })?.msg).toBe(
      'ddns.err.resecret',
    );
  });
});
