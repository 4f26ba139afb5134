import { describe, expect, test } from 'vitest';
import { formatSize, parseSize, parsePercent, rateFrom, parseCST, formatCST, remaining, mergeLogs, stampOf, splitAddresses, startText } from '../../src/lib/format.js';
import { RateBook, totals, ruleState, matches, quotaOptions, quotaSizeText, quotaSummary, capOptions, capSummary } from '../../src/lib/rules.js';

describe('size texts', () => {
  test.each([
    [0, '0.00B'],
    [512, '512.00B'],
    [1023, '1023.00B'],
    [1024, '1.00KB'],
    [1536, '1.50KB'],
    [1073741824, '1.00GB'],
    [1024 ** 5, '1024.00TB'],
  ])('%d bytes read %s and back', (n, text) => {
    expect(formatSize(n)).toBe(text);
    expect(parseSize(text)).toBe(n);
  });
  test.each(['', 'abc', '1.5 XB', '-1KB', null])('%s is no size', (text) => {
    expect(parseSize(text)).toBeNaN();
  });
  test('percent texts', () => {
    expect(parsePercent('12.34%')).toBe(12.34);
    expect(parsePercent('0.00%')).toBe(0);
    expect(parsePercent('n/a')).toBeNaN();
  });
});

describe('rates from counters', () => {
  test.each([
    ['first sample', null, { t: 1000, v: 500 }, null],
    ['no time passed', { t: 1000, v: 0 }, { t: 1000, v: 500 }, null],
    ['zero traffic', { t: 0, v: 700 }, { t: 2000, v: 700 }, 0],
    ['steady', { t: 0, v: 0 }, { t: 2000, v: 4096 }, 2048],
    ['counter reset', { t: 0, v: 9000 }, { t: 2000, v: 100 }, null],
  ])('%s', (name, prev, cur, want) => {
    expect(rateFrom(prev, cur)).toBe(want);
  });
  test('the book keeps a series per rule and forgets removed rules', () => {
    const b = new RateBook(3);
    expect(b.add('r', 0, { in: 0, out: 0 })).toEqual({ in: null, out: null });
    expect(b.add('r', 1000, { in: 100, out: 50 })).toEqual({ in: 100, out: 50 });
    b.add('r', 2000, { in: 100, out: 50 });
    b.add('r', 3000, { in: 400, out: 50 });
    b.add('r', 4000, { in: 400, out: 60 });
    expect(b.series.get('r')).toEqual({ in: [0, 300, 0], out: [0, 0, 10] });
    b.forget(new Set());
    expect(b.series.size).toBe(0);
  });
  test('totals and state from the proxy rows', () => {
    const rule = {
      Enable: true,
      ProxyList: [
        { Proxy: 'tcp@:80', CurrentConnections: 2, TrafficIn: 10, TrafficOut: 20, Listening: true, Error: '' },
        { Proxy: 'udp@:80', CurrentConnections: 1, TrafficIn: 5, TrafficOut: 0, Listening: false, Error: 'address already in use' },
      ],
    };
    expect(totals(rule)).toEqual({ in: 15, out: 20, conns: 3 });
    expect(ruleState(rule)).toEqual({ state: 'error', msg: 'address already in use' });
    expect(ruleState({ Enable: false, ProxyList: null })).toEqual({ state: 'off' });
    expect(ruleState({ Enable: true, ProxyList: null })).toEqual({ state: 'on' });
  });
});

describe('UTC+8 times', () => {
  // The zone is read when a Date is first used; both runs of the table are
  // made by the test script under TZ=UTC and TZ=America/Los_Angeles.
  test('the zone of this run', () => {
    expect(['UTC', 'America/Los_Angeles', undefined]).toContain(process.env.TZ);
  });
  test('texts are UTC+8 whatever the browser zone', () => {
    const ms = parseCST('2022-07-18 08:30:00');
    expect(new Date(ms).toISOString()).toBe('2022-07-18T00:30:00.000Z');
    expect(formatCST(ms)).toBe('2022-07-18 08:30:00');
    expect(formatCST(Date.UTC(2022, 11, 31, 20, 0, 0))).toBe('2023-01-01 04:00:00');
  });
  test.each([
    ['2022-07-18 10:30:00', { expired: false, days: 0, hours: 2, minutes: 0, seconds: 0 }],
    ['2022-07-20 09:31:05', { expired: false, days: 2, hours: 1, minutes: 1, seconds: 5 }],
    ['2022-07-18 08:30:00', { expired: true, days: 0, hours: 0, minutes: 0, seconds: 0 }],
    ['2022-07-18 08:29:59', { expired: true, days: 0, hours: 0, minutes: 0, seconds: 0 }],
  ])('remaining until %s', (text, want) => {
    expect(remaining(text, parseCST('2022-07-18 08:30:00'))).toEqual(want);
  });
  test('a malformed time', () => {
    expect(remaining('2022/07/18 08:30:00')).toBeNull();
  });
  test('start stamps', () => {
    expect(startText('1658104200000000000')).toBe('2022-07-18 08:30:00');
    expect(startText('2022-07-18 08:30:00')).toBe('2022-07-18 08:30:00');
  });
});

describe('log ordering by exact stamps', () => {
  // Two stamps one nanosecond apart are equal as doubles.
  const a = '1734770000123456789';
  const b = '1734770000123456790';
  test('stamps beyond double precision stay apart', () => {
    expect(Number(a)).toBe(Number(b));
    expect(stampOf(a) < stampOf(b)).toBe(true);
  });
  test('a repeated reply adds nothing, a newer line is added', () => {
    const kept = mergeLogs([], [{ timestamp: a, log: 'one' }]);
    expect(mergeLogs(kept, [{ timestamp: a, log: 'one' }])).toHaveLength(1);
    const next = mergeLogs(kept, [{ timestamp: b, log: 'two' }]);
    expect(next.map((l) => l.log)).toEqual(['one', 'two']);
  });
  test('lines out of order are sorted, at most max kept', () => {
    const lines = [3, 1, 2].map((n) => ({ timestamp: `17347700001234567${80 + n}`, log: String(n) }));
    expect(mergeLogs([], lines).map((l) => l.log)).toEqual(['1', '2', '3']);
    expect(mergeLogs([], lines, 2).map((l) => l.log)).toEqual(['2', '3']);
  });
});

test('pasted addresses', () => {
  expect(splitAddresses('1.2.3.4\n 5.6.7.8, ::1;\n\n10.0.0.1 ')).toEqual(['1.2.3.4', '5.6.7.8', '::1', '10.0.0.1']);
});

describe('rule filter', () => {
  const rule = { Name: 'NAS web', Mainconfigure: 'tcp@:8080to10.0.0.2:80', RelayType: 'tcp', ListenIP: '', ListenPorts: '8080', TargetIP: '10.0.0.2', TargetPorts: '80', From: 'cmd', Enable: true, Options: { SafeMode: 'whitelist' }, ProxyList: [] };
  test.each([
    ['', 'all', true],
    ['nas', 'all', true],
    ['10.0.0.2', 'all', true],
    ['9999', 'all', false],
    ['', 'on', true],
    ['', 'off', false],
    ['', 'udp', false],
    ['', 'tcp', true],
    ['', 'cmd', true],
    ['', 'safe', true],
    ['', 'error', false],
  ])('%s / %s', (text, chip, want) => {
    expect(matches(rule, text, chip)).toBe(want);
  });
});

describe('traffic quota', () => {
  test('size texts go to bytes and back, unset options stay out', () => {
    const cases = [
      [{ quota: '' }, {}],
      [{ quota: 'lots' }, {}],
      [{ quota: '10GB', quotaDirection: 'both', quotaPeriod: 'month', quotaResetDay: 1 }, { QuotaBytes: 10 * 1024 ** 3 }],
      [
        { quota: '1.5KB', quotaDirection: 'out', quotaPeriod: 'month', quotaResetDay: 15, quotaCut: true },
        { QuotaBytes: 1536, QuotaDirection: 'out', QuotaResetDay: 15, QuotaCutConnections: true },
      ],
      [{ quota: '500MB', quotaDirection: 'in', quotaPeriod: 'day', quotaResetDay: 15 }, { QuotaBytes: 500 * 1024 ** 2, QuotaDirection: 'in', QuotaPeriod: 'day' }],
    ];
    for (const [fields, want] of cases) expect(quotaOptions(fields)).toEqual(want);
    expect([0, 1536, 10 * 1024 ** 3, 1000].map(quotaSizeText)).toEqual(['', '1536B', '10GB', '1000B']);
    expect(quotaOptions({ quota: quotaSizeText(3 * 1024 ** 4) })).toEqual({ QuotaBytes: 3 * 1024 ** 4 });
  });
  test('the rules page reads the listing', () => {
    expect(quotaSummary({})).toBe(null);
    expect(quotaSummary({ Quota: { Used: 150, Limit: 100, Reached: true, ResetAt: '2027-01-03 00:00:00' } })).toEqual({
      used: 150, limit: 100, pct: 100, reached: true, resetAt: '2027-01-03 00:00:00', refused: 0,
    });
  });
});

describe('bandwidth caps', () => {
  test('sends only the caps that are set, and reads them back', () => {
    const cases = [
      [{ capIn: '', capOut: '', capPerConn: true }, {}],
      [{ capIn: 'fast', capOut: '', capPerConn: false }, {}],
      [{ capIn: '1MB', capOut: '', capPerConn: false }, { CapInBytesPerSecond: 1024 ** 2 }],
      [{ capIn: '', capOut: '500KB', capPerConn: true }, { CapOutBytesPerSecond: 500 * 1024, CapPerConnection: true }],
    ];
    for (const [fields, want] of cases) expect(capOptions(fields)).toEqual(want);
    expect(capSummary({ Options: { SafeMode: 'whitelist' } })).toBeNull();
    expect(capSummary({})).toBeNull();
    expect(capSummary({ Options: { CapOutBytesPerSecond: 2048, CapPerConnection: true } })).toEqual({ in: 0, out: 2048, perConnection: true });
  });
});
