// The editor's preview against the daemon's own grammar table: the cases
// are read from the C++ test, so the two cannot drift apart.
import { describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { parseRule, previewFromFields, canonicalRuleString } from '../../src/lib/grammar.js';

const source = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../src/rule/rule_grammar_test.cc'), 'utf8');

// Reads the rows {"rule", "error", "canonical", proxies} of kGrammar; C++
// adjacent string literals are joined.
function grammarCases() {
  const table = source.slice(source.indexOf('kGrammar[] = {'), source.indexOf('};', source.indexOf('kGrammar[] = {')));
  const rows = [];
  const rowRe = /\{((?:\s*"(?:[^"\\]|\\.)*"\s*,?)+)\s*(-?\d+)\s*\}/g;
  let m;
  while ((m = rowRe.exec(table))) {
    const strings = [];
    // group adjacent literals: split on commas outside of literals
    let cur = null;
    const tokRe = /"((?:[^"\\]|\\.)*)"|,/g;
    let tk;
    while ((tk = tokRe.exec(m[1]))) {
      if (tk[0] === ',') {
        if (cur !== null) strings.push(cur);
        cur = null;
      } else {
        cur = (cur ?? '') + JSON.parse(`"${tk[1]}"`);
      }
    }
    if (cur !== null) strings.push(cur);
    rows.push({ rule: strings[0], error: strings[1], canonical: strings[2], proxies: Number(m[2]) });
  }
  return rows;
}

const cases = grammarCases();

describe('rule grammar', () => {
  test('the table was read', () => {
    expect(cases.length).toBeGreaterThan(50);
  });
  test.each(cases)('$rule', (c) => {
    const r = parseRule(c.rule);
    if (c.error) {
      expect(r.ok).toBe(false);
      expect(r.error).toBe(c.error);
      return;
    }
    expect(r.ok, r.error).toBe(true);
    expect(r.canonical).toBe(c.canonical);
    expect(r.proxies).toBe(c.proxies);
    // the canonical string parses back to itself
    expect(parseRule(r.canonical).canonical).toBe(c.canonical);
  });
});

describe('preview from the form fields', () => {
  const base = { RelayType: 'tcp,udp', ListenIP: '', ListenPorts: '80', TargetIP: '10.0.0.1', TargetPorts: '8080', BalanceTargetAddressList: null };
  test.each([
    [{}, 'tcp,udp@:80to10.0.0.1:8080', 2],
    [{ TargetPorts: '80' }, 'tcp,udp@:80to10.0.0.1', 2],
    [{ TargetPorts: '' }, 'tcp,udp@:80to10.0.0.1', 2],
    [{ TargetIP: 'fe80::1', TargetPorts: '80' }, 'tcp,udp@:80tofe80::1:80', 2],
    [{ TargetIP: '', TargetPorts: '', BalanceTargetAddressList: ['10.0.0.1:80', '10.0.0.2:80'] }, 'tcp,udp@:80to10.0.0.1:80,10.0.0.2:80', 2],
    [{ RelayType: 'tcp', ListenPorts: '8000-8002', TargetPorts: '' }, 'tcp@:8000-8002to10.0.0.1', 3],
    [{ ListenIP: '[::1]', RelayType: 'tcp6' }, 'tcp6@[::1]:80to10.0.0.1:8080', 1],
  ])('%o', (change, text, proxies) => {
    const p = previewFromFields({ ...base, ...change });
    expect(p.ok, p.error).toBe(true);
    expect(p.text).toBe(text);
    expect(p.proxies).toBe(proxies);
  });
  test('a fault carries the daemon message', () => {
    const p = previewFromFields({ ...base, ListenPorts: '8080-8081', TargetPorts: '80' });
    expect(p.ok).toBe(false);
    expect(p.error).toBe('参数[tcp,udp@:8080-8081to10.0.0.1:80]中监听端口数量和目标端口数量不一致');
  });
  test('an empty balance list is the normal form', () => {
    expect(canonicalRuleString({ ...base, TargetIP: 'fe80::1', TargetPorts: '80', BalanceTargetAddressList: [] })).toBe('tcp,udp@:80tofe80::1:80');
  });
});
