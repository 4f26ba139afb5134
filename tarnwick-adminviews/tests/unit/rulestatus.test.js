import { describe, expect, test } from 'vitest';
import { listenState, portClashes } from '../../src/lib/rules.js';

const proxy = (key, listening, error = '') => ({ Proxy: key, Listening: listening, Error: error });

describe('listening state of a rule', () => {
  test.each([
    ['off', { Enable: false, ProxyList: [proxy('tcp@:1', false)] }, 'off', 0, ''],
    ['all listen', { Enable: true, ProxyList: [proxy('tcp@:1', true), proxy('udp@:1', true)] }, 'listening', 0, ''],
    ['one fails', { Enable: true, ProxyList: [proxy('tcp@:1', false, 'bind: in use'), proxy('udp@:1', true)] }, 'partial', 1, 'bind: in use'],
    ['none listen', { Enable: true, ProxyList: [proxy('tcp@:1', false, 'bind: in use')] }, 'down', 1, 'bind: in use'],
    ['stopped without a reason', { Enable: true, ProxyList: [proxy('tcp@:1', false), proxy('tcp@:2', true)] }, 'partial', 1, ''],
  ])('%s', (_, rule, state, failed, reason) => {
    const s = listenState(rule);
    expect([s.state, s.failed, s.reason]).toEqual([state, failed, reason]);
  });
});

describe('ports other rules hold', () => {
  const others = [
    { Name: 'web', Mainconfigure: 'tcp@:8080to1.2.3.4:80', ListenIP: '', ProxyList: [proxy('tcp@:8080', true)] },
    { Name: 'dns', Mainconfigure: 'udp@10.0.0.1:53to8.8.8.8:53', ListenIP: '10.0.0.1', ProxyList: [proxy('udp@10.0.0.1:53', true)] },
    { Name: 'v6', Mainconfigure: 'tcp6@:9000to[::1]:9', ListenIP: '', ProxyList: [proxy('tcp6@:9000', true)] },
  ];
  test.each([
    ['same family and port', { RelayType: 'tcp', ListenIP: '' }, '', [8080], [{ port: 8080, family: 'tcp', rule: 'web' }]],
    ['tcp4 against tcp', { RelayType: 'tcp4', ListenIP: '127.0.0.1' }, '', [8080], [{ port: 8080, family: 'tcp', rule: 'web' }]],
    ['udp does not clash with tcp', { RelayType: 'udp', ListenIP: '' }, '', [8080], []],
    ['the rule being edited', { RelayType: 'tcp', ListenIP: '' }, 'tcp@:8080to1.2.3.4:80', [8080], []],
    ['another address', { RelayType: 'udp', ListenIP: '10.0.0.2' }, '', [53], []],
    ['all addresses against one', { RelayType: 'udp', ListenIP: '' }, '', [53, 54], [{ port: 53, family: 'udp', rule: 'dns' }]],
    ['tcp4 and tcp6 do not clash', { RelayType: 'tcp4', ListenIP: '' }, '', [9000], []],
    ['tcp6 is tcp', { RelayType: 'tcp', ListenIP: '' }, '', [9000, 8080], [{ port: 8080, family: 'tcp', rule: 'web' }, { port: 9000, family: 'tcp', rule: 'v6' }]],
  ])('%s', (_, form, own, ports, want) => {
    expect(portClashes(form, others, own, ports)).toEqual(want);
  });
});
