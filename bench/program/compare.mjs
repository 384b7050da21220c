// Whole-program benchmarks: the program against Debian's Chromium in --app mode showing the same page with
// the same stand-in data, each launch in a fresh desktop (Xvfb, private bus, keyring), the two interleaved.
//
//   node bench/program/compare.mjs start    time from launch to the first status drawn (BENCH_RUNS, 7)
//   node bench/program/compare.mjs memory   PSS with the page loaded, and idle after it (BENCH_RUNS, 3;
//                                           BENCH_MEMORY_IDLE_SECONDS, 20)
//   node bench/program/compare.mjs idle     CPU and wake-ups while the page polls (BENCH_RUNS, 1;
//                                           BENCH_IDLE_SECONDS, 60, after BENCH_IDLE_WARMUP_SECONDS, 10)
//
// Needs the release tree scripts/bench builds (build/bench, or TESSWAY_BENCH_BUILD).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { CHROMIUM, PROGRAM, REPO_DIR, WINDOW_WATCH, median, table } from './lib.mjs';

const benchmark = process.argv[2];
const DEFAULT_RUNS = { start: 7, memory: 3, idle: 1 };
if (!(benchmark in DEFAULT_RUNS)) {
  console.error('usage: compare.mjs <start|memory|idle>');
  process.exit(2);
}
for (const file of [PROGRAM, WINDOW_WATCH, CHROMIUM]) {
  if (!existsSync(file)) {
    console.error(`compare.mjs: ${file} is missing (scripts/bench builds the program and the watcher)`);
    process.exit(1);
  }
}
const runs = Number(process.env.BENCH_RUNS || DEFAULT_RUNS[benchmark]);

function session(kind) {
  return new Promise((resolve) => {
    const child = spawn(path.join(REPO_DIR, 'tests/session/desktop-session'),
      ['--keyring', process.execPath, path.join(REPO_DIR, 'bench/program/session.mjs'), kind, benchmark],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (data) => { out += data; });
    child.on('exit', () => {
      const line = out.split('\n').find((l) => l.startsWith('RESULT '));
      resolve(line ? JSON.parse(line.slice(7)) : { kind, error: `no result: ${out.slice(-500)}` });
    });
  });
}

const results = { tessway: [], chromium: [] };
for (let i = 0; i < runs; i++) {
  // Interleaved, and the order swapped every run, so that neither always goes first.
  const order = i % 2 === 0 ? ['tessway', 'chromium'] : ['chromium', 'tessway'];
  for (const kind of order) {
    const result = await session(kind);
    if (result.error) {
      console.error(`${kind} run ${i + 1} failed: ${result.error}`);
      process.exit(1);
    }
    results[kind].push(result);
  }
}

const fixed = (x, digits = 0) => x.toFixed(digits);
const spread = (values, digits = 0) => `${fixed(Math.min(...values), digits)}–${fixed(Math.max(...values), digits)}`;
const mib = (kib) => kib / 1024;

if (benchmark === 'start') {
  const t = results.tessway.map((r) => r.startMs);
  const c = results.chromium.map((r) => r.startMs);
  console.log(`Launch to the first status drawn (ms; ${runs} interleaved runs each)`);
  console.log(table(['', 'median', 'min–max', 'runs'], [
    ['Calvion Tessway', fixed(median(t)), spread(t), t.map((x) => fixed(x)).join(' ')],
    ['Chromium --app', fixed(median(c)), spread(c), c.map((x) => fixed(x)).join(' ')],
  ]));
  console.log(`ratio (medians): ${(median(t) / median(c)).toFixed(2)}x   target <= 1.00x`);
}

if (benchmark === 'memory') {
  const rows = [];
  const ratios = [];
  for (const phase of ['loaded', 'idle']) {
    const t = results.tessway.map((r) => mib(r[phase].pssKiB));
    const c = results.chromium.map((r) => mib(r[phase].pssKiB));
    const a = results.tessway.map((r) => mib(r[phase].agentPssKiB));
    const rss = (kind) => fixed(median(results[kind].map((r) => mib(r[phase].rssKiB))), 1);
    rows.push([`Calvion Tessway, ${phase}`, fixed(median(t), 1), spread(t, 1), rss('tessway')]);
    rows.push([`Chromium --app, ${phase}`, fixed(median(c), 1), spread(c, 1), rss('chromium')]);
    rows.push([`  (agent, not counted), ${phase}`, fixed(median(a), 1), spread(a, 1), '']);
    ratios.push(`${phase} ${(median(t) / median(c)).toFixed(2)}x`);
  }
  console.log(`PSS of the process tree (MiB; ${runs} interleaved runs each; idle = ` +
    `${process.env.BENCH_MEMORY_IDLE_SECONDS || 20} s after the first status)`);
  console.log(table(['', 'PSS median', 'min–max', 'RSS sum, median'], rows));
  console.log(`ratio (medians): ${ratios.join(', ')}   target <= 0.50x`);
  for (const kind of ['tessway', 'chromium']) {
    const last = results[kind].at(-1).idle.processes;
    console.log(`${kind} processes (last run, idle): ` +
      last.map((p) => `${p.name} ${fixed(mib(p.pssKiB), 1)}`).join(', '));
  }
}

if (benchmark === 'idle') {
  const rows = [];
  for (const kind of ['tessway', 'chromium']) {
    const cpu = results[kind].map((r) => r.cpuPercent);
    const wakeups = results[kind].map((r) => r.threads.reduce((n, t) => n + t.voluntary, 0) / r.seconds);
    rows.push([kind === 'tessway' ? 'Calvion Tessway' : 'Chromium --app', fixed(median(cpu), 3),
      fixed(median(wakeups), 1)]);
  }
  const seconds = results.tessway[0].seconds;
  console.log(`Idle with the page polling "status" every 4 s (${fixed(seconds)} s, ${runs} run(s) each)`);
  console.log(table(['', 'CPU % of one core', 'wake-ups/s'], rows));
  console.log(`CPU ratio: ${(median(results.tessway.map((r) => r.cpuPercent)) /
    median(results.chromium.map((r) => r.cpuPercent))).toFixed(2)}x   target <= 0.50x`);
  // Where our wake-ups come from, by process and thread name (last run).
  const last = results.tessway.at(-1);
  const byThread = new Map();
  for (const t of last.threads) {
    const key = `${t.process} / ${t.thread}`;
    const entry = byThread.get(key) || { threads: 0, voluntary: 0, involuntary: 0 };
    entry.threads += 1;
    entry.voluntary += t.voluntary;
    entry.involuntary += t.involuntary;
    byThread.set(key, entry);
  }
  const threadRows = [...byThread].sort((a, b) => b[1].voluntary - a[1].voluntary)
    .map(([key, e]) => [key, e.threads, e.voluntary, fixed(e.voluntary / last.seconds, 2), e.involuntary]);
  console.log(`\nCalvion Tessway wake-ups by thread (voluntary context switches over ${fixed(last.seconds)} s; ` +
    `the page polls ${Math.floor(last.seconds / 4)} times)`);
  console.log(table(['process / thread', 'threads', 'wake-ups', 'per s', 'preempted'], threadRows));
}
