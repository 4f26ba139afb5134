// Starts the real daemon with a configuration of its own in a scratch
// folder, and Debian's chromium through playwright-core (nothing is
// downloaded). Every address is on loopback.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

export const ACCOUNT = 'admin';
export const PASSWORD = 'e2e-Passw0rd';
const SHOTS = process.env.TARNWICK_SHOTS || path.resolve('../build/ui-shots');
const CHROMIUM = process.env.TARNWICK_CHROMIUM || '/usr/bin/chromium';

// A port that is free now, above the kernel's ephemeral range (61000 and up,
// as the C++ tests pick theirs), so that connections other tests open in
// parallel cannot take it before the daemon under test binds it.
let nextPort = (process.pid * 7919) % 4500;
function tryListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 61000 + (nextPort++ * 2654435761) % 4500;
    if (await tryListen(port)) return port;
  }
  throw new Error('no free port above the ephemeral range');
}

async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      if (await fn()) return;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

export async function startDaemon({ rules = [] } = {}) {
  const bin = process.env.TARNWICK_BINARY;
  if (!bin) throw new Error('TARNWICK_BINARY names the daemon to test');
  const dir = mkdtempSync(path.join(tmpdir(), 'tw-ui-e2e-'));
  const port = await freePort();
  const conf = {
    BaseConfigure: { AdminWebListenPort: port, ProxyCountLimit: 128, AdminAccount: ACCOUNT, AdminPassword: PASSWORD, AllowInternetaccess: false, GlobalMaxConnections: 10240 },
    RelayRuleList: rules.length ? rules : null,
    WhiteListConfigure: { BaseConfigure: { URL: '', ActivelifeDuration: 36, BasicAccount: '', BasicPassword: '' }, WhiteList: null },
    BlackListConfigure: { BlackList: null },
    DDNSTaskList: null,
  };
  const file = path.join(dir, 'tarnwick.json');
  writeFileSync(file, JSON.stringify(conf));
  const proc = spawn(bin, ['-c', file], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${base}/version`)).ok, 10000, 'the admin port');
  return {
    base,
    port,
    pid: proc.pid, // for stopping it under the page (SIGSTOP, SIGCONT)
    // Ends the daemon, and any process it started again through the restart
    // route: those are found by this run's own configuration path.
    stop() {
      proc.kill('SIGKILL');
      for (const pid of readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n))) {
        let cmd = '';
        try {
          cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        } catch {
          continue;
        }
        if (cmd.split('\0').includes(file) && Number(pid) !== proc.pid) {
          try {
            process.kill(Number(pid), 'SIGKILL');
          } catch {
            // already gone
          }
        }
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
  return browser;
}

// A page logged in through the login form; page errors fail the test.
export async function loggedIn(browser, daemon, { width = 1280, height = 860, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(`${daemon.base}/`);
  await page.fill('#acc', ACCOUNT);
  await page.fill('#pw', PASSWORD);
  await page.click('form.login button[type=submit]');
  await page.waitForURL(/#\/rules/);
  return page;
}

// A guarded API call from inside the page, with the token the page logged in
// with: what the UI's own requests would get. A body, where given, goes as JSON.
export function apiFromPage(page, method, path, body) {
  return page.evaluate(
    async ([m, p, b]) => {
      const r = await fetch(p, { method: m, headers: { Authorization: localStorage.getItem('tw.token') }, body: b ? JSON.stringify(b) : undefined });
      return r.json();
    },
    [method, path, body],
  );
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

// A loopback echo server for traffic through a rule.
export async function echoServer() {
  const server = net.createServer((s) => s.pipe(s));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => server.close() };
}

export function sendThrough(port, bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = 0;
    s.on('error', reject);
    s.on('connect', () => s.write(Buffer.alloc(bytes, 7)));
    s.on('data', (d) => {
      got += d.length;
      if (got >= bytes) {
        s.end();
        resolve(got);
      }
    });
    setTimeout(() => {
      s.destroy();
      reject(new Error(`echo gave ${got} of ${bytes} bytes`));
    }, 5000);
  });
}
