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
  startPoll(async () => {
    calls++;
    throw new Error('down');
  }, 500, doc);
  await vi.advanceTimersByTimeAsync(1600);
  expect(calls).toBe(4);
});
