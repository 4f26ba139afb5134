import { describe, expect, test } from 'vitest';
import { scrapeSnippet } from '../../src/lib/scrape.js';

describe('prometheus.yml snippet', () => {
  test('carries the token as the bearer credential and the page host as target', () => {
    const s = scrapeSnippet('192.168.1.1:16601', 'ab12');
    expect(s).toContain('metrics_path: /api/metrics\n');
    expect(s).toContain('    authorization:\n      type: Bearer\n      credentials: "ab12"\n');
    expect(s).toContain('      - targets: ["192.168.1.1:16601"]\n');
  });
  test('names a placeholder once the token is no longer shown', () => {
    expect(scrapeSnippet('[::1]:16601', '')).toContain('credentials: <scrape token>\n');
  });
});
