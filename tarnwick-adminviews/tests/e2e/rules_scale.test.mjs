// A thousand rules on the rules page, with the CPU throttled 4x as on a
// phone. Prints DOM nodes, bytes per poll, time to first rows and the main
// thread's busy share while idle; bounds only the first two, which are
// counts, not timings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, startBrowser, loggedIn, freePort, echoServer, sendThrough } from './harness.mjs';

const RULES = 1000;
const LIVE = 20;
const IDLE_MS = 10000;

let daemon;
let browser;
let echo;
let busyPort;
before(async () => {
  echo = await echoServer();
  const rules = [];
  for (let i = 0; i < RULES; i++) {
    // A few rules listen; the rest are off, as most of a long list is.
    const live = i < LIVE;
    const port = live ? await freePort() : 20000 + i;
    // the first one relays to an echo server, for traffic on one rule
    const target = i === 0 ? echo.port : 9000 + (i % 500);
    if (i === 0) busyPort = port;
    rules.push({ Name: `rule-${String(i).padStart(4, '0')}`, Configurestr: `tcp@:${port}to127.0.0.1:${target}`, Enable: live, Options: {} });
  }
  daemon = await startDaemon({ rules });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  daemon?.stop();
  echo?.close();
});

test('a thousand rules: one page of rows, and idle polls that carry next to nothing', async () => {
  const page = await loggedIn(browser, daemon);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  await cdp.send('Network.enable');
  await cdp.send('Performance.enable');

  // Listing and figures requests and what each cost on the wire (headers and body as
  // received, compressed) and as body bytes after decoding.
  const listing = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    const kind = /\/api\/rulelist\?/.test(e.request.url) ? 'listing' : /\/api\/rule\/counters\?/.test(e.request.url) ? 'figures' : '';
    if (kind) listing.set(e.requestId, { kind, wire: 0, body: 0, done: false });
  });
  cdp.on('Network.dataReceived', (e) => {
    const r = listing.get(e.requestId);
    if (r) r.body += e.dataLength;
  });
  // A 304 ends without a loadingFinished (the fetch has no body to read):
  // its cost is the headers, counted when they arrive.
  cdp.on('Network.responseReceived', (e) => {
    const r = listing.get(e.requestId);
    if (r) Object.assign(r, { status: e.response.status, wire: e.response.encodedDataLength, done: e.response.status === 304 });
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = listing.get(e.requestId);
    if (r) Object.assign(r, { wire: e.encodedDataLength, done: true });
  });

  const t0 = Date.now();
  await page.reload();
  await page.locator('tbody[data-rule]').first().waitFor({ timeout: 60000 });
  const firstRows = Date.now() - t0;
  const firstPoll = [...listing.values()].find((r) => r.done && r.kind === 'listing') || { wire: 0, body: 0 };
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);

  // Idle: nothing changes on the daemon's side while the page polls.
  await page.waitForTimeout(2500);
  listing.clear();
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const m0 = await metric();
  const w0 = Date.now();
  await page.waitForTimeout(IDLE_MS);
  const m1 = await metric();
  const wall = (Date.now() - w0) / 1000;
  const polls = [...listing.values()].filter((r) => r.done);
  const wirePerPoll = polls.reduce((a, r) => a + r.wire, 0) / Math.max(1, polls.length);
  const bodyPerPoll = polls.reduce((a, r) => a + r.body, 0) / Math.max(1, polls.length);
  const busy = (m1.TaskDuration - m0.TaskDuration) / wall;

  // Busy: one rule carries traffic; the polls carry its figures, not the
  // whole listing again.
  listing.clear();
  const busyEnd = Date.now() + 7000;
  for (let n = 0; n < 40 && Date.now() < busyEnd; n++) {
    await sendThrough(busyPort, 4096);
    await new Promise((r) => setTimeout(r, 250));
  }
  const busyPolls = [...listing.values()].filter((r) => r.done && r.kind === 'figures' && r.body > 0);
  const busyWire = busyPolls.reduce((a, r) => a + r.wire, 0) / Math.max(1, busyPolls.length);
  const busyBody = busyPolls.reduce((a, r) => a + r.body, 0) / Math.max(1, busyPolls.length);
  const busyListings = [...listing.values()].filter((r) => r.done && r.kind === 'listing' && r.body > 0).length;
  await page.locator('tbody[data-rule="' + `tcp@:${busyPort}to127.0.0.1:${echo.port}` + '"] [data-test=totals-in]', { hasText: 'KB' }).waitFor();

  console.log(
    `# ${RULES} rules, CPU throttled 4x: first rows after ${firstRows} ms; first listing ${firstPoll.wire} B on the wire, ${firstPoll.body} B decoded; ` +
      `${nodes} DOM nodes; idle: ${polls.length} polls in ${wall.toFixed(1)} s, ${Math.round(wirePerPoll)} B on the wire and ${Math.round(bodyPerPoll)} B of body per poll; ` +
      `main thread busy ${(busy * 100).toFixed(1)} % of the time; ` +
      `traffic on one rule: ${busyPolls.length} polls of the figures, ${Math.round(busyWire)} B on the wire and ${Math.round(busyBody)} B of body each, ${busyListings} whole listings`,
  );

  assert.ok(polls.length >= 3, `the page polled ${polls.length} times in ${wall} s`);
  assert.ok(nodes < 8000, `${nodes} DOM nodes for ${RULES} rules`);
  assert.ok(wirePerPoll < 2048, `${wirePerPoll} bytes per idle poll`);
  assert.ok(busyPolls.length >= 2, `${busyPolls.length} polls of the figures while one rule was busy`);
  assert.ok(busyBody < 32768, `${busyBody} bytes of body per poll while one rule was busy`);
  assert.equal(busyListings, 0);

  // The rows are there a page at a time; the next page shows the next rows.
  assert.equal(await page.locator('tbody[data-rule]').count(), 100);
  assert.match(await page.locator('[data-test=page-info]').textContent(), /1–100.*1000/);
  await page.click('[data-test=page-next]');
  await page.locator('tbody[data-rule] .rule-name', { hasText: 'rule-0100' }).waitFor();
  assert.equal(await page.locator('tbody[data-rule]').count(), 100);
  // a filter searches all rules, not only the page shown
  await page.fill('#rule-filter', 'rule-0999');
  await page.locator('tbody[data-rule] .rule-name', { hasText: 'rule-0999' }).waitFor();
  assert.equal(await page.locator('tbody[data-rule]').count(), 1);
  assert.deepEqual(page.errors, []);
});
