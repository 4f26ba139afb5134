// The other pages: access lists, the log, the DNS tasks (served from
// fixtures in the daemon's reply shape), the phone layout and dark mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, startBrowser, loggedIn, shot, freePort, apiFromPage } from './harness.mjs';

let daemon;
let browser;
let rulePort;
before(async () => {
  rulePort = await freePort();
  daemon = await startDaemon({ rules: [{ Name: 'fixed', Configurestr: `tcp@:${rulePort}to127.0.0.1:9`, Enable: true, Options: {} }] });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  daemon?.stop();
});

test('a whitelist entry is added and removed', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/lists`);
  await page.fill('[data-test=list-add]', '192.0.2.7\n192.0.2.8');
  await page.fill('#l-life', '5');
  await page.click('[data-test=list-submit]');
  await page.locator('[data-test=list-row]', { hasText: '192.0.2.8' }).waitFor();
  const row = page.locator('[data-test=list-row]', { hasText: '192.0.2.7' });
  assert.match(await row.textContent(), /4小时5[89]分|5小时0分/);
  await shot(page, 'lists');
  await row.locator('[data-test=list-delete]').click();
  await page.click('.dialog button.primary');
  await row.waitFor({ state: 'detached' });
  assert.equal(await page.locator('[data-test=list-row]').count(), 1);
});

test('a log line appears within 2 s, as text', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/logs`);
  await page.locator('.logline').first().waitFor();
  const name = '<img src=x onerror="window.__owned=1">';
  const r = await apiFromPage(page, 'POST', '/api/rule', { Name: name, RelayType: 'tcp', ListenPorts: String(await freePort()), TargetIP: '127.0.0.1', Options: {} });
  assert.equal(r.ret, 0, r.msg);
  const t0 = Date.now();
  await page.locator('.logline', { hasText: name }).waitFor({ timeout: 2000 });
  assert.ok(Date.now() - t0 <= 2000);
  assert.equal(await page.locator('.terminal img').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await shot(page, 'logs');
});

const fixtureTasks = {
  data: [
    {
      TaskName: 'home',
      TaskKey: 'k1',
      TaskType: 'IPv4',
      Enable: true,
      GetType: 'url',
      URL: ['https://ip.example/'],
      NetInterface: '',
      IPv6Reg: '',
      Domains: ['www.example.com', 'example.com'],
      DNS: { Name: 'alidns', ID: 'AK', Secret: '' },
      WebhookURL: '',
      WebhookRequestBody: '',
      TTL: '',
      DomainsInfo: {
        IpAddr: '203.0.113.9',
        IpDomains: [
          {
            DomainName: 'example.com',
            SubDomain: 'www',
            UpdateStatus: '成功',
            LastUpdateStatusTime: '2026-12-21 20:00:00',
            Message: '',
            RecordCheck: { State: 'differs', Addresses: ['198.51.100.1'], Message: '解析结果 198.51.100.1 与设置的地址 203.0.113.9 不一致', CheckTime: '2026-12-21 20:00:00' },
          },
          { DomainName: 'example.com', SubDomain: '', UpdateStatus: '失败', LastUpdateStatusTime: '2026-12-21 20:00:01', Message: '<b>InvalidAccessKeyId</b>' },
          { DomainName: 'example.com', SubDomain: 'xn--0zwm56d', UpdateStatus: '成功', LastUpdateStatusTime: '2026-12-21 20:00:02', Message: '', UnicodeName: '测试.example.com' },
        ],
        Task: null,
      },
    },
  ],
  ret: 0,
};

test('DNS tasks: cards, provider labels, placeholders and checks', async () => {
  const page = await loggedIn(browser, daemon);
  await page.route('**/api/ddnstasklist*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(fixtureTasks) }));
  await page.route('**/api/netinterfaces*', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ data: [{ Name: 'eth0', Up: true, Addrs: ['192.0.2.1/24'] }], ret: 0 }) }),
  );
  await page.goto(`${daemon.base}/#/ddns`);
  const card = page.locator('[data-test=task-card]');
  await card.waitFor();
  assert.equal(await card.locator('[data-test=task-addr]').textContent(), '203.0.113.9');
  assert.match(await card.textContent(), /<b>InvalidAccessKeyId<\/b>/);
  assert.equal(await card.locator('b').count(), 0);
  assert.match(await card.textContent(), /测试\.example\.com/);
  assert.equal(await card.locator('[data-test=record-state]').textContent(), '解析: 不一致');
  assert.equal(await card.locator('[data-test=record-msg]').textContent(), '解析结果 198.51.100.1 与设置的地址 203.0.113.9 不一致');
  await shot(page, 'ddns');

  await page.click('[data-test=add-task]');
  await page.selectOption('[data-test=provider]', 'cloudflare');
  assert.equal(await page.locator('[data-test=id-label]').count(), 0);
  assert.equal(await page.textContent('[data-test=secret-label]'), 'API Token');
  await page.selectOption('[data-test=provider]', 'callback');
  assert.equal(await page.textContent('[data-test=id-label]'), 'URL');
  await page.fill('#d-id', 'https://cb.example/?ip=');
  await page.locator('.phs button', { hasText: '#{ip}' }).first().click();
  assert.equal(await page.inputValue('#d-id'), 'https://cb.example/?ip=#{ip}');
  await page.click('[data-test=ddns-save]');
  assert.equal(await page.textContent('[data-test=ddns-fault]'), '域名列表不能为空');
  await page.check('input[type=radio][value=netInterface]');
  assert.match(await page.locator('#d-if').textContent(), /eth0 192\.0\.2\.1\/24/);
  await shot(page, 'ddns-form');
});

test('DNS task form: the TTL range of the provider and the private address switch', async () => {
  const page = await loggedIn(browser, daemon);
  const posts = [];
  page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/ddns') && posts.push(r.postDataJSON()));
  await page.goto(`${daemon.base}/#/ddns`);
  await page.click('[data-test=add-task]');
  await page.selectOption('[data-test=provider]', 'cloudflare');
  assert.match(await page.getAttribute('[data-test=ttl]', 'placeholder'), /60-86400/);
  await page.fill('#d-secret', 'tok');
  await page.fill('[data-test=domains]', '测试.example.com');
  await page.fill('[data-test=ttl]', '30');
  await page.click('[data-test=ddns-save]');
  assert.equal(await page.textContent('[data-test=ddns-fault]'), 'TTL 30 无效: cloudflare 接受的 TTL 为 1 (自动) 或 60-86400 秒');
  assert.equal(posts.length, 0);
  await page.fill('[data-test=ttl]', '60');
  assert.match(await page.locator('#ddns-form').textContent(), /100\.64/);
  await page.check('[data-test=allow-private]');
  await page.click('[data-test=ddns-save]');
  await page.locator('[data-test=task-card]').first().waitFor();
  assert.equal(posts.length, 1);
  assert.equal(posts[0].AllowPrivateAddress, true);
  assert.deepEqual(posts[0].Domains, ['测试.example.com']);
});

test('DNS task form: one task for A and AAAA, at the international Dnspod site', async () => {
  const page = await loggedIn(browser, daemon);
  const posts = [];
  page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/ddns') && posts.push(r.postDataJSON()));
  await page.goto(`${daemon.base}/#/ddns`);
  await page.click('[data-test=add-task]');
  assert.equal(await page.locator('[data-test=source6]').count(), 0);
  await page.selectOption('[data-test=task-type]', 'IPv4+IPv6');
  await page.selectOption('[data-test=provider]', 'dnspod');
  await page.selectOption('[data-test=dnspod-site]', 'intl');
  await page.fill('#d-name', 'dual');
  await page.fill('#d-id', '13490');
  await page.fill('#d-secret', 'tok');
  await page.fill('[data-test=domains]', 'home.example.com');
  await page.fill('[data-test=urls6]', 'v6.example.net');
  await page.click('[data-test=ddns-save]');
  assert.equal(await page.textContent('[data-test=ddns-fault]'), '地址应以 http:// 或 https:// 开头');
  await page.fill('[data-test=urls6]', 'https://v6.example.net/');
  await page.click('[data-test=ddns-save]');
  const card = page.locator('[data-test=task-card]', { hasText: 'dual' });
  await card.waitFor();
  assert.equal(posts.length, 1);
  assert.equal(posts[0].TaskType, 'IPv4+IPv6');
  assert.deepEqual(posts[0].IPv6URL, ['https://v6.example.net/']);
  assert.equal(posts[0].DNS.Endpoint, 'intl');
  // The daemon's listing: one line of results per family.
  const families = card.locator('[data-test=task-family]');
  assert.equal(await families.count(), 2);
  assert.match(await families.nth(1).textContent(), /AAAA/);
  assert.match(await card.textContent(), /dnspod · intl/);
});

test('DNS task edit: another provider or ID needs the secret again', async () => {
  const page = await loggedIn(browser, daemon);
  await page.route('**/api/ddnstasklist*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(fixtureTasks) }));
  const puts = [];
  page.on('request', (r) => r.method() === 'PUT' && r.url().includes('/api/ddns') && puts.push(r.url()));
  await page.goto(`${daemon.base}/#/ddns`);
  await page.click('[data-test=edit-task]');
  assert.equal(await page.getAttribute('#d-secret', 'placeholder'), '留空则保持原密码');
  await page.selectOption('[data-test=provider]', 'dnspod');
  assert.equal(await page.getAttribute('#d-secret', 'placeholder'), '');
  await page.click('[data-test=ddns-save]');
  assert.equal(await page.textContent('[data-test=ddns-fault]'), '更换了 DNS 服务商或 ID,需要重新填写密钥');
  await page.selectOption('[data-test=provider]', 'alidns');
  await page.fill('#d-id', 'AK2');
  await page.click('[data-test=ddns-save]');
  assert.equal(await page.textContent('[data-test=ddns-fault]'), '更换了 DNS 服务商或 ID,需要重新填写密钥');
  assert.deepEqual(puts, []);
});

test('DNS tasks: a paused task says until when, Dnspod without a contact address warns', async () => {
  const page = await loggedIn(browser, daemon);
  const held = structuredClone(fixtureTasks);
  held.data[0].DNS = { Name: 'dnspod', ID: '13490', Secret: '' };
  held.data[0].Hold = { Until: '2026-12-21 21:00:00', Message: 'Dnspod登录失败(Code: -1, Message: Login fail)' };
  await page.route('**/api/ddnstasklist*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(held) }));
  await page.goto(`${daemon.base}/#/ddns`);
  await page.locator('[data-test=task-card]').waitFor();
  assert.match(await page.textContent('[data-test=task-hold]'), /2026-12-21 21:00:00.*Code: -1/);
  await page.locator('[data-test=contact-warn]').waitFor();
  // Saved through the daemon itself, then read back: the warning goes.
  await page.fill('[data-test=contact]', 'ops@example.com');
  await page.locator('form.contact button[type=submit]').click();
  await page.locator('[data-test=contact-warn]').waitFor({ state: 'detached' });
  assert.equal(await page.inputValue('[data-test=contact]'), 'ops@example.com');
  await shot(page, 'ddns-hold');
});

test('every page fits 375 px without horizontal scroll', async () => {
  const page = await loggedIn(browser, daemon, { width: 375, height: 740 });
  for (const p of ['overview', 'rules', 'rules/edit', 'wlconf', 'lists', 'ddns', 'settings', 'logs']) {
    await page.goto(`${daemon.base}/#/${p}`);
    await page.waitForTimeout(700);
    const w = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(w <= 375, `${p} is ${w} px wide`);
    await shot(page, `375-${p.replace('/', '-')}`);
  }
});

function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+/g).map(Number);
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
}

test('dark mode darkens the page and an open dialog, and is remembered', async () => {
  const page = await loggedIn(browser, daemon);
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.ok(luminance(await bg()) > 0.8);
  await page.click('[data-test=theme]');
  assert.ok(luminance(await bg()) < 0.2);
  await page.locator(`tbody[data-rule] [data-test=more]`).first().click();
  await page.locator(`tbody[data-rule] [data-test=delete]`).first().click();
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.ok(luminance(await dialog.evaluate((d) => getComputedStyle(d).backgroundColor)) < 0.2);
  await shot(page, 'dark-dialog');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.reload();
  await page.locator('tbody[data-rule]').first().waitFor();
  assert.ok(luminance(await bg()) < 0.2);
  await page.goto(`${daemon.base}/#/overview`);
  await page.waitForTimeout(3500);
  await shot(page, 'dark-overview');
});

test('the language choice switches to English and is remembered', async () => {
  const page = await loggedIn(browser, daemon);
  await page.selectOption('#lang-select', 'en');
  await page.locator('nav a', { hasText: 'Relay rules' }).waitFor();
  await page.reload();
  await page.locator('nav a', { hasText: 'Relay rules' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
});

test('copy falls back to a text selection where the clipboard API is missing', async () => {
  const page = await loggedIn(browser, daemon);
  await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }));
  await page.evaluate(() => {
    window.__copied = null;
    document.addEventListener('copy', () => (window.__copied = document.getSelection().toString()));
  });
  await page.locator('tbody[data-rule] [data-test=more]').first().click();
  await page.locator('tbody[data-rule] [data-test=copy]').first().click();
  await page.locator('.toast', { hasText: '已复制' }).waitFor();
  assert.equal(await page.evaluate(() => window.__copied), `tcp@:${rulePort}to127.0.0.1:9`);
});
