// Accessibility: axe-core on every page in both themes and both languages,
// at the three widths the pages are laid out for, with a screenshot of each;
// and the keyboard paths axe cannot judge (skip link, Escape, a dialog that
// keeps what was typed).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import net from 'node:net';
import { startDaemon, startBrowser, loggedIn, shot, freePort, ACCOUNT, PASSWORD } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = require.resolve('axe-core');

let daemon;
let browser;
let token;
let holder;
const RULE = 'fixed relay';
before(async () => {
  const port = await freePort();
  // A second rule on a port another program holds: its error badge and
  // safe-mode badge are on the rules page too.
  const held = await freePort();
  holder = net.createServer();
  await new Promise((r) => holder.listen(held, '0.0.0.0', r));
  daemon = await startDaemon({
    rules: [
      { Name: RULE, Configurestr: `tcp@:${port}to127.0.0.1:9`, Enable: true, Options: {} },
      { Name: 'held', Configurestr: `tcp@:${held}to127.0.0.1:9`, Enable: true, Options: { SafeMode: 'whitelist' } },
    ],
  });
  browser = await startBrowser();
  const login = await (await fetch(`${daemon.base}/api/login`, { method: 'POST', body: JSON.stringify({ Account: ACCOUNT, Password: PASSWORD }) })).json();
  token = login.token;
  const call = async (method, path, body) =>
    (await fetch(`${daemon.base}${path}`, { method, headers: { Authorization: token }, body: body ? JSON.stringify(body) : undefined })).json();
  // Something on every page: a list entry, a DNS task (its callback goes to
  // a closed loopback port, so the first pass leaves a failure on show).
  assert.equal((await call('PUT', '/api/whitelist/flush?ip=192.0.2.7&life=5')).ret, 0);
  const task = {
    TaskName: 'home', TaskType: 'IPv4', Enable: true, GetType: 'netInterface', NetInterface: 'lo', URL: [],
    Domains: ['home.example.com'], DNS: { Name: 'callback', ID: `http://127.0.0.1:${await freePort()}/?ip=#{ip}`, Secret: '' },
    WebhookURL: `http://127.0.0.1:${await freePort()}/hook`, WebhookRequestBody: '', TTL: '',
  };
  assert.equal((await call('POST', '/api/ddns', task)).ret, 0);
});
after(async () => {
  await browser?.close();
  daemon?.stop();
  holder?.close();
});

const PAGES = [
  ['login', '/login'],
  ['overview', '/overview'],
  ['rules', '/rules'],
  ['rule-editor', '/rules/edit'],
  ['wlconf', '/wlconf'],
  ['lists', '/lists'],
  ['ddns', '/ddns'],
  ['ddns-form', '/ddns'],
  ['settings', '/settings'],
  ['logs', '/logs'],
];
const WIDTHS = [1024, 1280, 375];

// A context whose pages start in the given theme and language, logged in
// unless the address's query is "?out".
async function contextFor(theme, lang, width) {
  const context = await browser.newContext({ viewport: { width, height: 860 }, colorScheme: theme });
  await context.addInitScript(
    ([th, la, tok]) => {
      localStorage.setItem('tw.theme', th);
      localStorage.setItem('tw.lang', la);
      if (location.search !== '?out') localStorage.setItem('tw.token', tok);
      else localStorage.removeItem('tw.token');
    },
    [theme, lang, token],
  );
  return context;
}

async function seriousViolations(page) {
  await page.addScriptTag({ path: AXE });
  const res = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, nodes: v.nodes.length, first: v.nodes[0]?.target.join(' '), summary: v.nodes[0]?.failureSummary.replace(/\s+/g, ' ') }));
  });
  return res;
}

test('axe: no serious or critical violation on any page, either theme, either language; screenshots of each', async () => {
  const found = [];
  for (const theme of ['light', 'dark']) {
    for (const lang of ['zh', 'en']) {
      for (const width of WIDTHS) {
        const context = await contextFor(theme, lang, width);
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(e.message));
        for (const [name, hash] of PAGES) {
          // A query of its own makes each visit load the page afresh.
          await page.goto(`${daemon.base}/?${name === 'login' ? 'out' : name}#${hash}`);
          if (name === 'login') await page.locator('form.login').waitFor();
          else await page.locator('main.content > *').first().waitFor();
          if (name === 'ddns-form') await page.click('[data-test=add-task]');
          await page.waitForTimeout(600);
          assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
          await shot(page, `${name}-${width}-${theme}-${lang}`);
          for (const v of await seriousViolations(page)) found.push(`${name} ${width} ${theme} ${lang}: ${v.id} on ${v.nodes} nodes, e.g. ${v.first}: ${v.summary}`);
        }
        assert.deepEqual(errors, []);
        await context.close();
      }
    }
  }
  assert.deepEqual(found, []);
});

test('row controls are named after their rule', async () => {
  const context = await contextFor('light', 'en', 1280);
  const page = await context.newPage();
  await page.goto(`${daemon.base}/#/rules`);
  const row = page.locator('tbody[data-rule]').first();
  await row.waitFor();
  assert.equal(await row.getByRole('switch', { name: `Switch rule ${RULE}` }).count(), 1);
  assert.equal(await row.getByRole('checkbox', { name: `Select rule ${RULE}` }).count(), 1);
  await context.close();
});

test('the skip link leads past the menu to the page', async () => {
  const context = await contextFor('light', 'en', 1280);
  const page = await context.newPage();
  await page.goto(`${daemon.base}/#/settings`);
  await page.locator('main.content > *').first().waitFor();
  await page.keyboard.press('Tab');
  const link = page.locator(':focus');
  assert.equal(await link.textContent(), 'Skip to content');
  assert.ok(await link.isVisible());
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'main');
  assert.equal(await page.evaluate(() => location.hash), '#/settings');
  await context.close();
});

test('the phone menu closes on Escape and gives focus back to its button', async () => {
  const context = await contextFor('light', 'zh', 375);
  const page = await context.newPage();
  await page.goto(`${daemon.base}/#/rules`);
  const button = page.locator('.menu-btn');
  await button.click();
  assert.equal(await button.getAttribute('aria-expanded'), 'true');
  await page.locator('nav.side.open').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('nav.side.open').waitFor({ state: 'detached' });
  assert.equal(await button.getAttribute('aria-expanded'), 'false');
  assert.ok(await button.evaluate((b) => b === document.activeElement));
  await context.close();
});

test('the DNS dialog keeps what was typed on Escape and on a click beside it', async () => {
  const page = await loggedIn(browser, daemon);
  await page.goto(`${daemon.base}/#/ddns`);
  await page.click('[data-test=add-task]');
  await page.fill('#d-name', 'typed');
  await page.fill('[data-test=domains]', 'a.example.com');
  // Escape and a click on the backdrop ask first; keeping the draft leaves
  // the dialog open with every field as it was.
  for (const close of [() => page.keyboard.press('Escape'), () => page.mouse.click(5, 5)]) {
    await close();
    const ask = page.locator('[data-test=discard-ask]');
    await ask.waitFor();
    await ask.locator('[data-test=confirm-no]').click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(await page.inputValue('#d-name'), 'typed');
    assert.equal(await page.inputValue('[data-test=domains]'), 'a.example.com');
  }
  // Discarding closes it; a dialog nobody typed into closes at once.
  await page.keyboard.press('Escape');
  await page.locator('[data-test=discard-ask] [data-test=confirm-yes]').click();
  await page.locator('#ddns-form').waitFor({ state: 'detached' });
  await page.click('[data-test=add-task]');
  await page.locator('#ddns-form').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#ddns-form').waitFor({ state: 'detached' });
});
