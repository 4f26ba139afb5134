// Polling as a chain: the next request goes out only after the previous
// reply, and only while the page is mounted and the tab visible. Hidden
// tabs send nothing; coming back fetches at once.
import { onMounted, onBeforeUnmount } from 'vue';

export function startPoll(fn, intervalMs, doc = document) {
  let timer = null;
  let running = false;
  let stopped = false;
  async function tick() {
    timer = null;
    if (stopped || doc.hidden || running) return;
    running = true;
    try {
      await fn();
    } catch {
      // the page shows its own error; the chain goes on
    } finally {
      running = false;
    }
    if (!stopped && !doc.hidden) timer = setTimeout(tick, intervalMs);
  }
  function onVisibility() {
    if (doc.hidden) {
      if (timer) clearTimeout(timer);
      timer = null;
    } else if (!timer && !running) {
      tick();
    }
  }
  doc.addEventListener('visibilitychange', onVisibility);
  tick();
  return {
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      doc.removeEventListener('visibilitychange', onVisibility);
    },
    now() {
      if (timer) clearTimeout(timer);
      timer = null;
      return tick();
    },
  };
}

export function usePoll(fn, intervalMs) {
  const handle = { stop() {}, now() {} };
  onMounted(() => Object.assign(handle, startPoll(fn, intervalMs)));
  onBeforeUnmount(() => handle.stop());
  return handle;
}
