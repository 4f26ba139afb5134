import { reactive } from 'vue';
import { explain } from './daemon_text.js';

export const toasts = reactive([]);
let seq = 0;

// Server messages arrive here as plain text and are shown with text
// interpolation only; a daemon text the UI knows is shown in the UI's
// language, with the daemon's own words as the toast's detail.
export function toast(text, kind = 'ok', ms = 4000) {
  const id = ++seq;
  const e = explain(text);
  toasts.push({ id, text: e.text, detail: e.key ? e.detail : '', kind });
  setTimeout(() => {
    const i = toasts.findIndex((t) => t.id === id);
    if (i >= 0) toasts.splice(i, 1);
  }, ms);
}
export function toastError(e) {
  toast(e?.message || String(e), 'err', 6000);
}
