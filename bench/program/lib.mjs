// What the whole-program benchmarks share: where the programs are, how to start them on the display, how
// to tell that the page has drawn its first status, and what /proc says about their processes.
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_DIR = path.resolve(here, '../..');
export const BUILD_DIR = process.env.TESSWAY_BENCH_BUILD || path.join(REPO_DIR, 'build/bench');
export const PROGRAM = path.join(BUILD_DIR, 'Calvion Tessway.app/Contents/MacOS/calvion-tessway');
export const WINDOW_WATCH = path.join(BUILD_DIR, 'bench/window_watch');
export const RENDERER_DIR = path.join(REPO_DIR, 'dist/renderer');
export const CHROMIUM = process.env.TESSWAY_CHROMIUM || '/usr/bin/chromium';
// The program's window size, so that both show the page at the same size.
export const WINDOW = { width: 1040, height: 790 };

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

// ---------------------------------------------------------------------------------------------------
// The stand-in data Chromium's page gets: the stand-in agent's own "status" result, with the keys the
// program writes over it, as the program answers the page.

export function standInSnapshot() {
  const directory = mkdtempSync(path.join(os.tmpdir(), 'bench-agent-'));
  const requests = [
    { id: 1, method: 'initialize', value: { directory, key: Buffer.alloc(32, 7).toString('base64'), mode: 'personal' } },
    { id: 2, method: 'status', value: null },
    { id: 3, method: 'shutdown', value: null },
  ];
  const run = spawnSync(process.execPath, [path.join(REPO_DIR, 'tests/agent/agent.cjs')], {
    input: requests.map((r) => JSON.stringify(r)).join('\n') + '\n',
    encoding: 'utf8',
  });
  const reply = run.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((r) => r.id === 2);
  if (!reply || !reply.result) throw new Error(`the stand-in agent gave no status: ${run.stdout}${run.stderr}`);
  const version = JSON.parse(readFileSync(path.join(RENDERER_DIR, 'build.json'), 'utf8')).version || '0.2.0';
  return {
    ...reply.result,
    mode: 'personal',
    version,
    startup: false,
    startupManaged: false,
    packaged: true,
    updates: 'Update unavailable: no update signing key is configured',
  };
}

// ---------------------------------------------------------------------------------------------------
// A loopback server for dist/renderer, as the page tests serve it, with one script added ahead of the
// page's own: a stand-in window.__shell__ answering "status" with the snapshot, as the program does.

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.woff2': 'font/woff2', '.png': 'image/png',
};

function shimScript(snapshot) {
  return `"use strict";
{
  const snapshot = ${JSON.stringify(snapshot)};
  const invoke = (command, args) => {
    if (command === "tessway_call" && args && args.method === "status") return Promise.resolve(structuredClone(snapshot));
    return Promise.reject("Unknown Tessway operation");
  };
  Object.defineProperty(window, "__shell__", { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
}
`;
}

export async function startPageServer(snapshot) {
  const { pagePolicy } = await import(path.join(REPO_DIR, 'tests/page/harness.mjs'));
  const policy = await pagePolicy(RENDERER_DIR);
  const shim = shimScript(snapshot);
  const server = createServer(async (req, res) => {
    let name = new URL(req.url, 'http://127.0.0.1').pathname.replace(/^\//, '') || 'index.html';
    if (name === 'bench-shell.js') {
      res.writeHead(200, { 'Content-Type': CONTENT_TYPES['.js'] }).end(shim);
      return;
    }
    if (name.split('/').some((part) => part === '..')) name = 'index.html';
    let body;
    try {
      body = await readFile(path.join(RENDERER_DIR, name));
    } catch {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': CONTENT_TYPES[path.extname(name)] || 'application/octet-stream' };
    if (name.endsWith('.html')) {
      headers['Content-Security-Policy'] = policy;
      body = body.toString('utf8').replace('<head>', '<head>\n<script src="bench-shell.js"></script>');
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() };
}

// ---------------------------------------------------------------------------------------------------
// Starting the two programs. Each start returns { child, own(pids) } where own picks, from the tree under
// the started process, the processes counted as that program's.

export function startTessway() {
  const child = spawn(PROGRAM, [], { stdio: ['ignore', 'ignore', 'inherit'] });
  return { child, name: 'tessway' };
}

export function startChromium(url, profileDir) {
  const child = spawn(CHROMIUM, [
    `--app=${url}`, `--user-data-dir=${profileDir}`, `--window-size=${WINDOW.width},${WINDOW.height}`,
    '--window-position=0,0', '--no-sandbox', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--password-store=basic',
    // Keeps the warning bar about --no-sandbox (needed as root) off the page.
    '--test-type',
  ], { stdio: ['ignore', 'ignore', 'ignore'] });
  return { child, name: 'chromium' };
}

export async function stop(child, ms = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const done = await Promise.race([exited.then(() => true), sleep(ms).then(() => false)]);
  if (!done) {
    child.kill('SIGKILL');
    await exited;
  }
}

// ---------------------------------------------------------------------------------------------------
// Watching the window from outside: window_watch reports each change of the largest window's pixels.
// The first status is drawn when the window first shows the picture it then keeps; the page shows a
// different one before (its buttons disabled, the build label not yet the snapshot's).

export function watchWindow() {
  // The scroll bar's column is left out: WebKitGTK's overlay scroll bar fades out for a second or two after
  // the page loads, which is no drawing of the page's.
  const watcher = spawn(WINDOW_WATCH, ['--interval-ms', process.env.BENCH_WATCH_INTERVAL_MS || '10',
    '--exclude-right', '24', ...(process.env.BENCH_FRAMES_DIR ? ['--save-dir', process.env.BENCH_FRAMES_DIR] : [])], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const frames = [];
  createInterface({ input: watcher.stdout }).on('line', (line) => {
    const [ns, window, width, height, hash] = line.split(' ');
    frames.push({ at: Number(BigInt(ns) / 1000n) / 1000, window, width: Number(width), height: Number(height), hash });
  });
  return {
    frames,
    // Resolves with the time the window first showed its final picture, once that picture has held for
    // quietMs; rejects after timeoutMs.
    async settled({ quietMs = 2500, timeoutMs = 60000 } = {}) {
      const start = monotonicMs();
      for (;;) {
        const last = frames.at(-1);
        if (last && last.width >= WINDOW.width / 2 && monotonicMs() - last.at >= quietMs) {
          let first = frames.length - 1;
          while (first > 0 && frames[first - 1].hash === last.hash && frames[first - 1].window === last.window) first--;
          return frames[first].at;
        }
        if (monotonicMs() - start > timeoutMs) throw new Error(`no settled window in ${timeoutMs} ms`);
        await sleep(50);
      }
    },
    close() {
      watcher.stdin.end();
    },
  };
}

// ---------------------------------------------------------------------------------------------------
// /proc

function readText(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

function statFields(pid) {
  const text = readText(`/proc/${pid}/stat`);
  if (!text) return null;
  const close = text.lastIndexOf(')');
  return { comm: text.slice(text.indexOf('(') + 1, close), rest: text.slice(close + 2).split(' ') };
}

// Every live process under root (root included): [{ pid, ppid, name }].
export function processTree(root) {
  const all = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const fields = statFields(entry);
    if (fields) all.push({ pid: Number(entry), ppid: Number(fields.rest[1]), name: fields.comm });
  }
  const tree = all.filter((p) => p.pid === root);
  for (let i = 0; i < tree.length; i++) tree.push(...all.filter((p) => p.ppid === tree[i].pid));
  return tree;
}

// The program and its web processes; the agent (and anything under it) separately.
export function splitTessway(tree) {
  const agentPids = new Set();
  for (const p of tree) {
    if (p.name === 'tessway-node' || agentPids.has(p.ppid)) agentPids.add(p.pid);
  }
  return { own: tree.filter((p) => !agentPids.has(p.pid)), agent: tree.filter((p) => agentPids.has(p.pid)) };
}

function rollupKiB(pid, key) {
  const text = readText(`/proc/${pid}/smaps_rollup`);
  const match = text && text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return match ? Number(match[1]) : 0;
}

export const pssKiB = (pid) => rollupKiB(pid, 'Pss');
// PSS shares a library's pages among every process on the machine that maps it, so another program
// using WebKit or Chromium at the same time lowers it; RSS does not move with them.
export const rssKiB = (pid) => rollupKiB(pid, 'Rss');

const TICK_MS = 1000 / Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim() || 100);

// CPU time of a process, all its threads, in ms (utime + stime).
export function cpuMs(pid) {
  const fields = statFields(pid);
  if (!fields) return null;
  return (Number(fields.rest[11]) + Number(fields.rest[12])) * TICK_MS;
}

// Context switches of each thread of a process: Map "pid/tid" -> { process, thread, switches }. A thread
// that switches out voluntarily went to sleep, so each of its voluntary switches is a wake-up to come.
export function threadSwitches(processes) {
  const result = new Map();
  for (const p of processes) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${p.pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      const status = readText(`/proc/${p.pid}/task/${tid}/status`);
      if (!status) continue;
      const value = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
      const thread = (status.match(/^Name:\s+(.*)$/m) || [null, '?'])[1];
      result.set(`${p.pid}/${tid}`, {
        process: p.name, thread,
        voluntary: value('voluntary_ctxt_switches'), involuntary: value('nonvoluntary_ctxt_switches'),
      });
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Figures

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export function table(header, rows) {
  const cells = [header, ...rows].map((row) => row.map(String));
  const widths = header.map((_, i) => Math.max(...cells.map((row) => row[i].length)));
  return cells.map((row, r) => {
    const line = row.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ');
    return r === 0 ? `${line}\n${widths.map((w) => '-'.repeat(w)).join('  ')}` : line;
  }).join('\n');
}
