import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { thirdPartyNotices } from './scripts/notices.js';

// One script bundle and one stylesheet under assets/, as the daemon's page
// shell expects; the dev server hands API calls to a running daemon.
const daemon = process.env.TARNWICK_ADMIN || 'http://127.0.0.1:16601';

export default defineConfig({
  plugins: [vue(), thirdPartyNotices()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  server: {
    proxy: {
      '/api': daemon,
      '/version': daemon,
      '/wl': daemon,
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
});
