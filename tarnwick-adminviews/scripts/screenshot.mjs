// Makes docs/rules.png, the README's picture of the rules page: the real
// daemon (TARNWICK_BINARY) with a few loopback rules, one carrying traffic
// and one whose port is taken.
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDaemon, startBrowser, loggedIn, echoServer, sendThrough, freePort } from '../tests/e2e/harness.mjs';

const out = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs/rules.png');
const echo = await echoServer();
const [web, dns, busy] = [await freePort(), await freePort(), await freePort()];
const holder = net.createServer();
await new Promise((r) => holder.listen(busy, '0.0.0.0', r));
const daemon = await startDaemon({
  rules: [
    { Name: 'NAS web', Configurestr: `tcp@:${web}to127.0.0.1:${echo.port}`, Enable: true, Options: { SafeMode: 'whitelist' } },
    { Name: 'DNS', Configurestr: `udp@:${dns}to127.0.0.1:53`, Enable: true, Options: { UDPShortMode: true } },
    { Name: 'SSH', Configurestr: `tcp@:${busy}to127.0.0.1:22`, Enable: true, Options: {} },
    { Name: 'camera', Configurestr: `tcp,udp@:${await freePort()}to127.0.0.1:554`, Enable: false, Options: {} },
  ],
});
const browser = await startBrowser();
try {
  const page = await loggedIn(browser, daemon, { width: 1180, height: 600 });
  // whitelist mode admits loopback only when listed
  await page.evaluate(() => fetch('/api/whitelist/flush?ip=127.0.0.1&life=1', { method: 'PUT', headers: { Authorization: localStorage.getItem('tw.token') } }));
  for (let i = 0; i < 4; i++) {
    await sendThrough(web, 200000 * (i + 1));
    await page.waitForTimeout(2100);
  }
  await page.locator(`tbody[data-rule*=":${busy}to"] [data-test=expand]`).click();
  await page.waitForTimeout(300);
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  daemon.stop();
  echo.close();
  holder.close();
}
