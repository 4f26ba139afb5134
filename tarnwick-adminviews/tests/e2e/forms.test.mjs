// Forms that refuse nonsense in the page's own words (no browser bubbles),
// the daemon refusing it too, comments on list entries, the warning before a
// limit below what is in use, and loopback marked in the DNS form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, startBrowser, loggedIn, shot, freePort, apiFromPage } from './harness.mjs';

let daemon;
let browser;
before(async () => {
  const [a, b] = [await freePort(), await freePort()];
  daemon = await startDaemon({
    rules: [
      { Name: 'one', Configurestr: `tcp@:${a}to127.0.0.1:9`, Enable: true, Options: {} },
      { Name: 'two', Configurestr: `tcp@:${b}to127.0.0.1:9`, Enable: true, Options: {} },
    ],
  });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  daemon?.stop();
});

// No form of the page leaves its checks to the browser.
async function assertNoNativeChecks(page) {
  const forms = await page.locator('form').evaluateAll((fs) => fs.map((f) => f.noValidate));
  assert.ok(forms.length > 0);
  assert.ok(forms.every(Boolean), `forms without novalidate: ${JSON.stringify(forms)}`);
}

test('the whitelist refuses "not-an-ip" in the page, and the API refuses it too', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/lists`);
  await assertNoNativeChecks(page);
  await page.fill('[data-test=list-add]', '192.0.2.1\nnot-an-ip\n2001:DB8::1');
  await page.fill('[data-test=list-life]', '1.5');
  await page.click('[data-test=list-submit]');
  const error = page.locator('[data-test=list-error]');
  await error.waitFor();
  const text = await error.textContent();
  assert.match(text, /"not-an-ip" 不是IP地址/);
  assert.match(text, /2001:DB8::1 请写成 2001:db8::1/);
  assert.match(text, /有效期须为整数小时/);
  await shot(page, 'lists-refused');
  // nothing was sent, not even the good address
  assert.equal((await apiFromPage(page, 'GET', '/api/whitelist')).data, null);
  // in English, in the UI's own words
  await page.selectOption('#lang-select', 'en');
  await page.click('[data-test=list-submit]');
  assert.match(await error.textContent(), /"not-an-ip" is not an IP address/);
  await page.selectOption('#lang-select', 'zh');

  const r = await apiFromPage(page, 'PUT', '/api/whitelist/flush?ip=not-an-ip');
  assert.deepEqual(r, { msg: 'IP格式不正确: not-an-ip', ret: 1 });
});

test('a list entry carries a comment, shown and edited in the page', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/lists`);
  await page.fill('[data-test=list-add]', '192.0.2.9');
  await page.fill('[data-test=list-comment]', 'NAS');
  await page.click('[data-test=list-submit]');
  const row = page.locator('[data-test=list-row]', { hasText: '192.0.2.9' });
  await row.waitFor();
  assert.match(await row.locator('[data-test=list-row-comment]').textContent(), /NAS/);

  await row.locator('[data-test=comment-edit]').click();
  await row.locator('[data-test=comment-input]').fill('NAS backup, nightly');
  await row.locator('[data-test=comment-save]').click();
  await row.locator('[data-test=comment-input]').waitFor({ state: 'detached' });
  await page.reload();
  await page.locator('[data-test=list-row]', { hasText: 'NAS backup, nightly' }).waitFor();
  await shot(page, 'lists-comment');
  // a renewal keeps it
  await page.locator('[data-test=list-row]', { hasText: '192.0.2.9' }).locator('button', { hasText: '续期' }).click();
  await page.locator('[data-test=list-row]', { hasText: 'NAS backup, nightly' }).waitFor();
  const list = await apiFromPage(page, 'GET', '/api/whitelist');
  assert.equal(list.data.find((e) => e.IP === '192.0.2.9').Comment, 'NAS backup, nightly');
});

test('the settings form checks in its own words, helps under each setting, and warns before a limit below use', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/settings`);
  await page.locator('[data-test=port]').waitFor();
  await assertNoNativeChecks(page);
  const form = page.locator('form', { has: page.locator('[data-test=port]') });
  // one line of help under each setting
  for (const f of ['port', 'account', 'new-password', 'proxylimit', 'maxconns']) {
    const help = form.locator(`.field:has([data-test=${f}]) .help`);
    assert.equal(await help.count(), 1, f);
    assert.ok((await help.textContent()).length > 10, f);
  }
  assert.equal(await form.locator('.field:has(input[type=checkbox]) .help').count(), 1);

  await page.fill('[data-test=port]', '70000');
  await page.fill('[data-test=account]', ' ');
  await page.fill('[data-test=maxconns]', 'many');
  await page.click('[data-test=settings-save]');
  assert.equal(await page.textContent('[data-test=err-port]'), '端口须为 1 到 65535 的整数');
  assert.equal(await page.textContent('[data-test=err-account]'), '账号不能为空');
  assert.equal(await page.textContent('[data-test=err-conns]'), '请填写不小于1的整数');
  await shot(page, 'settings-refused');
  const stored = (await apiFromPage(page, 'GET', '/api/baseconfigure')).baseconfigure;
  assert.equal(stored.AdminAccount, 'admin');
  assert.equal(stored.GlobalMaxConnections, 10240);

  // Two enabled rules hold two proxies: a limit of 1 asks first.
  await page.reload();
  await page.locator('[data-test=port]').waitFor();
  await page.fill('[data-test=proxylimit]', '1');
  await page.click('[data-test=settings-save]');
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /代理数量限制 1 低于已启用规则占用的 2 个代理/);
  await shot(page, 'settings-low-limit');
  await dialog.locator('button', { hasText: '取消' }).click();
  assert.equal((await apiFromPage(page, 'GET', '/api/baseconfigure')).baseconfigure.ProxyCountLimit, 128);
  await page.click('[data-test=settings-save]');
  await page.click('.dialog button.primary');
  await page.locator('.toast').first().waitFor();
  assert.equal((await apiFromPage(page, 'GET', '/api/baseconfigure')).baseconfigure.ProxyCountLimit, 1);
  // a limit that is not lowered below use saves without asking
  await page.fill('[data-test=proxylimit]', '128');
  await page.click('[data-test=settings-save]');
  await page.waitForFunction(async () => {
    const r = await (await fetch('/api/baseconfigure', { headers: { Authorization: localStorage.getItem('tw.token') } })).json();
    return r.baseconfigure.ProxyCountLimit === 128;
  });
  assert.equal(await page.locator('.dialog').count(), 0);
});

test('the DNS form offers loopback last, marked, with a hint when chosen', async () => {
  const page = await loggedIn(browser, daemon);
  await page.route('**/api/netinterfaces*', (route) =>
    route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ data: [{ Name: 'lo', Up: true, Addrs: ['127.0.0.1/8', '::1/128'] }, { Name: 'eth0', Up: true, Addrs: ['192.0.2.1/24'] }], ret: 0 }),
    }),
  );
  await page.goto(`${daemon.base}/#/ddns`);
  await page.click('[data-test=add-task]');
  await page.check('input[type=radio][value=netInterface]');
  const options = await page.locator('#d-if option').allTextContents();
  assert.deepEqual(options.map((o) => o.split(' ')[0]), ['eth0', 'lo']);
  assert.match(options[1], /\(回环\)/);
  assert.equal(await page.inputValue('#d-if'), 'eth0');
  assert.equal(await page.locator('[data-test=iface-loopback]').count(), 0);
  await page.selectOption('#d-if', 'lo');
  assert.match(await page.textContent('[data-test=iface-loopback]'), /lo 是回环网卡/);
  await shot(page, 'ddns-form-loopback');
});

test('the self-service whitelist settings check in their own words, with help under each', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/wlconf`);
  await page.locator('[data-test=wl-life]').waitFor();
  await assertNoNativeChecks(page);
  assert.equal(await page.locator('form .field .help').count(), 4);
  await page.fill('[data-test=wl-life]', '0');
  await page.fill('[data-test=wl-account]', '');
  await page.click('form button[type=submit]');
  assert.equal(await page.textContent('[data-test=err-wl-life]'), '有效期须为不小于1的整数小时');
  assert.equal(await page.textContent('[data-test=err-wl-account]'), '账号不能为空');
  const r = await apiFromPage(page, 'GET', '/api/whitelist/configure');
  assert.equal(r.data.ActivelifeDuration, 36);
});
