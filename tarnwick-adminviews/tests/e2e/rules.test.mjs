// A rule's whole life through the page, and traffic through it showing up
// as totals and rates.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startDaemon, startBrowser, loggedIn, shot, echoServer, sendThrough, freePort } from './harness.mjs';

let daemon;
let browser;
let echo;
before(async () => {
  daemon = await startDaemon();
  browser = await startBrowser();
  echo = await echoServer();
});
after(async () => {
  await browser?.close();
  daemon?.stop();
  echo?.close();
});

test('a rule is added, switched, edited, carries traffic and is deleted', async () => {
  const page = await loggedIn(browser, daemon);
  const listen = await freePort();
  const key = `tcp@:${listen}to127.0.0.1:${echo.port}`;

  await page.click('[data-test=add-rule]');
  await page.fill('[data-test=name]', 'echo');
  await page.uncheck('input[type=checkbox][value=udp]');
  await page.fill('[data-test=listen-ports]', String(listen));
  await page.fill('[data-test=target-ip]', '127.0.0.1');
  await page.fill('[data-test=target-ports]', String(echo.port));
  assert.equal(await page.textContent('[data-test=preview]'), key);
  assert.match(await page.textContent('[data-test=proxy-count]'), /1/);
  await shot(page, 'rule-editor');
  await page.click('[data-test=save]');

  const row = page.locator(`tbody[data-rule="${key}"]`);
  await row.waitFor();
  await row.locator('[data-test=expand]').click();
  const proxy = row.locator('[data-test=proxy-row]');
  await proxy.waitFor();
  assert.match(await proxy.textContent(), new RegExp(`tcp@:${listen}`));

  // off and on again
  const toggle = row.locator('[data-test=toggle]');
  await toggle.click();
  await page.waitForFunction((k) => document.querySelector(`tbody[data-rule="${k}"] [role=switch]`)?.getAttribute('aria-checked') === 'false', key);
  await toggle.click();
  await page.waitForFunction((k) => document.querySelector(`tbody[data-rule="${k}"] [role=switch]`)?.getAttribute('aria-checked') === 'true', key);

  // traffic: totals and a rate within two polls
  await sendThrough(listen, 256 * 1024);
  await page.waitForFunction((k) => !/^\D*0\.00B/.test(document.querySelector(`tbody[data-rule="${k}"] [data-test=totals-in]`)?.textContent || '0.00B'), key, { timeout: 5000 });
  await page.waitForFunction(
    (k) => /[1-9]/.test(document.querySelector(`tbody[data-rule="${k}"] [data-test=rate-in]`)?.textContent.replace(/0\.00B\/s/g, '') || ''),
    key,
    { timeout: 5000 },
  );
  await shot(page, 'rules');

  // edit: a new name; the rule string stays
  await row.locator('[data-test=edit]').click();
  await page.waitForFunction(() => document.querySelector('[data-test=name]')?.value === 'echo');
  await page.fill('[data-test=name]', 'echo renamed');
  await page.click('[data-test=save]');
  await page.locator(`tbody[data-rule="${key}"] .name`).filter({ hasText: 'echo renamed' }).waitFor();

  // a fault from the grammar is shown before anything is sent
  await page.click('[data-test=add-rule]');
  await page.fill('[data-test=listen-ports]', '8080-8081');
  await page.fill('[data-test=target-ip]', '127.0.0.1');
  await page.fill('[data-test=target-ports]', '80');
  assert.match(await page.textContent('[data-test=rule-fault]'), /监听端口数量和目标端口数量不一致/);
  await page.goto(`${daemon.base}/#/rules`);

  // delete, with confirmation
  await page.locator(`tbody[data-rule="${key}"] [data-test=more]`).click();
  await page.locator(`tbody[data-rule="${key}"] [data-test=delete]`).click();
  await page.click('.dialog button.primary');
  await page.locator(`tbody[data-rule="${key}"]`).waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('a balance rule with checks shows a dead target as down', async () => {
  const page = await loggedIn(browser, daemon);
  const listen = await freePort();
  const dead = await freePort();
  const key = `tcp@:${listen}to127.0.0.1:${dead},127.0.0.1:${echo.port}`;

  await page.click('[data-test=add-rule]');
  await page.fill('[data-test=name]', 'lb');
  await page.uncheck('input[type=checkbox][value=udp]');
  await page.check('input[type=radio][value=balance]');
  await page.fill('[data-test=listen-ports]', String(listen));
  await page.fill('#r-bal', `127.0.0.1:${dead}\n127.0.0.1:${echo.port}`);
  await page.check('[data-test=checks]');
  await page.fill('[data-test=check-interval]', '1');
  assert.equal(await page.textContent('[data-test=preview]'), key);
  await page.click('[data-test=save]');

  const row = page.locator(`tbody[data-rule="${key}"]`);
  await row.waitFor();
  await row.locator('[data-test=down-badge]').waitFor({ timeout: 10000 });
  await row.locator('[data-test=expand]').click();
  const targets = row.locator('[data-test=target]');
  await targets.nth(1).waitFor();
  assert.match(await targets.nth(0).getAttribute('class'), /err-text/);
  assert.match(await targets.nth(0).textContent(), new RegExp(`127\\.0\\.0\\.1:${dead}`));
  assert.match(await targets.nth(1).getAttribute('class'), /ok-text/);

  // the editor shows the checks as stored
  await row.locator('[data-test=edit]').click();
  await page.waitForFunction(() => document.querySelector('[data-test=check-interval]')?.value === '1');
  await page.goto(`${daemon.base}/#/rules`);
  await page.locator(`tbody[data-rule="${key}"] [data-test=more]`).click();
  await page.locator(`tbody[data-rule="${key}"] [data-test=delete]`).click();
  await page.click('.dialog button.primary');
  await page.locator(`tbody[data-rule="${key}"]`).waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('the PROXY protocol options are set in the editor and shown on the rules page', async () => {
  const page = await loggedIn(browser, daemon);
  const listen = await freePort();
  const key = `tcp@:${listen}to127.0.0.1:${echo.port}`;
  await page.click('[data-test=add-rule]');
  await page.uncheck('input[type=checkbox][value=udp]');
  await page.fill('[data-test=listen-ports]', String(listen));
  await page.fill('[data-test=target-ip]', '127.0.0.1');
  await page.fill('[data-test=target-ports]', String(echo.port));
  await page.selectOption('[data-test=pp-send]', 'v2');
  await page.fill('[data-test=pp-trusted]', '10.0.0.0/8\n192.168.1.5');
  await page.click('[data-test=save]');
  const row = page.locator(`tbody[data-rule="${key}"]`);
  await row.waitFor();
  assert.match(await row.locator('[data-test=pp-send-badge]').textContent(), /v2/);
  assert.equal(await row.locator('[data-test=pp-accept-badge]').getAttribute('title'), '10.0.0.0/8 192.168.1.5');

  await row.locator('[data-test=edit]').click();
  await page.waitForFunction(() => document.querySelector('[data-test=pp-send]')?.value === 'v2');
  assert.equal(await page.inputValue('[data-test=pp-trusted]'), '10.0.0.0/8\n192.168.1.5');
  await page.selectOption('[data-test=pp-send]', '');
  await page.fill('[data-test=pp-trusted]', '');
  await page.click('[data-test=save]');
  await row.waitFor();
  await page.waitForFunction((k) => !document.querySelector(`tbody[data-rule="${k}"] [data-test=pp-send-badge]`), key);
  assert.equal(await row.locator('[data-test=pp-accept-badge]').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('the server message of a refused rule is shown as it came', async () => {
  const page = await loggedIn(browser, daemon);
  const listen = await freePort();
  for (let i = 0; i < 2; i++) {
    await page.click('[data-test=add-rule]');
    await page.uncheck('input[type=checkbox][value=udp]');
    await page.fill('[data-test=listen-ports]', String(listen));
    await page.fill('[data-test=target-ip]', '127.0.0.1');
    await page.click('[data-test=save]');
    if (i === 0) await page.locator(`tbody[data-rule="tcp@:${listen}to127.0.0.1"]`).waitFor();
  }
  const msg = await page.locator('[data-test=server-msg]').textContent();
  assert.match(msg, /^添加转发规则出错:/);
});

test('rules are exported as JSON and imported again by replaying the adds', async () => {
  const page = await loggedIn(browser, daemon);
  const [a, b] = [await freePort(), await freePort()];
  const api = (method, path, body) =>
    page.evaluate(
      async ([m, p, bd]) => (await fetch(p, { method: m, headers: { Authorization: localStorage.getItem('tw.token') }, body: bd ? JSON.stringify(bd) : undefined })).json(),
      [method, path, body],
    );
  const keyA = `tcp@:${a}to127.0.0.1:${echo.port}`;
  const keyB = `udp@:${b}to127.0.0.1:53`;
  assert.equal((await api('POST', '/api/rule', { Name: 'a', RelayType: 'tcp', ListenPorts: String(a), TargetIP: '127.0.0.1', TargetPorts: String(echo.port), Options: { SafeMode: 'blacklist' } })).ret, 0);
  assert.equal((await api('POST', '/api/rule', { Name: 'b', RelayType: 'udp', ListenPorts: String(b), TargetIP: '127.0.0.1', TargetPorts: '53', Options: { UDPShortMode: true } })).ret, 0);
  assert.equal((await api('GET', `/api/rule/enable?enable=false&key=${encodeURIComponent(keyB)}`)).ret, 0);
  await page.reload();
  await page.locator(`tbody[data-rule="${keyB}"]`).waitFor();

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=导出')]);
  const file = await download.path();
  const exported = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(exported.kind, 'tarnwick-rules');
  const names = exported.rules.map((r) => r.Name);
  assert.ok(names.includes('a') && names.includes('b'), names.join(','));

  for (const k of [keyA, keyB]) assert.equal((await api('DELETE', `/api/rule?rule=${encodeURIComponent(k)}`)).ret, 0);
  await page.locator(`tbody[data-rule="${keyA}"]`).waitFor({ state: 'detached' });
  await page.setInputFiles('[data-test=import]', file);
  await page.locator(`tbody[data-rule="${keyA}"]`).waitFor();
  await page.locator(`tbody[data-rule="${keyB}"]`).waitFor();
  const list = (await api('GET', '/api/rulelist')).data;
  const byKey = Object.fromEntries(list.map((r) => [r.Mainconfigure, r]));
  assert.equal(byKey[keyA].Enable, true);
  assert.equal(byKey[keyA].Options.SafeMode, 'blacklist');
  assert.equal(byKey[keyB].Enable, false);
  assert.equal(byKey[keyB].Options.UDPShortMode, true);
});

test('a quota set in the editor shows as used / quota and closes the rule when reached', async () => {
  const page = await loggedIn(browser, daemon);
  const listen = await freePort();
  const key = `tcp@:${listen}to127.0.0.1:${echo.port}`;
  await page.click('[data-test=add-rule]');
  await page.uncheck('input[type=checkbox][value=udp]');
  await page.fill('[data-test=listen-ports]', String(listen));
  await page.fill('[data-test=target-ip]', '127.0.0.1');
  await page.fill('[data-test=target-ports]', String(echo.port));
  await page.fill('[data-test=quota]', '64KB');
  await page.selectOption('[data-test=quota-period]', 'day');
  await page.click('[data-test=save]');
  const row = page.locator(`tbody[data-rule="${key}"]`);
  await row.locator('[data-test=quota]').waitFor();
  assert.match(await row.locator('[data-test=quota]').textContent(), /0\.00B \/ 64\.00KB/);

  await sendThrough(listen, 48 * 1024); // 96 KB both ways
  await row.locator('[data-test=quota-reached]').waitFor({ timeout: 10000 });
  assert.match(await row.locator('[data-test=quota-reached]').textContent(), /\d{4}-\d\d-\d\d 00:00:00/);
  await shot(page, 'rules-quota');

  // The editor reads the options back as they were set.
  await row.locator('[data-test=edit]').click();
  await page.waitForFunction(() => document.querySelector('[data-test=quota]')?.value === '64KB');
  assert.equal(await page.inputValue('[data-test=quota-period]'), 'day');
  await page.goto(`${daemon.base}/#/rules`);
  assert.deepEqual(page.errors, []);
});

test('caps set in the editor reach the rule and show on the rules page', async () => {
  const page = await loggedIn(browser, daemon);
  const listen = await freePort();
  const key = `tcp@:${listen}to127.0.0.1:${echo.port}`;
  await page.click('[data-test=add-rule]');
  await page.uncheck('input[type=checkbox][value=udp]');
  await page.fill('[data-test=listen-ports]', String(listen));
  await page.fill('[data-test=target-ip]', '127.0.0.1');
  await page.fill('[data-test=target-ports]', String(echo.port));
  await page.fill('[data-test=cap-out]', '2MB');
  await page.check('[data-test=cap-perconn]');
  await page.click('[data-test=save]');
  const row = page.locator(`tbody[data-rule="${key}"]`);
  await row.locator('[data-test=caps]').waitFor();
  assert.match(await row.locator('[data-test=caps]').textContent(), /客→目 ∞ · 目→客 2\.00MB\/s/);
  const rule = (
    await page.evaluate(async () => (await fetch('/api/rulelist', { headers: { Authorization: localStorage.getItem('tw.token') } })).json())
  ).data.find((r) => r.Mainconfigure === key);
  assert.deepEqual(rule.Options, { CapOutBytesPerSecond: 2 * 1024 ** 2, CapPerConnection: true });

  await row.locator('[data-test=edit]').click();
  await page.waitForFunction(() => document.querySelector('[data-test=cap-out]')?.value === '2MB');
  assert.equal(await page.isChecked('[data-test=cap-perconn]'), true);
  await page.goto(`${daemon.base}/#/rules`);
  assert.deepEqual(page.errors, []);
});
