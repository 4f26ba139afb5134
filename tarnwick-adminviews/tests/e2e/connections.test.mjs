// A rule's live connections in its open row: listed with their bytes,
// refreshed while open, closed one at a time, and a client blocked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startDaemon, startBrowser, loggedIn, shot, echoServer, freePort } from './harness.mjs';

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

// A client that keeps its connection open; `echoed` resolves after its
// first bytes came back, `closed` when the relay ended it.
function holdOpen(port, bytes) {
  const s = net.connect(port, '127.0.0.1');
  let got = 0;
  const echoed = new Promise((resolve, reject) => {
    s.on('error', () => {});
    s.on('connect', () => s.write(Buffer.alloc(bytes, 1)));
    s.on('data', (d) => {
      got += d.length;
      if (got >= bytes) resolve(`127.0.0.1:${s.localPort}`);
    });
    setTimeout(() => reject(new Error(`echo gave ${got} of ${bytes}`)), 5000);
  });
  const closed = new Promise((resolve) => s.on('close', resolve));
  echoed.catch(() => {});  // a refused client never echoes; the test says so itself
  return { s, echoed, closed, got: () => got };
}

test('the open row lists connections; Close ends one and Block refuses the client', async () => {
  const page = await loggedIn(browser, daemon);
  const listen = await freePort();
  const key = `tcp@:${listen}to127.0.0.1:${echo.port}`;
  const api = (method, path, body) =>
    page.evaluate(
      async ([m, p, bd]) => (await fetch(p, { method: m, headers: { Authorization: localStorage.getItem('tw.token') }, body: bd ? JSON.stringify(bd) : undefined })).json(),
      [method, path, body],
    );
  assert.equal((await api('POST', '/api/rule', { Name: 'c', RelayType: 'tcp', ListenPorts: String(listen), TargetIP: '127.0.0.1', TargetPorts: String(echo.port), Options: { SafeMode: 'blacklist' } })).ret, 0);
  await page.reload();
  const row = page.locator(`tbody[data-rule="${key}"]`);
  await row.waitFor();
  await row.locator('[data-test=expand]').click();
  await row.locator('[data-test=conn-list]').waitFor();

  // Connections opened while the row is open show up without a reload.
  const a = holdOpen(listen, 1000);
  const b = holdOpen(listen, 2000);
  const [ca, cb] = await Promise.all([a.echoed, b.echoed]);
  const rowOf = (c) => row.locator(`[data-test=conn-row][data-client="${c}"]`);
  await rowOf(ca).waitFor({ timeout: 5000 });
  await rowOf(cb).waitFor({ timeout: 5000 });
  assert.match(await rowOf(cb).textContent(), /1\.95KB|2\.00KB|2000/);
  await shot(page, 'connections');

  // Close names the client and ends only that connection.
  await rowOf(ca).locator('[data-test=conn-close]').click();
  assert.match(await page.locator('.confirm-text').textContent(), new RegExp(ca.replace(/\./g, '\\.')));
  await page.click('.dialog button.primary');
  await a.closed;
  await rowOf(ca).waitFor({ state: 'detached', timeout: 5000 });
  assert.equal(b.s.destroyed, false);

  // Block puts the client on the blacklist and closes its connection.
  await rowOf(cb).locator('[data-test=conn-block]').click();
  assert.match(await page.locator('.confirm-text').textContent(), /127\.0\.0\.1/);
  await page.click('.dialog button.primary');
  await b.closed;
  const black = await api('GET', '/api/blacklist');
  assert.deepEqual((black.data || []).map((e) => e.IP), ['127.0.0.1']);
  const again = holdOpen(listen, 10);
  await again.closed;  // refused at admission
  assert.equal(again.got(), 0);
  await row.locator('[data-test=conn-total]').filter({ hasText: /\b0\b/ }).waitFor({ timeout: 5000 });
});
