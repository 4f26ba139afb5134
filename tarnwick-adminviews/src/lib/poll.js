// Polling as a chain: the next request goes out only after the previous
// reply, and only while the page is mounted and the tab visible. Hidden
// tabs send nothing; coming back fetches at once.
//
// Each poll keeps a state the page can show: `loading` until the first
// answer (a reply or a failure), `lastOk` (ms) of the last reply, `error`
// of the last attempt (an ApiError, or null after a reply) and `stale`:
// the shown data is older than twice the poll's interval, as when the
// daemon is stopped and the request hangs, or it is gone and every request
// fails.
import { onMounted, onBeforeUnmount, reactive, ref, computed } from 'vue';

// One clock for all polls' staleness, ticking while any poll runs.
export const clock = ref(Date.now());
let clockUsers = 0;
let clockTimer = null;
function useClock(delta) {
  clockUsers += delta;
  if (clockUsers > 0 && !clockTimer) {
    clockTimer = setInterval(() => (clock.value = Date.now()), 1000);
  } else if (clockUsers <= 0 && clockTimer) {
    clearInterval(clockTimer);
    clockTimer = null;
  }
}

export function pollState(intervalMs) {
  const state = reactive({ loading: true, lastOk: 0, error: null, intervalMs });
  state.stale = computed(() => state.lastOk > 0 && Math.max(clock.value, Date.now()) - state.lastOk > 2 * intervalMs);
  return state;
}

export function startPoll(fn, intervalMs, doc = document, state = pollState(intervalMs)) {
  let timer = null;
  let running = false;
  let stopped = false;
  async function tick() {
    timer = null;
    if (stopped || doc.hidden || running) return;
    running = true;
    try {
      await fn();
      state.lastOk = Date.now();
      clock.value = state.lastOk;
      state.error = null;
    } catch (e) {
      // the page shows it through the state; the chain goes on
      state.error = e || new Error('failed');
      clock.value = Date.now();
    } finally {
      running = false;
      state.loading = false;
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
  useClock(1);
  tick();
  return {
    state,
    stop() {
      if (stopped) return;
      stopped = true;
      useClock(-1);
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

// The state exists from setup on, so a template can bind it before the
// first request goes out.
export function usePoll(fn, intervalMs) {
  const state = pollState(intervalMs);
  const handle = { state, stop() {}, now() {} };
  onMounted(() => Object.assign(handle, startPoll(fn, intervalMs, document, state)));
  onBeforeUnmount(() => handle.stop());
  return handle;
}
