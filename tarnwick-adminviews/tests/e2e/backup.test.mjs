// The settings page's backup and restore: a download without secrets, a
// broken file refused with its problems listed, and the download restored
// over a change.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startDaemon, startBrowser, loggedIn, shot, freePort, apiFromPage } from './harness.mjs';

let daemon;
let browser;
let rulePort;
before(async () => {
  rulePort = await freePort();
  daemon = await startDaemon({ rules: [{ Name: 'kept', Configurestr: `tcp@:${rulePort}to127.0.0.1:9`, Enable: true, Options: {} }] });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  daemon?.stop();
});

test('a backup is downloaded and restored over a change; a broken file is refused', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/settings`);
  await page.locator('[data-test=backup-card]').waitFor();

  await page.check('[data-test=backup-secrets]');
  await page.locator('[data-test=backup-warning]').waitFor();
  await shot(page, 'settings-backup');
  await page.uncheck('[data-test=backup-secrets]');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=backup-download]')]);
  assert.match(download.suggestedFilename(), /^tarnwick-\d{8}-\d{6}-no-secrets\.json$/);
  const file = await download.path();
  const text = readFileSync(file, 'utf8');
  assert.ok(text.includes(`tcp@:${rulePort}to127.0.0.1:9`));
  assert.ok(!text.includes('pbkdf2'), 'no password hash without secrets');

  // A broken file: every problem shown, nothing changed.
  await page.setInputFiles('[data-test=restore-file]', {
    name: 'broken.json',
    mimeType: 'application/json',
    buffer: Buffer.from('{"RelayRuleList": [{"Name": "x", "Configurestr": "tcp@:abcto127.0.0.1:9", "Enable": true}]}'),
  });
  await page.click('.dialog button.primary');
  await page.locator('[data-test=restore-msg] li', { hasText: 'RelayRuleList[0]' }).waitFor();
  await shot(page, 'settings-restore-refused');
  let rules = await apiFromPage(page, 'GET', '/api/rulelist');
  assert.equal(rules.data.length, 1);

  // The change the restore undoes.
  const key = rules.data[0].Mainconfigure;
  assert.equal((await apiFromPage(page, 'DELETE', `/api/rule?rule=${encodeURIComponent(key)}`)).ret, 0);
  assert.equal((await apiFromPage(page, 'GET', '/api/rulelist')).data, null);

  await page.setInputFiles('[data-test=restore-file]', file);
  await page.click('.dialog button.primary');
  await page.locator('.toast', { hasText: '已恢复配置' }).waitFor();
  assert.equal(await page.locator('[data-test=restore-msg]').count(), 0);
  rules = await apiFromPage(page, 'GET', '/api/rulelist');
  assert.equal(rules.data.length, 1);
  assert.equal(rules.data[0].Mainconfigure, key);
  assert.ok(page.url().includes('#/settings'), 'the login stays: the stored password was kept');
  assert.deepEqual(page.errors, []);
});
