// Two catalogues, Chinese first. The choice is remembered; a key missing in
// one catalogue falls back to the other, then to the key itself.
import { ref, watch } from 'vue';
import zh from './i18n_zh.js';
import en from './i18n_en.js';

const KEY = 'tw.lang';
export const catalogues = { zh, en };
export const lang = ref(localStorage.getItem(KEY) === 'en' ? 'en' : 'zh');

function applyLang() {
  document.documentElement.lang = lang.value === 'zh' ? 'zh-cn' : 'en';
}
watch(lang, (v) => {
  localStorage.setItem(KEY, v);
  applyLang();
});
applyLang();

// t('rules.count', 3): "{0}" in the text takes the first argument, and so on.
export function t(key, ...args) {
  const text = catalogues[lang.value][key] ?? catalogues.zh[key] ?? catalogues.en[key] ?? key;
  return args.length ? text.replace(/\{(\d+)\}/g, (m, i) => (args[i] === undefined ? m : String(args[i]))) : text;
}
