import { reactive } from 'vue';

export const toasts = reactive([]);
let seq = 0;

// Server messages arrive here as plain text and are shown with text
// interpolation only.
export function toast(text, kind = 'ok', ms = 4000) {
  const id = ++seq;
  toasts.push({ id, text: String(text), kind });
  setTimeout(() => {
    const i = toasts.findIndex((t) => t.id === id);
    if (i >= 0) toasts.splice(i, 1);
  }, ms);
}
export function toastError(e) {
  toast(e?.message || String(e), 'err', 6000);
}
