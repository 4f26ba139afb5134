import { createApp } from 'vue';
import './style.css';
import './lib/theme.js';
import App from './App.vue';

createApp(App).mount('#app');
