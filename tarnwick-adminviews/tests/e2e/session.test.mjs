// Login state: a refused token leads to the login page with the server's
// message, and a password change ends the login.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, startBrowser, loggedIn, shot, PASSWORD } from './harness.mjs';

let daemon;
let browser;
before(async () => {
  daemon = await startDaemon();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  daemon?.stop();
});

test('a wrong password is refused with the server message', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${daemon.base}/`);
  await page.fill('#acc', 'admin');
  await page.fill('#pw', 'wrong');
  await page.click('form.login button[type=submit]');
  assert.equal(await page.locator('[data-test=login-error]').textContent(), '登录失败,账号或密码有误');
});

test('a refused token goes to the login page once, with the message', async () => {
  const page = await loggedIn(browser, daemon);
  await page.evaluate(() => localStorage.setItem('tw.token', 'not-a-token'));
  await page.goto(`${daemon.base}/#/overview`);
  await page.waitForURL(/#\/login/);
  assert.equal(await page.locator('[data-test=login-notice]').textContent(), '登录失效');
});

// Under qemu-user (cross builds) the restarted binary would be started without
// the emulator, which the kernel cannot run without binfmt_misc.
const underEmulator = process.env.TARNWICK_EMULATOR
  ? 'the restart re-executes the binary without qemu-user in front'
  : false;

test('a session survives a restart of the daemon', { skip: underEmulator }, async () => {
  const page = await loggedIn(browser, daemon);
  const token = await page.evaluate(() => localStorage.getItem('tw.token'));
  await page.goto(`${daemon.base}/#/settings`);
  await page.click('[data-test=restart]');
  await page.click('.dialog button.primary');
  await page.locator('[data-test=restart-overlay]').waitFor();
  await shot(page, 'restart-overlay');
  await page.locator('[data-test=restart-overlay]').waitFor({ state: 'detached', timeout: 20000 });
  assert.match(await page.locator('.toast').last().textContent(), /登录仍然有效/);
  assert.match(page.url(), /#\/settings/);
  // the same token opens the new process, and a reload stays logged in
  assert.equal(await page.evaluate(() => localStorage.getItem('tw.token')), token);
  const r = await page.evaluate(async (tok) => (await fetch('/api/test', { headers: { Authorization: tok } })).json(), token);
  assert.equal(r.ret, 0);
  await page.goto(`${daemon.base}/#/overview`);
  await page.reload();
  await page.locator('[data-test=conns]').waitFor();
  assert.match(page.url(), /#\/overview/);
});

test('a second login elsewhere keeps the first', async () => {
  const first = await loggedIn(browser, daemon);
  const second = await loggedIn(browser, daemon);
  for (const page of [first, second]) {
    await page.goto(`${daemon.base}/#/settings`);
    await page.locator('[data-test=sessions]').waitFor();
    assert.match(page.url(), /#\/settings/);
    const r = await page.evaluate(async () => (await fetch('/api/test', { headers: { Authorization: localStorage.getItem('tw.token') } })).json());
    assert.equal(r.ret, 0);
  }
});

// The session id a login token carries.
async function sessionOf(page) {
  const token = await page.evaluate(() => localStorage.getItem('tw.token'));
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString()).loginkey;
}

test('the sessions list revokes another session, which is told why, and logs out everywhere', async () => {
  const laptop = await loggedIn(browser, daemon);
  const phone = await loggedIn(browser, daemon, { width: 375, height: 740 });
  const phoneId = await sessionOf(phone);
  await laptop.goto(`${daemon.base}/#/settings`);
  const rows = laptop.locator('[data-test=session-row]');
  await rows.first().waitFor();
  assert.ok((await rows.count()) >= 2);
  const own = laptop.locator(`[data-test=session-row][data-id="${await sessionOf(laptop)}"]`);
  assert.equal(await own.getAttribute('data-current'), 'true');
  assert.match(await own.textContent(), /当前浏览器/);
  assert.match(await own.textContent(), /Chrome \d+ · Linux/);
  assert.match(await own.textContent(), /127\.0\.0\.1/);
  await shot(laptop, 'settings-sessions');

  const other = laptop.locator(`[data-test=session-row][data-id="${phoneId}"]`);
  await other.locator('[data-test=session-revoke]').click();
  await laptop.click('.dialog button.primary');
  await other.waitFor({ state: 'detached' });
  await phone.goto(`${daemon.base}/#/overview`);
  await phone.waitForURL(/#\/login/);
  assert.equal(await phone.locator('[data-test=login-notice]').textContent(), '登录失效');
  assert.match(await phone.locator('[data-test=login-reason]').textContent(), /在其他会话中被注销/);
  await shot(phone, 'login-revoked');

  await laptop.click('[data-test=sessions-everywhere]');
  await laptop.click('.dialog button.primary');
  await laptop.waitForURL(/#\/login/);
  assert.match(await laptop.locator('[data-test=login-notice]').textContent(), /所有设备上退出/);
});

test('the settings page keeps the other allowed origins', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/settings`);
  await page.locator('[data-test=origins]').fill(' https://ops.example:8443/ \n\nhttp://tools.example');
  await page.click('[data-test=settings-save]');
  await page.locator('.toast').first().waitFor();
  const r = await page.evaluate(async () =>
    (await fetch('/api/baseconfigure', { headers: { Authorization: localStorage.getItem('tw.token') } })).json());
  assert.deepEqual(r.baseconfigure.AdminWebAllowedOrigins, ['https://ops.example:8443', 'http://tools.example']);
  await page.reload();
  assert.equal(await page.locator('[data-test=origins]').inputValue(), 'https://ops.example:8443\nhttp://tools.example');
});

test('the scrape token is shown once and reads the metrics alone', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/settings`);
  await page.locator('[data-test=scrape-state]').waitFor();
  await page.click('[data-test=scrape-new]');
  const token = await page.locator('[data-test=scrape-token]').inputValue();
  assert.match(token, /^[0-9a-f]{64}$/);
  const yml = await page.locator('[data-test=scrape-snippet]').inputValue();
  assert.ok(yml.includes(`    authorization:\n      type: Bearer\n      credentials: "${token}"\n`), yml);
  assert.ok(yml.includes('metrics_path: /api/metrics'), yml);
  await shot(page, 'settings-scrape-token');
  const status = await page.evaluate(async (tok) => {
    const m = await fetch('/api/metrics', { headers: { Authorization: `Bearer ${tok}` } });
    const other = await (await fetch('/api/test', { headers: { Authorization: `Bearer ${tok}` } })).json();
    return { metrics: m.status, text: await m.text(), other: other.ret };
  }, token);
  assert.equal(status.metrics, 200);
  assert.match(status.text, /# TYPE process_cpu_seconds_total counter\n/);
  assert.equal(status.other, -1);
  // shown once: after a reload the page knows a token is set, not which
  await page.reload();
  await page.locator('[data-test=scrape-state]').waitFor();
  assert.equal(await page.locator('[data-test=scrape-token]').count(), 0);
  assert.ok((await page.locator('[data-test=scrape-snippet]').inputValue()).includes('credentials: <scrape token>'));
});

test('a password change sends the page to the login', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/settings`);
  await page.locator('[data-test=new-password]').fill(`${PASSWORD}-new`);
  await page.click('[data-test=settings-save]');
  await page.waitForURL(/#\/login/);
  assert.match(await page.locator('[data-test=login-notice]').textContent(), /重新登录/);
  await shot(page, 'login-after-password');
  // the old token is refused by the daemon too
  const r = await page.evaluate(async () => (await fetch('/api/test')).json());
  assert.equal(r.ret, -1);
  await page.fill('#acc', 'admin');
  await page.fill('#pw', `${PASSWORD}-new`);
  await page.click('form.login button[type=submit]');
  await page.waitForURL(/#\/rules/);
});
