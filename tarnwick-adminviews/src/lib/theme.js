// Light or dark: follows the system unless the user chose one; the choice
// is remembered. Charts read the colours from the CSS variables.
import { ref, watch } from 'vue';

const KEY = 'tw.theme';
export const themeChoice = ref(localStorage.getItem(KEY) || 'auto');
export const dark = ref(false);

const media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;

function apply() {
  dark.value = themeChoice.value === 'dark' || (themeChoice.value === 'auto' && !!media?.matches);
  document.documentElement.dataset.theme = dark.value ? 'dark' : 'light';
}

watch(themeChoice, (v) => {
  if (v === 'auto') localStorage.removeItem(KEY);
  else localStorage.setItem(KEY, v);
  apply();
});
media?.addEventListener?.('change', apply);
apply();

export function toggleTheme() {
  themeChoice.value = dark.value ? 'light' : 'dark';
}

export function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}
