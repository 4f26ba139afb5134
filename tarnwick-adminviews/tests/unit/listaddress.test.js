import { describe, it, expect } from 'vitest';
import { listAddressProblem, commentProblem } from '../../src/lib/listaddress.js';

// The same cases the daemon's list API refuses, with the spelling it asks for.
describe('listAddressProblem', () => {
  it.each([
    ['192.168.1.20', null],
    ['2001:db8::1', null],
    ['fe80::1%eth0', null],
    ['::1', null],
    ['', ['lists.err.empty']],
    ['not-an-ip', ['lists.err.invalid', 'not-an-ip']],
    ['nas.lan', ['lists.err.invalid', 'nas.lan']],
    ['1.2.3', ['lists.err.invalid', '1.2.3']],
    ['1.2.3.256', ['lists.err.invalid', '1.2.3.256']],
    ['01.2.3.4', ['lists.err.spelling', '01.2.3.4', '1.2.3.4']],
    ['2001:DB8::1', ['lists.err.spelling', '2001:DB8::1', '2001:db8::1']],
    ['2001:db8:0:0:0:0:0:1', ['lists.err.spelling', '2001:db8:0:0:0:0:0:1', '2001:db8::1']],
    ['2001:db8:0:1:0:0:0:1', ['lists.err.spelling', '2001:db8:0:1:0:0:0:1', '2001:db8:0:1::1']],
    ['::ffff:10.0.0.1', ['lists.err.mapped', '::ffff:10.0.0.1', '10.0.0.1']],
    ['2001:db8::1%eth0', ['lists.err.zone', '2001:db8::1']],
    ['fe80::1', ['lists.err.linklocal', 'fe80::1']],
    ['fe80::1%', ['lists.err.invalid', 'fe80::1%']],
    ['FE80::1%eth0', ['lists.err.spelling', 'FE80::1%eth0', 'fe80::1%eth0']],
    ['1::2::3', ['lists.err.invalid', '1::2::3']],
  ])('%s', (ip, want) => {
    expect(listAddressProblem(ip)).toEqual(want);
  });
});

describe('commentProblem', () => {
  it('takes one line of up to 200 bytes', () => {
    expect(commentProblem('NAS backup')).toBeNull();
    expect(commentProblem('备'.repeat(66))).toBeNull(); // 198 bytes
    expect(commentProblem('备'.repeat(67))).toEqual(['lists.err.comment.long', 200]);
    expect(commentProblem('a\nb')).toEqual(['lists.err.comment.line']);
  });
});
