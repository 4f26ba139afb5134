// The rules page tells the truth about listening (a port another process
// holds is a warning with the daemon's reason, and a status column says so),
// labels the traffic directions the way the daemon counts them, and names
// the rule in its confirmations.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startDaemon, startBrowser, loggedIn, shot, freePort } from './harness.mjs';

let daemon;
let browser;
let holder;
before(async () => {
  daemon = await startDaemon();
  browser = await startBrowser();
  // Another process's listener, on all addresses, on the port the rules want.
  holder = net.createServer((s) => s.destroy());
  await new Promise((r) => holder.listen(0, r));
});
after(async () => {
  await browser?.close();
  daemon?.stop();
  holder?.close();
});

async function addRule(page, { name, protocols, listen, targetPort }) {
  await page.click('[data-test=add-rule]');
  await page.fill('[data-test=name]', name);
  for (const p of ['tcp', 'udp']) {
    if (protocols.includes(p)) await page.check(`input[type=checkbox][value=${p}]`);
    else await page.uncheck(`input[type=checkbox][value=${p}]`);
  }
  await page.fill('[data-test=listen-ports]', String(listen));
  await page.fill('[data-test=target-ip]', '127.0.0.1');
  await page.fill('[data-test=target-ports]', String(targetPort));
}

test('a rule on a port another process holds is a warning with the reason, and its status says so', async () => {
  const page = await loggedIn(browser, daemon);
  const port = holder.address().port;

  // tcp and udp: the udp proxy listens, the tcp one cannot
  await addRule(page, { name: 'held-both', protocols: ['tcp', 'udp'], listen: port, targetPort: 9 });
  await page.click('[data-test=save]');
  const warn = page.locator('.toast.warn', { hasText: '未能监听' });
  await warn.waitFor({ timeout: 5000 });
  const partKey = `tcp,udp@:${port}to127.0.0.1:9`;
  const part = page.locator(`tbody[data-rule="${partKey}"]`);
  await part.waitFor();
  const partStatus = part.locator('[data-test=listen-status]');
  assert.equal(await partStatus.getAttribute('data-state'), 'partial');
  assert.match(await partStatus.textContent(), /部分失败.*1\/2/);
  // the daemon's own reason, as text in the row
  const reason = (await part.locator('[data-test=listen-reason]').textContent()).trim();
  assert.ok(reason.length > 3, reason);
  assert.ok((await warn.first().textContent()).includes(reason), await warn.first().textContent());
  assert.equal(await page.locator('.toast', { hasText: '添加规则并启用成功' }).count(), 0);

  // tcp only on the same port: the editor says so while typing, before saving
  await addRule(page, { name: 'held-tcp', protocols: ['tcp'], listen: port, targetPort: 10 });
  const clash = page.locator('[data-test=port-clash]');
  await clash.waitFor();
  assert.match(await clash.textContent(), new RegExp(`${port}/tcp.*held-both`));
  await page.fill('[data-test=listen-ports]', String(await freePort()));
  await clash.waitFor({ state: 'detached' });
  await page.fill('[data-test=listen-ports]', String(port));
  await page.click('[data-test=save]');
  const downKey = `tcp@:${port}to127.0.0.1:10`;
  const down = page.locator(`tbody[data-rule="${downKey}"] [data-test=listen-status]`);
  await down.waitFor();
  assert.equal(await down.getAttribute('data-state'), 'down');
  assert.match(await down.textContent(), /未能监听/);
  await shot(page, 'rules-listen-failed');

  // the switch stays on, but the status column does not read as listening
  assert.equal(await page.locator(`tbody[data-rule="${downKey}"] [role=switch]`).getAttribute('aria-checked'), 'true');

  // switching a failing rule on again warns as saving did
  const partToggle = part.locator('[data-test=toggle]');
  await partToggle.click();
  await page.waitForFunction((k) => document.querySelector(`tbody[data-rule="${k}"] [role=switch]`)?.getAttribute('aria-checked') === 'false', partKey);
  await partToggle.click();
  await page.locator('.toast.warn', { hasText: '规则已启用' }).waitFor({ timeout: 5000 });

  // the delete confirmation names the rule
  await page.locator(`tbody[data-rule="${downKey}"] [data-test=more]`).click();
  await page.locator(`tbody[data-rule="${downKey}"] [data-test=delete]`).click();
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /held-tcp/);
  assert.match(await dialog.textContent(), new RegExp(downKey.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  await page.click('.dialog button.primary');
  await page.locator(`tbody[data-rule="${downKey}"]`).waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('traffic directions are labelled as the daemon counts them', async () => {
  // A target that answers a few bytes with a lot: a download.
  const big = 300 * 1024;
  const target = net.createServer((s) => s.once('data', () => s.end(Buffer.alloc(big, 1))));
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
  const page = await loggedIn(browser, daemon);
  try {
    const listen = await freePort();
    await addRule(page, { name: 'download', protocols: ['tcp'], listen, targetPort: target.address().port });
    await page.click('[data-test=save]');
    const key = `tcp@:${listen}to127.0.0.1:${target.address().port}`;
    const row = page.locator(`tbody[data-rule="${key}"]`);
    await row.waitFor();
    await new Promise((resolve, reject) => {
      const s = net.connect(listen, '127.0.0.1', () => s.write('get'));
      let got = 0;
      s.on('data', (d) => (got += d.length));
      s.on('end', () => (got >= big ? resolve() : reject(new Error(`got ${got}`))));
      s.on('error', reject);
    });
    await page.waitForFunction((k) => /300\.00KB/.test(document.querySelector(`tbody[data-rule="${k}"] [data-test=totals-out]`)?.textContent || ''), key, { timeout: 5000 });

    // target→client carries the download, client→target the request
    const out = await row.locator('[data-test=totals-out]').textContent();
    const inn = await row.locator('[data-test=totals-in]').textContent();
    assert.match(out, /目标→客户端/);
    assert.match(inn, /客户端→目标\s*3\.00B/);
    const legend = await page.locator('[data-test=dir-legend]').textContent();
    assert.match(legend, /客户端→目标/);
    assert.match(legend, /目标→客户端/);
    assert.match(await row.locator('svg.spark').getAttribute('aria-label'), /客户端→目标.*目标→客户端/);
    await row.locator('[data-test=expand]').click();
    const head = await row.locator('table.inner thead').textContent();
    assert.match(head, /客户端→目标.*目标→客户端/);
    assert.match(await row.locator('[data-test=proxy-row]').textContent(), /3\.00B.*300\.00KB/);

    // English labels too
    await page.selectOption('#lang-select', 'en');
    await page.locator('[data-test=dir-legend]', { hasText: 'client→target' }).waitFor();
    assert.match(await row.locator('[data-test=totals-out]').textContent(), /target→client/);
    assert.deepEqual(page.errors, []);
  } finally {
    target.close();
  }
});

test('switching off a rule with open connections asks first, naming the rule', async () => {
  const target = net.createServer(() => {});
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
  const page = await loggedIn(browser, daemon);
  let client;
  try {
    const listen = await freePort();
    await addRule(page, { name: 'busy-one', protocols: ['tcp'], listen, targetPort: target.address().port });
    await page.click('[data-test=save]');
    const key = `tcp@:${listen}to127.0.0.1:${target.address().port}`;
    const row = page.locator(`tbody[data-rule="${key}"]`);
    await row.waitFor();
    client = net.connect(listen, '127.0.0.1');
    await page.waitForFunction((k) => document.querySelector(`tbody[data-rule="${k}"] [data-test=conns]`)?.textContent.trim() === '1', key, { timeout: 5000 });

    const toggle = row.locator('[data-test=toggle]');
    await toggle.click();
    const dialog = page.locator('.dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /busy-one/);
    assert.match(await dialog.textContent(), /1/);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await row.locator('[role=switch]').getAttribute('aria-checked'), 'true');

    await toggle.click();
    await page.click('.dialog button.primary');
    await page.waitForFunction((k) => document.querySelector(`tbody[data-rule="${k}"] [role=switch]`)?.getAttribute('aria-checked') === 'false', key);
    assert.deepEqual(page.errors, []);
  } finally {
    client?.destroy();
    target.close();
  }
});
