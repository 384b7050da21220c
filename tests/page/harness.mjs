// Page test harness: serves dist/renderer the way the window shell does and drives it in Debian's Chromium.
//
// Usage, in a tests/page/*.test.mjs file (node:test runs the tests of one file one after another):
//
//   import { test } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { usePage, snapshot, rejection } from './harness.mjs';
//
//   const env = usePage();                       // one server + one browser per file, a new context per test
//   test('draws the badge', async () => {
//     const { page, shell } = await env.open({ answers: { status: snapshot({ connected: true }) } });
//     assert.equal(await page.textContent('#status'), 'Connected');
//   });                                          // afterEach closes the context and fails the test on any
//                                                // CSP violation, page error, console error or
//                                                // exception in a test's answer function
//
// env.open(options) -> { page, context, shell, held, settle(), poll(), problems }; options:
//   answers:     { method: answer } for the stand-in shell (see Shell.answer below); unanswered methods
//                reject with "Unknown Tessway operation", as the program does
//   shell:       false leaves window.__shell__ out entirely (page opened outside the program's window)
//   viewport:    { width, height }, default 1040 x 790
//   colorScheme: 'light' | 'dark' | 'no-preference', default 'light'
//   clock:       true (default) installs Playwright's fake clock, paused at CLOCK_START, so timers only run
//                through page.clock.runFor(ms) / fastForward(ms); false leaves real time
//   wait:        true (default) waits for the first drawing (settle) before returning
//   hold:        methods held from the very first call (handle.held[method], see Shell.hold), e.g. ['status']
//                to look at the page before its first drawing
//   allowProblems: true skips the afterEach check (for a test that provokes a violation and asserts on it)
//   scrollAnchoring: false turns Chromium's CSS scroll anchoring off on every element, as the window's web
//                view (WebKitGTK) has none: what keeps the reader's place is then the page's own doing
//
// open() always sets locale en-US and time zone UTC, so a time drawn with toLocaleString() is predictable:
// new Date(Date.UTC(2026, 0, 2, 3, 4, 5)) reads "1/2/2026, 3:04:05 AM".
//
// The stand-in shell (Shell): window.__shell__.core.invoke(command, args) reaches node through a binding.
//   shell.answer(method, x)  x is a plain value (answered as a copy), or a function (value, call) that
//                            returns a value or a promise; returning or throwing rejection(r) rejects the
//                            page's promise with r itself (a text or an object)
//   shell.hold(method)       later calls of method wait: `const c = await held.next()` gives
//                            { value, answer(result), reject(reason) }; held.stop() goes back to answering
//   shell.calls              every call in order: { seq, command, method, value, keys }
//   shell.callsOf(method)    the calls of one method
//   shell.waitForCalls(method, n)  resolves once n calls of method have arrived
//   poll(status)             answers "status" with status from now on, runs the fake clock 4 s, settles
//   settle()                 waits until every call that is not held has been answered and the page has
//                            run what followed (bounded; fails the test if the page never quiets)
//
// Other helpers: elements(page, ids) reads text/hidden/disabled/className of each id; textsOf(page, sel);
// waitFor(page, fn, arg) polls a page function until it returns a truthy value;
// snapshot(overrides) makes a connected personal status snapshot, unavailable(error) the program's
// snapshot while the agent is not there; screenshot(page, name) writes test-results/page/<name>.png; pagePolicy() returns the policy text that
// the server sends; startServer() and launchBrowser() for tests that need them on their own.
import { createServer } from 'node:http';
import { readFile, stat, mkdir } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after, afterEach } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_DIR = path.resolve(here, '../..');
export const RENDERER_DIR = path.join(REPO_DIR, 'dist/renderer');
export const SCREENSHOT_DIR = path.join(REPO_DIR, 'test-results/page');
export const CLOCK_START = Date.UTC(2026, 0, 2, 3, 4, 5);

const CHROMIUM = process.env.TESSWAY_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
};

// The shell's loopback origins for its local-file and IPC schemes.
const ASSET_ORIGIN = 'http://asset.localhost';
const IPC_ORIGIN = 'http://ipc.localhost';

export function scriptHash(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// The policy the shell sends with every HTML file: the nine directives, with the two script hashes
// (native.js, then app.js) added to script-src.
export async function pagePolicy(root = RENDERER_DIR) {
  const hashes = [];
  for (const name of ['native.js', 'app.js']) {
    try {
      hashes.push(scriptHash(await readFile(path.join(root, name))));
    } catch {
      // a missing script gets no hash; the page then fails loudly in the tests
    }
  }
  return [
    "default-src 'none'",
    ["script-src 'self'", ...hashes].join(' '),
    "style-src 'self'",
    `img-src 'self' asset: ${ASSET_ORIGIN}`,
    "font-src 'self'",
    `connect-src ipc: ${IPC_ORIGIN}`,
    "base-uri 'none'",
    "form-action 'none'",
    "frame-src 'none'",
  ].join('; ');
}

async function isFile(file) {
  try {
    return (await stat(file)).isFile();
  } catch {
    return false;
  }
}

// Same lookup as the shell: the path, then path.html, path/index.html, then the document itself.
async function resolveAsset(root, pathname) {
  let name;
  try {
    name = decodeURIComponent(pathname).replace(/^\//, '');
  } catch {
    name = '';
  }
  if (name === '') name = 'index.html';
  const safe = !name.split('/').some((part) => part === '..' || part === '.');
  const candidates = safe ? [name, `${name}.html`, `${name}/index.html`, 'index.html'] : ['index.html'];
  for (const candidate of candidates) {
    const file = path.join(root, candidate);
    if (await isFile(file)) return { key: `/${candidate}`, file };
  }
  return null;
}

// Loopback server for dist/renderer. server.requests lists every path asked for, in order.
export async function startServer({ root = RENDERER_DIR } = {}) {
  const policy = await pagePolicy(root);
  const requests = [];
  const server = createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    requests.push(pathname);
    const found = await resolveAsset(root, pathname);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const headers = {
      'Content-Type': CONTENT_TYPES[path.extname(found.key)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    };
    if (found.key.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(await readFile(found.file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/index.html`,
    policy,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

const REJECT = Symbol('reject');

// A stand-in answer that makes the page's invoke promise reject with reason (a text or any JSON value).
export function rejection(reason) {
  return { [REJECT]: true, reason };
}

function isRejection(x) {
  return x !== null && typeof x === 'object' && x[REJECT] === true;
}

export class Shell {
  constructor(answers = {}) {
    this.calls = [];
    this.answers = new Map(Object.entries(answers));
    this.holds = new Map();
    this.inFlight = 0; // calls not yet answered, held ones included
    this.heldOpen = 0; // held calls not yet answered
    this.waiters = [];
  }

  answer(method, x) {
    this.answers.set(method, x);
    return this;
  }

  hold(method) {
    const queue = [];
    const takers = [];
    const held = {
      next: (timeout = 5000) => (queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no held call of ${method}`)), timeout);
        takers.push((c) => { clearTimeout(timer); resolve(c); });
      })),
      stop: () => this.holds.delete(method),
      push: (c) => (takers.length ? takers.shift()(c) : queue.push(c)),
    };
    this.holds.set(method, held);
    return held;
  }

  callsOf(method) {
    return this.calls.filter((c) => c.method === method);
  }

  waitForCalls(method, n = 1, timeout = 5000) {
    if (this.callsOf(method).length >= n) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no call ${n} of ${method}`)), timeout);
      this.waiters.push({ method, n, resolve: () => { clearTimeout(timer); resolve(); } });
    });
  }

  async #answerFor(call) {
    const held = this.holds.get(call.method);
    if (held) {
      this.heldOpen += 1;
      const outcome = await new Promise((settle) => {
        held.push({
          value: call.value,
          call,
          answer: (result) => settle({ result }),
          reject: (reason) => settle({ result: rejection(reason) }),
        });
      });
      this.heldOpen -= 1;
      return outcome.result;
    }
    if (!this.answers.has(call.method)) return rejection('Unknown Tessway operation');
    const answer = this.answers.get(call.method);
    if (typeof answer === 'function') {
      try {
        return await answer(call.value, call);
      } catch (error) {
        if (isRejection(error)) return error;
        throw error;
      }
    }
    return isRejection(answer) ? answer : structuredClone(answer);
  }

  // Called through the page binding; the envelope keeps a rejection's reason exactly as given.
  async dispatch(command, args) {
    const call = {
      seq: this.calls.length + 1,
      command,
      method: args?.method,
      value: args?.value,
      keys: args && typeof args === 'object' ? Object.keys(args) : [],
    };
    this.calls.push(call);
    this.waiters = this.waiters.filter((w) => {
      if (this.callsOf(w.method).length < w.n) return true;
      w.resolve();
      return false;
    });
    this.inFlight += 1;
    try {
      const result = await this.#answerFor(call);
      if (isRejection(result)) return { rejected: result.reason };
      return { ok: result === undefined ? null : result };
    } catch (error) {
      // A fault in the test's own answer function: fail the test rather than let the page show it.
      this.onError?.(error);
      return { rejected: `stand-in shell failed: ${error?.message ?? error}` };
    } finally {
      this.inFlight -= 1;
    }
  }
}

// Runs in the page before its own scripts. It defines the stand-in shell object (unless left out) and
// reports policy violations at once, so a violation fails the test even when the page goes on.
function pageInit({ withShell }) {
  window.__tesswayPending = 0;
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__tesswayReport({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  }, true);
  if (!withShell) return;
  const bridge = (command, args) => window.__tesswayShellBridge(command, args);
  window.__shell__ = {
    core: {
      invoke(command, args) {
        window.__tesswayPending += 1;
        return bridge(command, args).then((envelope) => {
          window.__tesswayPending -= 1;
          if ('rejected' in envelope) throw envelope.rejected;
          return envelope.ok;
        });
      },
    },
  };
}

const nextTask = () => new Promise((resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve();
  channel.port2.postMessage(0);
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until every call that is not held has been answered, delivered and followed through by the page.
export async function settle(page, shell) {
  for (let i = 0; i < 400; i += 1) {
    const callsBefore = shell ? shell.calls.length : 0;
    const pending = await page.evaluate(() => window.__tesswayPending ?? 0);
    const held = shell ? shell.heldOpen : 0;
    if (pending <= held) {
      await page.evaluate(nextTask);
      await page.evaluate(nextTask);
      const after = await page.evaluate(() => window.__tesswayPending ?? 0);
      if (after <= held && (!shell || (shell.calls.length === callsBefore && shell.heldOpen === held))) return;
    } else {
      await sleep(5);
    }
  }
  throw new Error('page did not settle: calls still outstanding');
}

// Polls fn(arg) in the page until it returns a truthy value; bounded.
export async function waitFor(page, fn, arg, { timeout = 5000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`waitFor timed out: ${fn}`);
    await sleep(10);
  }
}

// For each id: its text, hidden and disabled state and class, read in one round trip.
export function elements(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => {
    const e = document.getElementById(id);
    return [id, e && { text: e.textContent, hidden: e.hidden, disabled: e.disabled, className: e.className }];
  })), ids);
}

// The text of every element matching selector, in document order.
export function textsOf(page, selector) {
  return page.$$eval(selector, (list) => list.map((e) => e.textContent));
}

export async function screenshot(page, name, options = {}) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true, ...options });
  return file;
}

// One server and one browser for the test file; every open() makes a new context, closed after the test.
export function usePage() {
  const env = { server: null, browser: null, current: null };

  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });

  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });

  afterEach(async () => {
    const current = env.current;
    env.current = null;
    if (!current) return;
    await current.context.close().catch(() => {});
    if (!current.allowProblems && current.problems.length) {
      throw new Error(`page problems:\n${current.problems.map((p) => JSON.stringify(p)).join('\n')}`);
    }
  });

  env.open = async ({
    answers = {},
    shell: withShell = true,
    viewport = { width: 1040, height: 790 },
    colorScheme = 'light',
    clock = true,
    wait = true,
    allowProblems = false,
    scrollAnchoring = true,
    hold = [],
    path: pagePath = '/index.html',
  } = {}) => {
    if (env.current) {
      await env.current.context.close().catch(() => {});
      env.current = null;
    }
    const context = await env.browser.newContext({
      viewport, colorScheme, locale: 'en-US', timezoneId: 'UTC',
    });
    const shell = new Shell(answers);
    const held = Object.fromEntries(hold.map((method) => [method, shell.hold(method)]));
    const problems = [];
    shell.onError = (error) => problems.push({ kind: 'shell', message: String(error?.stack ?? error) });
    const current = { context, shell, problems, allowProblems };
    env.current = current;

    await context.exposeBinding('__tesswayShellBridge', (_source, command, args) => shell.dispatch(command, args));
    await context.exposeBinding('__tesswayReport', (_source, v) => { problems.push({ kind: 'csp', ...v }); });
    await context.addInitScript(pageInit, { withShell: withShell !== false });

    if (clock) {
      // Installed on the context before it has a page, so every document starts with the clock paused at
      // CLOCK_START: no real time runs between installing and pausing, however slow the machine is.
      await context.clock.install({ time: CLOCK_START });
      await context.clock.pauseAt(CLOCK_START);
    }
    const page = await context.newPage();
    page.on('pageerror', (e) => problems.push({ kind: 'pageerror', message: String(e?.stack ?? e) }));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push({ kind: 'console', message: m.text() });
    });
    await page.goto(env.server.origin + pagePath);
    // A sheet made through the style object model, which the page's policy does not refuse as it would an
    // inline one.
    if (!scrollAnchoring) {
      await page.evaluate(() => {
        const sheet = new CSSStyleSheet();
        sheet.replaceSync('* { overflow-anchor: none !important; }');
        document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      });
    }
    const handle = {
      page, context, shell, problems, held,
      settle: () => settle(page, shell),
      // Next refresh tick with a new status answer (needs the fake clock).
      poll: async (status) => {
        if (status !== undefined) shell.answer('status', status);
        await page.clock.runFor(4000);
        await settle(page, shell);
      },
    };
    if (wait) await handle.settle();
    current.page = page;
    return handle;
  };

  return env;
}

// The program's own facts, written over every snapshot it returns.
const nativeFacts = {
  mode: 'personal',
  version: '0.2.0',
  startup: false,
  startupManaged: false,
  packaged: true,
  updates: 'Automatic updates will be available with a signed release.',
};

// A connected personal snapshot as the program returns it; overrides are merged over it.
export function snapshot(overrides = {}) {
  return {
    connected: true,
    paused: false,
    ...nativeFacts,
    connection: { name: 'Studio Mac', url: 'https://calvion.example.com', scope: 'personal', deviceId: 'dev-1' },
    selectedFolders: [],
    sources: [],
    runtimeRequests: [],
    activity: [],
    ...overrides,
  };
}

// The snapshot shape the program sends while the agent is not there.
export function unavailable(error = 'Tessway is starting. If it does not connect, restart the app.') {
  return { error, ...nativeFacts };
}
