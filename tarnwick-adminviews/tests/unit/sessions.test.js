import { describe, it, expect } from 'vitest';
import { deviceName, endReasonKey } from '../../src/lib/sessions.js';

describe('deviceName', () => {
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Firefox 121 · Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91', 'Edge 120 · Windows'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1', 'Safari 17 · iOS'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 Mobile Safari/537.36', 'Chrome 120 · Android'],
    ['curl/8.5.0', 'curl 8.5.0'],
    ['', ''],
  ])('%s', (ua, want) => {
    expect(deviceName(ua)).toBe(want);
  });
});

describe('endReasonKey', () => {
  it('names the reasons the daemon gives and nothing else', () => {
    expect(endReasonKey('restarted')).toBe('session.end.restarted');
    expect(endReasonKey('evicted')).toBe('session.end.evicted');
    expect(endReasonKey('unknown')).toBe('');
    expect(endReasonKey('')).toBe('');
  });
});
