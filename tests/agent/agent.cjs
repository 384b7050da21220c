'use strict';
// Stand-in for the bundled agent: speaks the JSON-lines protocol on stdin/stdout, keeps its state in
// memory, and can be told to misbehave so the program's failure handling can be exercised with real
// pipes. It is started with an empty environment, so it is steered only through its arguments and
// through "scenario.json" in the directory that "initialize" names. See README.md.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');

// ---------------------------------------------------------------------------------------------
// Arguments

function parseArgs(argv) {
  const opts = { scenario: null, log: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    for (const name of ['scenario', 'log']) {
      if (arg === `--${name}` && i + 1 < argv.length) {
        opts[name] = path.resolve(argv[++i]);
      } else if (arg.startsWith(`--${name}=`)) {
        opts[name] = path.resolve(arg.slice(name.length + 3));
      }
    }
  }
  return opts;
}

const options = parseArgs(process.argv.slice(2));

// ---------------------------------------------------------------------------------------------
// Output. Every write waits until node has handed the bytes to the pipe, so multi-megabyte lines
// arrive whole and nothing is lost when the process exits right afterwards.

function writeTo(stream, data) {
  return new Promise((resolve) => {
    if (stream.destroyed || stream.writableEnded) return resolve();
    stream.write(data, () => resolve());
  });
}

const writeOut = (data) => writeTo(process.stdout, data);

// The program may close our stdout or kill us at any moment; a broken pipe just ends the agent.
process.stdout.on('error', () => process.exit(0));
process.stderr.on('error', () => {});

function replyLine(idText, member, value) {
  return `{"id":${idText},"${member}":${JSON.stringify(value)}}\n`;
}

// ---------------------------------------------------------------------------------------------
// In-memory state, shaped as the window's page reads it.

const SCAN_LIMIT = 1000;
const ACTIVITY_LIMIT = 50;
const MAX_FILE_BYTES = 25 * 1024 * 1024;

let sourceCounter = 0;
let selectedCounter = 0;

function newDeviceId() {
  return `device-${crypto.randomBytes(6).toString('hex')}`;
}

function scanFolder(root) {
  try {
    const entries = fs.readdirSync(root, { withFileTypes: true });
    const files = [];
    let skipped = 0;
    let limited = false;
    for (const entry of entries) {
      if (entry.isFile()) {
        if (files.length >= SCAN_LIMIT) {
          limited = true;
          break;
        }
        files.push({ name: entry.name });
      } else if (!entry.isDirectory()) {
        skipped++;
      }
    }
    return { files, skipped, limited, unavailable: false };
  } catch {
    return { files: [], skipped: 0, limited: false, unavailable: true };
  }
}

function folderName(root) {
  return path.basename(root) || root;
}

function initialState() {
  const now = Date.now();
  return {
    connected: false,
    connection: null,
    paused: false,
    lastSync: null,
    maxFileBytes: MAX_FILE_BYTES,
    selectedFolders: [],
    sources: [],
    // Waiting requests for the first folder that gets shared ("src-1"), so a demo has something
    // to review as soon as a folder is shared.
    runtimeRequests: [
      {
        id: 'rtr-1',
        digest: 'sha256-3f1d0c6a9be24e7d',
        sourceId: 'src-1',
        scope: 'folder',
        path: '',
        runtimeName: 'Month-end close assistant',
        company: 'Northwind Bookkeeping',
        runtimeId: 'runtime-7d1e',
        publicKeyHash: 'SHA256:9b7f2c41e0d35a86',
        revision: 3,
        maxAgeMs: 300000,
        approved: false,
      },
      {
        id: 'rtr-2',
        digest: 'sha256-a04c77e1d93b5f20',
        sourceId: 'src-1',
        scope: 'file',
        path: 'invoices/2026-11.pdf',
        runtimeName: 'Invoice reader',
        company: 'Northwind Bookkeeping',
        runtimeId: 'runtime-02c9',
        publicKeyHash: 'SHA256:41aa03bd77c6e912',
        revision: '1',
        maxAgeMs: 60000,
        approved: false,
      },
    ],
    activity: [
      { ok: true, at: now - 2 * 3600 * 1000, path: 'reports/summary.pdf' },
      { ok: false, at: now - 3600 * 1000, path: 'reports/missing.xlsx' },
    ],
    ostrel: {
      configured: false,
      writesEnabled: false,
      companyVerified: false,
      paused: false,
      mode: 'live',
      code: 'not_configured',
      company: null,
      tenantId: null,
      lastSync: null,
    },
  };
}

const state = initialState();
const pilot = { device: null, jobs: new Map(), current: null };
// Set by "stop" before an update is installed; while set, no new file activity is recorded.
let stopped = false;

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function nonEmptyString(v) {
  return typeof v === 'string' && v.length > 0;
}

class AgentError extends Error {}
const fail = (message) => {
  throw new AgentError(message);
};

function recordActivity(ok, filePath) {
  state.activity.push({ ok, at: Date.now(), path: filePath });
  if (state.activity.length > ACTIVITY_LIMIT) state.activity.splice(0, state.activity.length - ACTIVITY_LIMIT);
}

function addSource(root) {
  const existing = state.sources.find((s) => s.root === root);
  if (existing) return existing;
  const source = {
    id: `src-${++sourceCounter}`,
    name: folderName(root),
    root,
    paused: false,
    observed: scanFolder(root),
  };
  state.sources.push(source);
  return source;
}

function pairingCode() {
  const n = crypto.randomInt(0, 1000000);
  return String(n).padStart(6, '0');
}

const BROWSER_ORIGINS = {
  chrome: {
    unpacked: 'chrome-extension://kfbdmhlpicgnojaeikmjfebahoapgdhn',
    store: 'chrome-extension://nhgjpobelkdcaiflmphjeokbdfagcnmd',
  },
  edge: {
    unpacked: 'chrome-extension://ojmafpkgbcdhnelibkfeighdpjanolcm',
  },
};

function startJob(job, extra) {
  if (!isObject(job)) fail('The browser request has no job');
  const id = nonEmptyString(job.id) ? job.id : crypto.randomUUID();
  pilot.jobs.set(id, { job, asked: 0, ...extra });
  pilot.current = id;
  return { id, code: pairingCode() };
}

const methods = {
  initialize(value) {
    if (!isObject(value)) fail('Tessway agent needs its start-up settings');
    if (!nonEmptyString(value.directory)) fail('Tessway agent needs a storage directory');
    const key = value.key;
    // Standard base64 of exactly 32 bytes: 43 characters and one "=".
    if (typeof key !== 'string' || !/^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$/.test(key)) {
      fail('The device key is not valid');
    }
    if (Buffer.from(key, 'base64').length !== 32) fail('The device key is not valid');
    return { ready: true, mode: typeof value.mode === 'string' ? value.mode : null };
  },

  status() {
    return structuredClone(state);
  },

  pair(value) {
    if (!isObject(value) || !nonEmptyString(value.url) || !nonEmptyString(value.code)) {
      fail('Enter the Calvion address and the connection code.');
    }
    let serverName = null;
    try {
      serverName = new URL(value.url).hostname || null;
    } catch {
      fail('Enter a valid Calvion address.');
    }
    state.connected = true;
    state.connection = {
      name: nonEmptyString(value.name) ? value.name : os.hostname(),
      url: value.url,
      scope: 'personal',
      serverName,
      deviceId: newDeviceId(),
    };
    state.lastSync = Date.now();
    return { paired: true };
  },

  source(value) {
    if (!isObject(value)) fail('Choose a folder action');
    const { action, id } = value;
    if (action === 'share') {
      if (!state.connected) fail('Connect this computer before sharing a folder.');
      if (nonEmptyString(value.path) && id === undefined) return { id: addSource(value.path).id };
      const index = state.selectedFolders.findIndex((f) => f.id === id);
      if (index < 0) fail('That folder is no longer selected.');
      const [folder] = state.selectedFolders.splice(index, 1);
      return { id: addSource(folder.root).id };
    }
    if (action === 'remove') {
      let index = state.selectedFolders.findIndex((f) => f.id === id);
      if (index >= 0) {
        state.selectedFolders.splice(index, 1);
        return { removed: id };
      }
      index = state.sources.findIndex((s) => s.id === id);
      if (index < 0) fail('That folder is no longer shared.');
      state.sources.splice(index, 1);
      return { removed: id };
    }
    if (action === 'pause') {
      const source = state.sources.find((s) => s.id === id);
      if (!source) fail('That folder is no longer shared.');
      source.paused = value.paused === true;
      return { id, paused: source.paused };
    }
    fail('Unknown folder action');
  },

  selectFolder(value) {
    if (!isObject(value) || !nonEmptyString(value.path)) fail('Choose a folder');
    const root = value.path;
    // While paired a chosen folder is shared at once; before pairing it waits on this computer.
    if (state.connected) return { id: addSource(root).id };
    const existing = state.selectedFolders.find((f) => f.root === root);
    if (existing) return { id: existing.id };
    const folder = { id: `sel-${++selectedCounter}`, name: folderName(root), root };
    state.selectedFolders.push(folder);
    return { id: folder.id };
  },

  pause(value) {
    if (typeof value !== 'boolean') fail('Sharing can only be paused or resumed');
    state.paused = value;
    return { paused: value };
  },

  refresh() {
    state.lastSync = Date.now();
    for (const source of state.sources) {
      source.observed = scanFolder(source.root);
      if (!stopped && !source.paused && !state.paused && source.observed.files.length > 0) {
        recordActivity(true, `${source.name}/${source.observed.files[0].name}`);
      }
    }
    return { lastSync: state.lastSync };
  },

  disconnect() {
    state.connected = false;
    state.connection = null;
    state.sources = [];
    state.lastSync = null;
    return { disconnected: true };
  },

  runtimeConsent(value) {
    if (!isObject(value) || typeof value.approved !== 'boolean') fail('Choose approve or remove');
    const index = state.runtimeRequests.findIndex(
      (r) => r.id === value.id && r.digest === value.digest);
    if (index < 0) fail('This runtime access request is no longer current.');
    if (value.approved) {
      state.runtimeRequests[index].approved = true;
    } else {
      state.runtimeRequests.splice(index, 1);
    }
    return { id: value.id, approved: value.approved };
  },

  ostrelConfigure(value) {
    if (!isObject(value) || !isObject(value.config)) fail('The accounting configuration needs a config object');
    const { config } = value;
    const live = isObject(value.options) && value.options.liveEnabled === true;
    const company = isObject(config.company) &&
      typeof config.company.name === 'string' && typeof config.company.guid === 'string'
      ? { name: config.company.name, guid: config.company.guid }
      : null;
    Object.assign(state.ostrel, {
      configured: true,
      writesEnabled: config.writesEnabled === true,
      companyVerified: live && company !== null,
      mode: config.mode === 'simulator' ? 'simulator' : 'live',
      code: live ? 'ready' : 'live_disabled',
      company,
      tenantId: company ? (nonEmptyString(config.tenantId) ? config.tenantId : 'tenant-local') : null,
      lastSync: live && company ? Date.now() : state.ostrel.lastSync,
    });
    return { configured: true };
  },

  ostrelPause(value) {
    if (typeof value !== 'boolean') fail('Future posting can only be paused or resumed');
    state.ostrel.paused = value;
    return { paused: value };
  },

  shutdown() {
    return null;
  },

  stop() {
    stopped = true;
    return null;
  },

  resume() {
    stopped = false;
    return null;
  },

  releasePolicy() {
    return null;
  },

  browserProfiles(value) {
    if (value !== 'chrome' && value !== 'edge') fail('Choose Chrome or Edge');
    return {
      profiles: [
        { key: 'Default', label: 'Person 1' },
        { key: 'Profile 1', label: 'Work' },
      ],
      defaultProfile: 'Default',
      origins: { ...BROWSER_ORIGINS[value] },
    };
  },

  browserDevice() {
    if (pilot.device === null) pilot.device = { id: newDeviceId(), name: os.hostname() };
    return { device: pilot.device };
  },

  browserProfileStart(value) {
    if (!isObject(value) || !isObject(value.request)) fail('The browser request is incomplete');
    return startJob(value.request.job, { profile: value.request.profile ?? null });
  },

  browserQueue(value) {
    return startJob(value, {});
  },

  browserRevoke() {
    const had = pilot.current !== null;
    if (had) pilot.jobs.delete(pilot.current);
    pilot.current = null;
    return { revoked: had };
  },

  browserReceipt(value) {
    if (!nonEmptyString(value)) fail('Start a browser request first.');
    const entry = pilot.jobs.get(value);
    if (!entry) fail('That browser request was revoked or has expired.');
    // The first look finds nothing yet, as if the reviewer has not finished.
    if (entry.asked++ === 0) return { pending: true };
    const job = entry.job;
    const teach = job.recipe === 'teach-supplier.v1';
    return {
      result: {
        title: teach ? 'Supplier steps recorded' : 'Sample supplier report',
        date: new Date().toISOString().slice(0, 10),
      },
      download: job.scope === 'read-and-download' ? 'sample-report.pdf' : null,
    };
  },
};

// Runs one method against the state; gives the reply member and its value.
function answerFor(request) {
  if (request === null) return ['error', 'Invalid request line'];
  const { method, value } = request;
  if (typeof method !== 'string' || !Object.prototype.hasOwnProperty.call(methods, method)) {
    return ['error', `Unknown agent method: ${typeof method === 'string' ? method : JSON.stringify(method)}`];
  }
  try {
    const result = methods[method](value === undefined ? null : value);
    return ['result', result === undefined ? null : result];
  } catch (err) {
    if (err instanceof AgentError) return ['error', err.message];
    return ['error', `Tessway agent could not handle ${method}`];
  }
}

// ---------------------------------------------------------------------------------------------
// Scenarios: misbehaviour chosen by a test, read afresh before every request.

let scenarioDirectory = null;
const ruleUses = new Map();

function readScenario(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
  try {
    const parsed = JSON.parse(text);
    return isObject(parsed) ? parsed : null;
  } catch {
    process.stderr.write(`stand-in agent: ignoring unreadable scenario ${file}\n`);
    return null;
  }
}

function loadScenarios() {
  const list = [];
  const files = [];
  if (options.scenario) files.push(options.scenario);
  if (scenarioDirectory) files.push(path.join(scenarioDirectory, 'scenario.json'));
  for (const file of files) {
    const scenario = readScenario(file);
    if (scenario) list.push({ file, scenario });
  }
  return list;
}

function logPaths(scenarios) {
  const paths = [];
  if (options.log) paths.push(options.log);
  for (const { file, scenario } of scenarios) {
    if (nonEmptyString(scenario.log)) paths.push(path.resolve(path.dirname(file), scenario.log));
  }
  return [...new Set(paths)];
}

// The process as the kernel started it (exact arguments and environment, not node's view of them), so a
// test can see how the program launched the agent.
function nulSeparated(file) {
  const parts = fs.readFileSync(file).toString('utf8').split('\0');
  if (parts.length > 0 && parts[parts.length - 1] === '') parts.pop();
  return parts;
}

function recordProcess(scenarios) {
  for (const { file, scenario } of scenarios) {
    if (!nonEmptyString(scenario.process)) continue;
    const target = path.resolve(path.dirname(file), scenario.process);
    try {
      const env = {};
      for (const entry of nulSeparated('/proc/self/environ')) {
        const eq = entry.indexOf('=');
        env[entry.slice(0, eq)] = entry.slice(eq + 1);
      }
      const record = { pid: process.pid, argv: nulSeparated('/proc/self/cmdline'), env };
      fs.writeFileSync(target, JSON.stringify(record));
    } catch (err) {
      process.stderr.write(`stand-in agent: cannot record the process in ${target}: ${err.message}\n`);
    }
  }
}

function pickRule(scenarios, request, lineNumber) {
  for (const { file, scenario } of scenarios) {
    if (!Array.isArray(scenario.rules)) continue;
    for (let i = 0; i < scenario.rules.length; i++) {
      const rule = scenario.rules[i];
      if (!isObject(rule)) continue;
      if (rule.method !== undefined && (request === null || rule.method !== request.method)) continue;
      if (rule.request !== undefined && rule.request !== lineNumber) continue;
      const key = `${file}#${i}#${JSON.stringify(rule)}`;
      const used = ruleUses.get(key) || 0;
      if (typeof rule.times === 'number' && used >= rule.times) continue;
      ruleUses.set(key, used + 1);
      return rule;
    }
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// Request handling

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function exitAfter(code) {
  // stdout has been drained by the awaited writes; give stderr the same chance.
  process.stderr.write('', () => process.exit(code));
}

// Closes one of the agent's own pipe ends while the agent lives on. The stream is destroyed first so
// that node stops using the descriptor; node never closes descriptors 0 to 2 itself.
function closeStandardStream(stream, fd) {
  stream.destroy();
  try {
    fs.closeSync(fd);
  } catch {
    // already closed
  }
}

// With both pipes possibly gone, nothing else keeps the event loop alive; the program kills the agent.
function keepAlive() {
  setInterval(() => {}, 60 * 1000);
}

function withId(text, idText) {
  return String(text).split('{{id}}').join(idText);
}

function oversizeLine(idText, bytes, newline) {
  const prefix = `{"id":${idText},"result":"`;
  const suffix = '"}\n';
  if (newline) {
    const pad = bytes - prefix.length - suffix.length;
    if (pad >= 0) return prefix + 'x'.repeat(pad) + suffix;
    return 'x'.repeat(Math.max(bytes - 1, 0)) + '\n';
  }
  if (bytes <= prefix.length) return prefix.slice(0, Math.max(bytes, 0));
  return prefix + 'x'.repeat(bytes - prefix.length);
}

let lineCount = 0;
let finished = false;

async function handleLine(raw) {
  const lineNumber = ++lineCount;
  const text = raw.toString('utf8');
  let request = null;
  try {
    const parsed = JSON.parse(text);
    if (isObject(parsed)) request = parsed;
  } catch {
    request = null;
  }
  // Echo the id exactly as sent, also past 2^53 where JSON numbers lose digits.
  const idMatch = /^\s*\{\s*"id"\s*:\s*(\d+)\s*[,}]/.exec(text);
  let idText;
  if (idMatch) idText = idMatch[1];
  else if (request !== null && request.id !== undefined) idText = JSON.stringify(request.id);
  else idText = 'null';

  if (request !== null && request.method === 'initialize' && isObject(request.value) &&
      nonEmptyString(request.value.directory)) {
    scenarioDirectory = request.value.directory;
  }

  const scenarios = loadScenarios();
  for (const logPath of logPaths(scenarios)) {
    try {
      fs.appendFileSync(logPath, Buffer.concat([raw, Buffer.from('\n')]));
    } catch (err) {
      process.stderr.write(`stand-in agent: cannot write log ${logPath}: ${err.message}\n`);
    }
  }

  recordProcess(scenarios);

  const rule = pickRule(scenarios, request, lineNumber) || { action: 'answer' };
  if (typeof rule.delayMs === 'number' && rule.delayMs > 0) await sleep(rule.delayMs);

  const normal = () => {
    const [member, value] = answerFor(request);
    return replyLine(idText, member, value);
  };

  switch (rule.action === undefined ? 'answer' : rule.action) {
    case 'answer':
      await writeOut(normal());
      break;
    case 'silent':
      return;
    case 'closeStdout':
      closeStandardStream(process.stdout, 1);
      keepAlive();
      return;
    case 'closeStdin':
      await writeOut(normal());
      closeStandardStream(process.stdin, 0);
      keepAlive();
      return;
    case 'closeMidLine':
      await writeOut('{"id":');
      process.stdout.destroy();
      finished = true;
      exitAfter(0);
      return;
    case 'garbage':
      await writeOut('this is not json\n');
      return;
    case 'oversize':
      await writeOut(oversizeLine(idText, Number(rule.bytes) || 0, rule.newline !== false));
      return;
    case 'raw':
      await writeOut(withId(rule.text ?? '', idText));
      return;
    case 'extraLine':
      await writeOut(normal() + withId(rule.text ?? '', idText));
      break;
    case 'wrongId': {
      const next = /^\d+$/.test(idText) ? (BigInt(idText) + 1n).toString() : '1';
      const [member, value] = answerFor(request);
      await writeOut(replyLine(next, member, value));
      break;
    }
    case 'error':
      await writeOut(replyLine(idText, 'error',
        typeof rule.message === 'string' ? rule.message : 'Stand-in agent error'));
      return;
    case 'exit':
      finished = true;
      exitAfter(Number.isInteger(rule.code) ? rule.code : 1);
      return;
    case 'stderrFlood': {
      const bytes = Math.max(Number(rule.bytes) || 0, 0);
      const chunk = 'stand-in agent noise\n';
      await writeTo(process.stderr, chunk.repeat(Math.ceil(bytes / chunk.length)).slice(0, bytes));
      await writeOut(normal());
      break;
    }
    default:
      await writeOut(replyLine(idText, 'error', `Unknown scenario action: ${rule.action}`));
      return;
  }

  // Only an answered "shutdown" ends the agent; a scripted reply to it does not.
  if (request !== null && request.method === 'shutdown') {
    finished = true;
    exitAfter(0);
  }
}

// ---------------------------------------------------------------------------------------------
// Input: raw bytes split at line feeds, handled strictly one after another.

const queue = [];
let pending = [];
let inputEnded = false;
let working = false;

async function work() {
  if (working) return;
  working = true;
  while (queue.length > 0 && !finished) {
    await handleLine(queue.shift());
  }
  working = false;
  if (inputEnded && !finished) {
    finished = true;
    exitAfter(0);
  }
}

process.stdin.on('data', (chunk) => {
  if (finished) return;
  let start = 0;
  for (;;) {
    const nl = chunk.indexOf(0x0a, start);
    if (nl < 0) break;
    pending.push(chunk.subarray(start, nl));
    queue.push(Buffer.concat(pending));
    pending = [];
    start = nl + 1;
  }
  if (start < chunk.length) pending.push(Buffer.from(chunk.subarray(start)));
  work();
});

process.stdin.on('end', () => {
  inputEnded = true;
  work();
});

process.stdin.on('error', () => {
  inputEnded = true;
  work();
});
