// One measured launch inside a desktop of its own (tests/session/desktop-session --keyring):
//
//   node bench/program/session.mjs <tessway|chromium> <start|memory|idle>
//
// Both programs are first started once and stopped, so the measured launch finds its user data made (the
// program's storage folder and keychain key; Chromium's profile), as a user's second launch does. The
// measured launch then shows the page until it has drawn its first status; what follows depends on the
// benchmark. The last line written is "RESULT <json>".
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  cpuMs, monotonicMs, processTree, pssKiB, rssKiB, sleep, splitTessway, standInSnapshot, startChromium, startPageServer,
  startTessway, stop, threadSwitches, watchWindow,
} from './lib.mjs';

const [kind, benchmark] = process.argv.slice(2);
if (!['tessway', 'chromium'].includes(kind) || !['start', 'memory', 'idle'].includes(benchmark)) {
  console.error('usage: session.mjs <tessway|chromium> <start|memory|idle>');
  process.exit(2);
}

let server = null;
const profileDir = mkdtempSync(path.join(os.tmpdir(), 'bench-chromium-'));
if (kind === 'chromium') server = await startPageServer(standInSnapshot());
const launch = () => (kind === 'tessway' ? startTessway() : startChromium(server.url, profileDir));

// The processes counted as the program's, and (for ours) the agent's.
function counted(root) {
  const tree = processTree(root);
  return kind === 'tessway' ? splitTessway(tree) : { own: tree, agent: [] };
}

// Launches, and resolves once the first status is drawn: { program, startMs }.
async function launchUntilDrawn() {
  const watch = watchWindow();
  await sleep(100); // the watcher is polling before anything starts
  const startedAt = monotonicMs();
  const program = launch();
  try {
    const drawnAt = await watch.settled();
    // BENCH_FRAMES=1 shows each change of the window, from the launch on (BENCH_FRAMES_DIR=dir saves them).
    if (process.env.BENCH_FRAMES) {
      for (const f of watch.frames) console.error(`${kind} frame +${(f.at - startedAt).toFixed(1)} ms ${f.hash}`);
    }
    return { program, startMs: drawnAt - startedAt };
  } finally {
    watch.close();
  }
}

const result = { kind, benchmark };
try {
  const first = await launchUntilDrawn();
  await stop(first.program.child);
  await sleep(500);

  const { program, startMs } = await launchUntilDrawn();
  result.startMs = startMs;
  const pid = program.child.pid;

  if (benchmark === 'memory') {
    const sample = () => {
      const { own, agent } = counted(pid);
      const sum = (list, of = pssKiB) => list.reduce((total, p) => total + of(p.pid), 0);
      return {
        pssKiB: sum(own),
        rssKiB: sum(own, rssKiB),
        agentPssKiB: sum(agent),
        processes: own.map((p) => ({ name: p.name, pssKiB: pssKiB(p.pid) })),
      };
    };
    result.loaded = sample();
    await sleep(Number(process.env.BENCH_MEMORY_IDLE_SECONDS || 20) * 1000);
    result.idle = sample();
  }

  if (benchmark === 'idle') {
    // What follows a page load (the collector's first rounds, the scroll bar fading out) is over by then.
    await sleep(Number(process.env.BENCH_IDLE_WARMUP_SECONDS || 10) * 1000);
    const seconds = Number(process.env.BENCH_IDLE_SECONDS || 60);
    const { own } = counted(pid);
    const cpu = () => own.reduce((total, p) => total + (cpuMs(p.pid) ?? 0), 0);
    const cpuBefore = cpu();
    const switchesBefore = threadSwitches(own);
    const startedAt = monotonicMs();
    await sleep(seconds * 1000);
    const elapsedMs = monotonicMs() - startedAt;
    const cpuAfter = cpu();
    const switchesAfter = threadSwitches(own);
    result.seconds = elapsedMs / 1000;
    result.cpuPercent = ((cpuAfter - cpuBefore) / elapsedMs) * 100;
    result.threads = [];
    for (const [key, after] of switchesAfter) {
      const before = switchesBefore.get(key) || { voluntary: 0, involuntary: 0 };
      const voluntary = after.voluntary - before.voluntary;
      const involuntary = after.involuntary - before.involuntary;
      if (voluntary + involuntary > 0) {
        result.threads.push({ key, process: after.process, thread: after.thread, voluntary, involuntary });
      }
    }
  }
  await stop(program.child);
} catch (error) {
  result.error = String(error && error.message ? error.message : error);
} finally {
  if (server) server.close();
}
console.log(`RESULT ${JSON.stringify(result)}`);
process.exit(0);
