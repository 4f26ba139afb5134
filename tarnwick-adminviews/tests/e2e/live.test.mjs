// Live data that is not live any more: a daemon stopped under the page
// (SIGSTOP) or killed, the loading state, charts that wait for their second
// point; the overview's relay figures from the daemon's history; daemon
// texts in English.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, startBrowser, loggedIn, shot, freePort, echoServer, sendThrough } from './harness.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

async function withDaemon(opts, fn) {
  const daemon = await startDaemon(opts);
  try {
    await fn(daemon);
  } finally {
    try {
      process.kill(daemon.pid, 'SIGCONT');
    } catch {
      // gone already
    }
    daemon.stop();
  }
}

const UNREACHABLE_ZH = '无法连接到守护进程,正在重试';

test('a daemon stopped for 10 s: the shown figures are marked stale and the page says it cannot reach it, then recovers', async () => {
  const port = await freePort();
  await withDaemon({ rules: [{ Name: 'live', Configurestr: `tcp@:${port}to127.0.0.1:9`, Enable: true, Options: {} }] }, async (daemon) => {
    const rules = await loggedIn(browser, daemon);
    await rules.locator('table.rules [data-test=traffic]').first().waitFor();
    // a second tab of the same login (a second login would end the first)
    const overview = await rules.context().newPage();
    await overview.goto(`${daemon.base}/#/overview`);
    await overview.locator('.tiles').waitFor();
    assert.equal(await rules.locator('table.rules[data-stale=true]').count(), 0);

    process.kill(daemon.pid, 'SIGSTOP');
    const stoppedAt = Date.now();
    try {
      // the rules page polls every 2 s and the overview every 3 s: both are
      // stale well inside the 10 s
      await rules.locator('table.rules[data-stale=true]').waitFor({ timeout: 9000 });
      await overview.locator('.tiles[data-stale=true]').waitFor({ timeout: Math.max(1, 9000 - (Date.now() - stoppedAt)) });
      const note = rules.locator('[data-test=live-unreachable]');
      await note.waitFor({ timeout: 1000 });
      assert.match(await note.textContent(), new RegExp(`^${UNREACHABLE_ZH}`));
      assert.match(await overview.locator('[data-test=live-unreachable]').textContent(), new RegExp(`^${UNREACHABLE_ZH}`));
      // the figures stay on the page, marked, not blanked
      assert.ok((await rules.locator('table.rules [data-test=traffic]').count()) > 0);
      await shot(rules, 'stale-rules');
      const left = 10000 - (Date.now() - stoppedAt);
      if (left > 0) await new Promise((r) => setTimeout(r, left));
    } finally {
      process.kill(daemon.pid, 'SIGCONT');
    }
    // live again: the mark and the note go with the next reply
    await rules.locator('table.rules:not([data-stale])').waitFor({ timeout: 12000 });
    await rules.locator('[data-test=live-unreachable]').waitFor({ state: 'detached', timeout: 12000 });
    await overview.locator('.tiles:not([data-stale])').waitFor({ timeout: 12000 });
    await rules.context().close();
  });
});

test('a killed daemon: the page says it cannot reach it, in both languages, never the raw word', async () => {
  await withDaemon({}, async (daemon) => {
    const page = await loggedIn(browser, daemon);
    await page.locator('[data-test=add-rule]').waitFor();
    process.kill(daemon.pid, 'SIGKILL');
    const note = page.locator('[data-test=live-unreachable]');
    await note.waitFor({ timeout: 10000 });
    assert.match(await note.textContent(), new RegExp(`^${UNREACHABLE_ZH}`));
    assert.doesNotMatch(await page.locator('main, body').first().textContent(), /\bnetwork\b/);
    await page.selectOption('#lang-select', 'en');
    assert.match(await note.textContent(), /^Cannot reach the daemon, retrying/);
    await page.context().close();
  });
});

test('the rules page says it is loading until the first listing arrives', async () => {
  await withDaemon({}, async (daemon) => {
    const page = await loggedIn(browser, daemon);
    let release;
    const gate = new Promise((r) => (release = r));
    await page.route('**/api/rulelist*', async (route) => {
      await gate;
      await route.continue();
    });
    await page.reload();
    await page.locator('[data-test=live-loading]').waitFor({ timeout: 5000 });
    release();
    await page.locator('.empty').waitFor();
    assert.equal(await page.locator('[data-test=live-loading]').count(), 0);
    await page.context().close();
  });
});

test('the overview: relay traffic and connections from the daemon history, the busiest rule, a real version, dates in the page language', async () => {
  const echo = await echoServer();
  const port = await freePort();
  try {
    await withDaemon({ rules: [{ Name: 'echo-rule', Configurestr: `tcp@:${port}to127.0.0.1:${echo.port}`, Enable: true, Options: {} }] }, async (daemon) => {
      const page = await loggedIn(browser, daemon);
      await page.goto(`${daemon.base}/#/overview`);
      // no chart before its second point: no epoch axis on first paint
      await page.locator('[data-test=chart-relay] [data-test=chart-wait]').waitFor();
      assert.equal(await page.locator('[data-test=chart-relay] .uplot').count(), 0);
      // traffic for the history to hold (it steps every 5 s)
      const end = Date.now() + 20000;
      let points = 0;
      while (Date.now() < end) {
        await sendThrough(port, 64 * 1024);
        points = Number(await page.locator('[data-test=chart-relay]').getAttribute('data-points'));
        const top = await page.locator('[data-test=top-rule]').count();
        if (points >= 2 && top > 0) break;
        await new Promise((r) => setTimeout(r, 1000));
      }
      assert.ok(points >= 2, `relay chart has ${points} points`);
      await page.locator('[data-test=chart-relay] .uplot').waitFor();
      assert.match(await page.locator('[data-test=top-rule]').first().textContent(), /echo-rule/);
      const legend = page.locator('[data-test=chart-relay] [data-test=chart-legend]');
      assert.match(await legend.textContent(), /客户端 → 目标/);
      assert.match(await legend.locator('[data-test=legend-value]').first().textContent(), /\/s$/);
      assert.match(await legend.textContent(), /月/); // the date, in Chinese
      await page.locator('[data-test=chart-conns] .uplot').waitFor();
      const axis = await page.locator('[data-test=chart-relay]').textContent();
      assert.doesNotMatch(axis, /1970/);
      const version = await page.locator('.tile', { hasText: '版本' }).locator('.big').textContent();
      assert.match(version, /^\d+\.\d+\.\d+/);
      assert.doesNotMatch(version, /unknown|^0\.0\.0$/);
      // the long version and rule strings wrap: no sideways scrolling
      for (const width of [1280, 1024, 375]) {
        await page.setViewportSize({ width, height: 860 });
        await page.waitForTimeout(200);
        const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(over <= 0, `overview scrolls sideways by ${over} px at ${width} px`);
      }
      await page.setViewportSize({ width: 1280, height: 860 });
      await shot(page, 'overview-relay');

      await page.selectOption('#lang-select', 'en');
      assert.match(await legend.textContent(), /client → target/);
      assert.match(await legend.textContent(), /Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec/);
      await page.context().close();
    });
  } finally {
    echo.close();
  }
});

test('the English page explains grammar faults in English, saying why', async () => {
  await withDaemon({}, async (daemon) => {
    const page = await loggedIn(browser, daemon);
    await page.selectOption('#lang-select', 'en');
    await page.goto(`${daemon.base}/#/rules/edit`);
    await page.fill('[data-test=listen-ports]', '90-80');
    await page.fill('[data-test=target-ip]', '127.0.0.1');
    await page.fill('[data-test=target-ports]', '');
    await page.click('[data-test=save]');
    const fault = page.locator('[data-test=rule-fault]');
    await fault.waitFor();
    assert.match(await fault.textContent(), /start port greater than end port/);
    assert.doesNotMatch(await fault.textContent(), /[\u4e00-\u9fff]/);

    await page.fill('[data-test=listen-ports]', '8080');
    await page.fill('[data-test=target-ip]', 'nas.lan');
    await page.fill('[data-test=target-ports]', '80');
    assert.match(await fault.textContent(), /a host name takes no port: leave the target ports empty/i);
    assert.doesNotMatch(await fault.textContent(), /[\u4e00-\u9fff]/);
    await shot(page, 'editor-fault-en');
    await page.context().close();
  });
});
