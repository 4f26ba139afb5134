// No page scrolls sideways at the common desktop widths, in either
// language, with rules whose names, targets and options make rows wide.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startDaemon, startBrowser, loggedIn, shot, freePort } from './harness.mjs';

let daemon;
let browser;
let holder;
before(async () => {
  // a port another process holds: that rule's row carries the reason
  holder = net.createServer((s) => s.destroy());
  await new Promise((r) => holder.listen(0, r));
  const p = [];
  for (let i = 0; i < 4; i++) p.push(await freePort());
  daemon = await startDaemon({
    rules: [
      { Name: 'media-server-downloads', Configurestr: `tcp,udp@:${p[0]}to192.168.100.200:${p[0]}`, Enable: true, Options: { SafeMode: 'whitelist', QuotaBytes: 10737418240, CapInBytesPerSecond: 10485760, CapOutBytesPerSecond: 5242880 } },
      { Name: 'balanced-web-frontends', Configurestr: `tcp@:${p[1]}to192.168.100.201:80,192.168.100.202:80,192.168.100.203:80`, Enable: true, Options: { SafeMode: 'blacklist', ProxyProtocolSend: 'v2', ProxyProtocolTrusted: ['10.0.0.0/8'] } },
      { Name: '家庭网络存储服务器远程访问', Configurestr: `tcp6@:${p[2]}to[fd00:1234:5678:9abc::100]:443`, Enable: true, Options: {} },
      { Name: 'off', Configurestr: `udp@:${p[3]}to10.0.0.1:53`, Enable: false, Options: {} },
      { Name: 'port-held-by-another-program', Configurestr: `tcp,udp@:${holder.address().port}to10.0.0.1:${holder.address().port}`, Enable: true, Options: {} },
    ],
  });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  daemon?.stop();
  holder?.close();
});

const PAGES = ['/overview', '/rules', '/rules/edit', '/wlconf', '/lists', '/ddns', '/settings', '/logs'];

// How far the page reaches past the viewport, in CSS pixels (0 when it
// fits), and the first elements that stick out, to name in the failure.
async function overflow(page) {
  return page.evaluate(() => {
    const d = document.documentElement;
    const over = Math.max(d.scrollWidth, document.body.scrollWidth) - d.clientWidth;
    if (over <= 0) return '';
    const out = [...document.querySelectorAll('body *')]
      .filter((e) => e.getBoundingClientRect().right > d.clientWidth + 0.5)
      .slice(-3)
      .map((e) => `${e.tagName.toLowerCase()}.${String(e.className?.baseVal ?? e.className).split(' ')[0]}`);
    return `${over}px (${out.join(', ')})`;
  });
}

for (const lang of ['en', 'zh']) {
  for (const width of [1024, 1280]) {
    test(`no page scrolls sideways at ${width} px in ${lang}`, async () => {
      const page = await loggedIn(browser, daemon, { width, height: 800 });
      await page.evaluate((l) => localStorage.setItem('tw.lang', l), lang);
      const wide = [];
      for (const path of PAGES) {
        await page.goto(`${daemon.base}/#${path}`);
        await page.reload();
        await page.locator('.content h1').first().waitFor();
        if (path === '/rules') await page.locator('tbody[data-rule]').first().waitFor();
        // the first poll's figures and charts are in
        await page.waitForTimeout(700);
        const over = await overflow(page);
        if (over) wide.push(`${path}: ${over}`);
        if (path === '/rules') await shot(page, `layout-rules-${lang}-${width}`);
      }
      // the login page, logged out
      await page.evaluate(() => localStorage.removeItem('tw.token'));
      await page.goto(`${daemon.base}/#/login`);
      await page.reload();
      await page.locator('form.login').waitFor();
      const over = await overflow(page);
      if (over) wide.push(`/login: ${over}`);
      assert.deepEqual(wide, [], `pages wider than ${width} px in ${lang}`);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
}
