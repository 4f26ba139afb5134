import { describe, it, expect } from 'vitest';
import { settingsErrors, proxiesInUse } from '../../src/lib/settingsform.js';
import { isLoopbackIface, ifaceChoices } from '../../src/lib/ddnsform.js';

const good = { AdminWebListenPort: 16601, AdminAccount: 'admin', ProxyCountLimit: 128, GlobalMaxConnections: 10240 };

describe('settingsErrors', () => {
  it('passes good settings and names each bad field', () => {
    expect(settingsErrors(good)).toEqual({});
    expect(settingsErrors({ ...good, AdminWebListenPort: '70000' })).toEqual({ port: ['settings.err.port'] });
    expect(settingsErrors({ ...good, AdminWebListenPort: '' })).toEqual({ port: ['settings.err.port'] });
    expect(settingsErrors({ ...good, AdminWebListenPort: '80.5' })).toEqual({ port: ['settings.err.port'] });
    expect(settingsErrors({ ...good, AdminAccount: '  ' })).toEqual({ account: ['settings.err.account'] });
    expect(settingsErrors({ ...good, ProxyCountLimit: '0', GlobalMaxConnections: 'many' })).toEqual({
      proxies: ['settings.err.whole'],
      conns: ['settings.err.whole'],
    });
  });
  it('counts the proxies of enabled rules only', () => {
    expect(proxiesInUse(null)).toBe(0);
    expect(proxiesInUse([{ Enable: true, ProxyList: [{}, {}] }, { Enable: false, ProxyList: [{}] }, { Enable: true, ProxyList: null }])).toBe(2);
  });
});

describe('loopback interfaces', () => {
  it('are told by name or by their addresses, and offered last', () => {
    const lo = { Name: 'lo', Addrs: ['127.0.0.1/8', '::1/128'] };
    const lo2 = { Name: 'lo0', Addrs: ['127.0.0.1/8'] };
    const eth = { Name: 'eth0', Addrs: ['192.168.1.2/24'] };
    expect(isLoopbackIface(lo)).toBe(true);
    expect(isLoopbackIface(lo2)).toBe(true);
    expect(isLoopbackIface(eth)).toBe(false);
    expect(isLoopbackIface({ Name: 'wg0', Addrs: [] })).toBe(false);
    expect(ifaceChoices([lo, eth, lo2]).map((i) => i.Name)).toEqual(['eth0', 'lo', 'lo0']);
  });
});
