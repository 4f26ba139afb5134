import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { startPoll } from '../../src/lib/poll.js';

function fakeDoc() {
  const listeners = [];
  return {
    hidden: false,
    addEventListener: (n, f) => listeners.push(f),
    removeEventListener: () => listeners.splice(0),
    show(hidden) {
      this.hidden = hidden;
      listeners.forEach((f) => f());
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test('the next request waits for the reply, and a hidden tab sends none', async () => {
  const doc = fakeDoc();
  let calls = 0;
  let release;
  const fn = () => {
    calls++;
    return new Promise((r) => (release = r));
  };
  const h = startPoll(fn, 1000, doc);
  expect(calls).toBe(1);
  await vi.advanceTimersByTimeAsync(5000);
  expect(calls).toBe(1); // still waiting for the first reply
  release();
  await vi.advanceTimersByTimeAsync(999);
  expect(calls).toBe(1);
  await vi.advanceTimersByTimeAsync(1);
  expect(calls).toBe(2);
  release();
  await vi.advanceTimersByTimeAsync(0);
  doc.show(true);
  await vi.advanceTimersByTimeAsync(10000);
  expect(calls).toBe(2);
  doc.show(false); // back: fetch at once
  expect(calls).toBe(3);
  release();
  h.stop();
  await vi.advanceTimersByTimeAsync(10000);
  expect(calls).toBe(3);
});

test('a failing request does not end the chain', async () => {
  const doc = fakeDoc();
  let calls = 0;
  const h = startPoll(async () => {
    calls++;
    throw new Error('down');
  }, 500, doc);
  await vi.advanceTimersByTimeAsync(1600);
  expect(calls).toBe(4);
  h.stop();
});

test('data older than twice the interval is stale, whether the request hangs or fails', async () => {
  const doc = fakeDoc();
  let release;
  let fail = false;
  const h = startPoll(() => (fail ? Promise.reject(new Error('down')) : new Promise((r) => (release = r))), 1000, doc);
  expect(h.state.loading).toBe(true);
  expect(h.state.stale).toBe(false); // nothing shown yet: loading, not stale
  release();
  await vi.advanceTimersByTimeAsync(0);
  expect(h.state.loading).toBe(false);
  expect(h.state.stale).toBe(false);
  // the next request hangs (a stopped daemon): stale once 2 s have passed
  await vi.advanceTimersByTimeAsync(1000);
  await vi.advanceTimersByTimeAsync(999);
  expect(h.state.stale).toBe(false);
  await vi.advanceTimersByTimeAsync(1001);
  expect(h.state.stale).toBe(true);
  release();
  await vi.advanceTimersByTimeAsync(0);
  expect(h.state.stale).toBe(false);
  expect(h.state.error).toBe(null);
  // every request fails (a daemon that is gone): the error is kept, and
  // the data goes stale all the same
  fail = true;
  await vi.advanceTimersByTimeAsync(1000);
  expect(h.state.error?.message).toBe('down');
  expect(h.state.stale).toBe(false);
  await vi.advanceTimersByTimeAsync(2000);
  expect(h.state.stale).toBe(true);
  h.stop();
});
