// The log's levels, and a DNS task run now and its webhook tried from its
// card, against loopback stand-ins for the address service, the callback and
// the webhook.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { startDaemon, startBrowser, loggedIn, shot, freePort, apiFromPage } from './harness.mjs';

let daemon;
let browser;
let holder;
const servers = [];
const seen = { callback: [], webhook: [] };

function serve(handler) {
  const s = http.createServer(handler);
  servers.push(s);
  return new Promise((r) => s.listen(0, '127.0.0.1', () => r(`http://127.0.0.1:${s.address().port}`)));
}

let heldPort;
before(async () => {
  // A rule on a port another program holds: its failed start is an error line.
  heldPort = await freePort();
  holder = net.createServer();
  await new Promise((r) => holder.listen(heldPort, '0.0.0.0', r));
  daemon = await startDaemon({ rules: [{ Name: 'held', Configurestr: `tcp@:${heldPort}to127.0.0.1:9`, Enable: true, Options: {} }] });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  daemon?.stop();
  holder?.close();
  for (const s of servers) s.close();
});

test('the log shows warnings and errors with their level, in colour, and can keep only them', async () => {
  // A refused login is a warning.
  await fetch(`${daemon.base}/api/login`, { method: 'POST', body: JSON.stringify({ Account: 'admin', Password: 'wrong' }) });
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/logs`);
  const warning = page.locator('.logline[data-level=warning]', { hasText: '后台登录失败' });
  const error = page.locator('.logline[data-level=error]', { hasText: String(heldPort) }).first();
  await warning.waitFor();
  await error.waitFor();
  const plain = page.locator('.logline:not([data-level])').first();
  assert.equal(await warning.locator('.lv-tag').textContent(), '警告');
  assert.equal(await error.locator('.lv-tag').textContent(), '错误');
  const colour = (l) => l.evaluate((e) => getComputedStyle(e).color);
  const [p, w, e] = [await colour(plain), await colour(warning), await colour(error)];
  assert.ok(p !== w && w !== e && p !== e, `${p} ${w} ${e}`);
  await shot(page, 'logs-levels');

  await page.selectOption('[data-test=log-level]', 'error');
  await warning.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.logline:not([data-level=error]):not(.mark)').count(), 0);
  assert.ok((await page.locator('.logline[data-level=error]').count()) >= 1);
  await page.selectOption('[data-test=log-level]', 'warning');
  await warning.waitFor();
  assert.equal(await page.locator('.logline:not([data-level]):not(.mark)').count(), 0);
});

test('a DNS task is updated now and its webhook tried from its card', async () => {
  const address = await serve((req, res) => res.end('203.0.113.7\n'));
  const callback = await serve((req, res) => {
    seen.callback.push(req.url);
    res.end('updated');
  });
  const webhook = await serve((req, res) => {
    seen.webhook.push(req.url);
    res.writeHead(202).end('noted');
  });
  const page = await loggedIn(browser, daemon);
  // Added after the daemon's first pass (1 s after the loop logged that it
  // waits; with no task it takes no time): the loop's next one is 30 s away.
  const logs = (await apiFromPage(page, 'GET', '/api/logs')).logs;
  const waits = logs.find((l) => l.log.includes('第一次运行将等待'));
  const firstPass = Number(BigInt(waits.timestamp) / 1000000n) + 1000;
  await new Promise((r) => setTimeout(r, Math.max(0, firstPass + 500 - Date.now())));
  const r = await apiFromPage(page, 'POST', '/api/ddns', {
    TaskName: 'now', TaskType: 'IPv4', Enable: true, GetType: 'url', URL: [`${address}/ip`], Domains: ['now.example.com'],
    DNS: { Name: 'callback', ID: `${callback}/cb?ip=#{ip}`, Secret: '' }, WebhookURL: `${webhook}/hook?r=#{ipResult}`, WebhookRequestBody: '', TTL: '',
  });
  assert.equal(r.ret, 0, r.msg);
  await page.goto(`${daemon.base}/#/ddns`);
  const card = page.locator('[data-test=task-card]', { hasText: 'now' });
  await card.waitFor();
  assert.equal(seen.callback.length, 0);

  await card.locator('[data-test=run-task]').click();
  await page.locator('.toast', { hasText: 'now 已更新' }).waitFor({ timeout: 10000 });
  assert.deepEqual(seen.callback, ['/cb?ip=203.0.113.7']);
  await card.locator('[data-test=task-addr]', { hasText: '203.0.113.7' }).waitFor();
  assert.match(await card.textContent(), /成功/);
  const hooksAfterRun = seen.webhook.length;

  await card.locator('[data-test=test-hook]').click();
  const reply = card.locator('[data-test=hook-reply]', { hasText: '202' });
  await reply.waitFor({ timeout: 10000 });
  assert.equal(await reply.textContent(), 'Webhook 返回 202: noted');
  assert.equal(seen.webhook.length, hooksAfterRun + 1);
  assert.equal(seen.callback.length, 1);
  await shot(page, 'ddns-run-now');

  // A task switched off is not run.
  await card.locator('[role=switch]').click();
  await page.waitForFunction(() => document.querySelector('[data-test=task-card] [data-test=run-task]')?.disabled === true);
});
