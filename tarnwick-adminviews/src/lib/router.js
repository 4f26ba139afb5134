// Hash routing: the daemon serves only "/", so every page lives behind "#".
import { ref } from 'vue';

function current() {
  const h = (typeof location !== 'undefined' && location.hash) || '';
  const raw = h.startsWith('#') ? h.slice(1) : h;
  const [path, qs] = raw.split('?');
  return { path: path || '/', query: Object.fromEntries(new URLSearchParams(qs || '')) };
}

export const route = ref(current());

if (typeof window !== 'undefined') {
  window.addEventListener('hashchange', () => (route.value = current()));
}

export function navigate(path, query) {
  const qs = query ? `?${new URLSearchParams(query)}` : '';
  const target = `#${path}${qs}`;
  if (location.hash !== target) location.hash = target;
  route.value = current();
}
