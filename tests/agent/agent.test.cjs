'use strict';
// Tests of the stand-in agent, run as a real child process over pipes: `node --test agent.test.cjs`.

const { test, describe, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const AGENT = path.join(__dirname, 'agent.cjs');
const WAIT_MS = 10000;
const TEST_TIMEOUT = 60000;
const LIMIT = 4194304;
// 32 zero bytes and 32 bytes of 0xff, in standard base64.
const KEY_ZERO = Buffer.alloc(32).toString('base64');
const KEY_FF = Buffer.alloc(32, 0xff).toString('base64');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const tempDirs = [];
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stand-in-agent-'));
  tempDirs.push(dir);
  return dir;
}
after(() => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

class AgentProcess {
  constructor(args = []) {
    // The program starts the agent with an almost empty environment; start it with none at all.
    this.child = spawn(process.execPath, [AGENT, ...args], { env: {}, stdio: ['pipe', 'pipe', 'pipe'] });
    this.out = Buffer.alloc(0);
    this.errBytes = 0;
    this.closed = false;
    this.exit = null;
    this.listeners = new Set();
    this.nextId = 1;
    this.child.stdout.on('data', (d) => {
      this.out = Buffer.concat([this.out, d]);
      this.notify();
    });
    this.child.stderr.on('data', (d) => {
      this.errBytes += d.length;
      this.notify();
    });
    this.outEnded = false;
    this.inBroken = false;
    this.child.stdout.on('end', () => {
      this.outEnded = true;
      this.notify();
    });
    this.child.stdin.on('error', () => {
      this.inBroken = true;
      this.notify();
    });
    this.child.on('exit', (code, signal) => {
      this.exit = { code, signal };
      this.notify();
    });
    this.child.on('close', () => {
      this.closed = true;
      this.notify();
    });
  }

  notify() {
    for (const listener of [...this.listeners]) listener();
  }

  waitFor(predicate, what, timeoutMs = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let value;
        try {
          value = predicate();
        } catch (err) {
          done();
          reject(err);
          return;
        }
        if (value) {
          done();
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for ${what}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.listeners.delete(check);
      };
      this.listeners.add(check);
      check();
    });
  }

  writeLine(text) {
    this.child.stdin.write(`${text}\n`);
  }

  send(method, value = null) {
    const id = this.nextId++;
    this.writeLine(JSON.stringify({ id, method, value }));
    return id;
  }

  // Next complete line from stdout, line feed included, as text.
  async line(timeoutMs = WAIT_MS) {
    await this.waitFor(() => this.out.includes(0x0a) || this.closed, 'a reply line', timeoutMs);
    const nl = this.out.indexOf(0x0a);
    if (nl < 0) throw new Error(`stdout ended without a line; got ${JSON.stringify(this.out.toString())}`);
    const line = this.out.subarray(0, nl + 1);
    this.out = this.out.subarray(nl + 1);
    return line.toString('utf8');
  }

  async reply(timeoutMs = WAIT_MS) {
    return JSON.parse(await this.line(timeoutMs));
  }

  async call(method, value = null) {
    const id = this.send(method, value);
    const reply = await this.reply();
    assert.equal(reply.id, id, `reply id for ${method}`);
    return reply;
  }

  async result(method, value = null) {
    const reply = await this.call(method, value);
    assert.ok(!('error' in reply), `${method} failed: ${reply.error}`);
    return reply.result;
  }

  async initialize(directory, key = KEY_ZERO) {
    return this.call('initialize', { directory, key, mode: 'personal', version: '0.2.0' });
  }

  exited(timeoutMs = WAIT_MS) {
    return this.waitFor(() => this.exit, 'the agent to exit', timeoutMs);
  }

  kill() {
    if (this.exit === null) this.child.kill('SIGKILL');
  }
}

async function withAgent(args, body) {
  const agent = new AgentProcess(args);
  try {
    return await body(agent);
  } finally {
    agent.kill();
  }
}

describe('normal contract', () => {
  test('initialize, status, pair, pause, selectFolder, shutdown', { timeout: TEST_TIMEOUT }, async () => {
    const dir = tempDir();
    const shared = tempDir();
    fs.writeFileSync(path.join(shared, 'a.txt'), 'a');
    fs.writeFileSync(path.join(shared, 'b.txt'), 'b');
    await withAgent([], async (agent) => {
      const init = await agent.initialize(dir);
      assert.equal(init.id, 1);
      assert.ok('result' in init && !('error' in init));

      const first = await agent.result('status');
      assert.equal(first.connected, false);
      assert.equal(first.connection, null);
      assert.equal(first.paused, false);
      assert.equal(first.lastSync, null);
      assert.equal(typeof first.maxFileBytes, 'number');
      assert.deepEqual(first.sources, []);
      assert.deepEqual(first.selectedFolders, []);
      assert.ok(first.runtimeRequests.length >= 2);
      for (const r of first.runtimeRequests) {
        for (const k of ['id', 'digest', 'sourceId', 'scope', 'runtimeName', 'company', 'runtimeId', 'publicKeyHash']) {
          assert.ok(k in r, `runtime request has ${k}`);
        }
        assert.equal(typeof r.maxAgeMs, 'number');
        assert.equal(r.approved, false);
      }
      assert.ok(first.activity.length >= 2);
      for (const a of first.activity) {
        assert.equal(typeof a.ok, 'boolean');
        assert.equal(typeof a.at, 'number');
      }
      assert.equal(first.ostrel.configured, false);

      await agent.result('pair', { url: 'https://calvion.test', code: '123456', name: 'Desk' });
      const paired = await agent.result('status');
      assert.equal(paired.connected, true);
      assert.equal(paired.connection.name, 'Desk');
      assert.equal(paired.connection.url, 'https://calvion.test');
      assert.equal(typeof paired.lastSync, 'number');
      assert.ok('deviceId' in paired.connection);

      await agent.result('pause', true);
      assert.equal((await agent.result('status')).paused, true);
      await agent.result('pause', false);
      assert.equal((await agent.result('status')).paused, false);

      await agent.result('selectFolder', { path: shared });
      const withFolder = await agent.result('status');
      assert.equal(withFolder.sources.length, 1);
      assert.equal(withFolder.sources[0].root, shared);
      assert.equal(withFolder.sources[0].name, path.basename(shared));
      assert.equal(withFolder.sources[0].observed.files.length, 2);
      // The seeded runtime requests point at the first shared folder.
      assert.equal(withFolder.runtimeRequests[0].sourceId, withFolder.sources[0].id);

      const bye = await agent.call('shutdown');
      assert.equal(bye.result, null);
      assert.deepEqual(await agent.exited(), { code: 0, signal: null });
    });
  });

  test('state changes stay consistent between calls', { timeout: TEST_TIMEOUT }, async () => {
    const dir = tempDir();
    await withAgent([], async (agent) => {
      await agent.initialize(dir);
      // Chosen before pairing: waits on this computer, then is shared.
      await agent.result('selectFolder', { path: dir });
      let s = await agent.result('status');
      assert.equal(s.selectedFolders.length, 1);
      assert.equal(s.selectedFolders[0].root, dir);
      const selectedId = s.selectedFolders[0].id;
      assert.match((await agent.call('source', { id: selectedId, action: 'share' })).error, /\S/);

      await agent.result('pair', { url: 'https://calvion.test', code: '1', name: 'Desk' });
      s = await agent.result('status');
      await agent.result('source', { id: selectedId, action: 'share', deviceId: s.connection.deviceId });
      s = await agent.result('status');
      assert.deepEqual(s.selectedFolders, []);
      assert.equal(s.sources.length, 1);
      const sourceId = s.sources[0].id;

      await agent.result('source', { id: sourceId, action: 'pause', paused: true });
      assert.equal((await agent.result('status')).sources[0].paused, true);
      await agent.result('source', { id: sourceId, action: 'pause', paused: false });
      assert.equal((await agent.result('status')).sources[0].paused, false);

      // Runtime consent: approve one, remove the other, a stale digest is refused.
      const [first, second] = s.runtimeRequests;
      const stale = await agent.call('runtimeConsent', { id: first.id, digest: 'other', approved: true });
      assert.equal(typeof stale.error, 'string');
      await agent.result('runtimeConsent', { id: first.id, digest: first.digest, approved: true });
      await agent.result('runtimeConsent', { id: second.id, digest: second.digest, approved: false });
      s = await agent.result('status');
      assert.equal(s.runtimeRequests.length, 1);
      assert.equal(s.runtimeRequests[0].id, first.id);
      assert.equal(s.runtimeRequests[0].approved, true);

      // Accounting connector.
      await agent.result('ostrelConfigure', {
        config: { company: { name: 'Acme', guid: 'g-1' }, writesEnabled: true, mode: 'simulator' },
        options: { liveEnabled: true },
      });
      s = await agent.result('status');
      assert.equal(s.ostrel.configured, true);
      assert.equal(s.ostrel.companyVerified, true);
      assert.equal(s.ostrel.writesEnabled, true);
      assert.equal(s.ostrel.mode, 'simulator');
      assert.deepEqual(s.ostrel.company, { name: 'Acme', guid: 'g-1' });
      assert.equal(typeof s.ostrel.tenantId, 'string');
      await agent.result('ostrelConfigure', { config: { company: { name: 'Acme', guid: 'g-1' } } });
      s = await agent.result('status');
      assert.equal(s.ostrel.companyVerified, false);
      assert.equal(s.ostrel.code, 'live_disabled');
      await agent.result('ostrelPause', true);
      assert.equal((await agent.result('status')).ostrel.paused, true);

      const before = (await agent.result('status')).lastSync;
      await sleep(5);
      await agent.result('refresh');
      assert.ok((await agent.result('status')).lastSync > before);

      await agent.result('source', { id: sourceId, action: 'remove' });
      assert.deepEqual((await agent.result('status')).sources, []);

      // While paired a chosen folder is shared at once; disconnecting unshares it.
      await agent.result('selectFolder', { path: dir });
      assert.equal((await agent.result('status')).sources.length, 1);
      await agent.result('disconnect');
      s = await agent.result('status');
      assert.equal(s.connected, false);
      assert.equal(s.connection, null);
      assert.deepEqual(s.sources, []);

      assert.equal(await agent.result('releasePolicy'), null);
      await agent.result('stop');
      await agent.result('resume');
    });
  });

  test('browser pilot replies have the shapes the page reads', { timeout: TEST_TIMEOUT }, async () => {
    await withAgent([], async (agent) => {
      await agent.initialize(tempDir());
      const chrome = await agent.result('browserProfiles', 'chrome');
      assert.ok(chrome.profiles.length > 0);
      for (const p of chrome.profiles) {
        assert.equal(typeof p.key, 'string');
        assert.equal(typeof p.label, 'string');
      }
      assert.ok(chrome.profiles.some((p) => p.key === chrome.defaultProfile));
      assert.equal(typeof chrome.origins.unpacked, 'string');
      assert.equal(typeof chrome.origins.store, 'string');
      const edge = await agent.result('browserProfiles', 'edge');
      assert.equal(typeof edge.origins.unpacked, 'string');
      assert.equal(typeof (await agent.call('browserProfiles', 'firefox')).error, 'string');

      const { device } = await agent.result('browserDevice');
      assert.ok(device);
      const job = {
        id: '0b8d3d2e-6c2a-4f51-9d8e-2a7f1c3b4d5e', device, workspace: 'synthetic-supplier', browser: 'chrome',
        origin: chrome.origins.unpacked, recipe: 'sample-report.v1', expires: Date.now() + 300000,
        scope: 'read-and-download',
      };
      const started = await agent.result('browserProfileStart', {
        executable: '/opt/tessway/bin/tessway',
        request: { browser: 'chrome', mode: 'specific', profile: 'Default', remember: true, distribution: 'unpacked', job },
      });
      assert.equal(started.id, job.id);
      assert.match(started.code, /^\d{6}$/);

      const waiting = await agent.result('browserReceipt', job.id);
      assert.ok(!('result' in waiting) && !('error' in waiting));
      const receipt = await agent.result('browserReceipt', job.id);
      assert.equal(typeof receipt.result.title, 'string');
      assert.equal(typeof receipt.result.date, 'string');
      assert.equal(receipt.download, 'sample-report.pdf');

      const queued = await agent.result('browserQueue', { ...job, id: 'a1c2e3f4-0000-4000-8000-000000000001' });
      assert.equal(queued.id, 'a1c2e3f4-0000-4000-8000-000000000001');
      assert.match(queued.code, /^\d{6}$/);
      assert.deepEqual(await agent.result('browserRevoke'), { revoked: true });
      assert.equal(typeof (await agent.call('browserReceipt', queued.id)).error, 'string');
      assert.equal(typeof (await agent.call('browserReceipt', null)).error, 'string');
    });
  });

  test('initialize checks the device key', { timeout: TEST_TIMEOUT }, async () => {
    const dir = tempDir();
    const cases = [
      { name: '32 zero bytes', key: KEY_ZERO, ok: true },
      { name: '32 bytes of 0xff', key: KEY_FF, ok: true },
      { name: '31 bytes', key: Buffer.alloc(31, 1).toString('base64'), ok: false },
      { name: '33 bytes', key: Buffer.alloc(33, 1).toString('base64'), ok: false },
      { name: 'without padding', key: KEY_ZERO.slice(0, 43), ok: false },
      { name: 'url-safe alphabet', key: KEY_FF.replace(/\//g, '_'), ok: false },
      { name: 'not base64', key: '!'.repeat(43) + '=', ok: false },
      { name: 'empty', key: '', ok: false },
      { name: 'a number', key: 32, ok: false },
      { name: 'missing', key: undefined, ok: false },
    ];
    for (const c of cases) {
      await withAgent([], async (agent) => {
        const value = { directory: dir, mode: 'personal', version: '0.2.0' };
        if (c.key !== undefined) value.key = c.key;
        const reply = await agent.call('initialize', value);
        if (c.ok) assert.ok('result' in reply && !('error' in reply), c.name);
        else assert.ok(typeof reply.error === 'string' && reply.error.length > 0 && !('result' in reply), c.name);
      });
    }
  });

  test('ids are echoed exactly and unknown methods get an error', { timeout: TEST_TIMEOUT }, async () => {
    await withAgent([], async (agent) => {
      const ids = ['1', '7', '9007199254740993', '18446744073709551615'];
      for (const id of ids) {
        agent.writeLine(`{"id":${id},"method":"status","value":null}`);
        assert.match(await agent.line(), new RegExp(`^\\{"id":${id},"result":\\{`));
      }
      agent.writeLine('{"id":42,"method":"noSuchMethod","value":null}');
      const unknown = JSON.parse(await agent.line());
      assert.equal(unknown.id, 42);
      assert.ok(typeof unknown.error === 'string' && unknown.error.length > 0);
      assert.ok(!('result' in unknown));
      agent.writeLine('not json at all');
      const bad = JSON.parse(await agent.line());
      assert.equal(bad.id, null);
      assert.equal(typeof bad.error, 'string');
      // Replies are compact single lines.
      agent.writeLine('{"id":43,"method":"pause","value":true}');
      assert.equal(await agent.line(), '{"id":43,"result":{"paused":true}}\n');
    });
  });

  test('a request line of 4 MiB is read whole and answered', { timeout: TEST_TIMEOUT }, async () => {
    const log = path.join(tempDir(), 'big.log');
    await withAgent(['--log', log], async (agent) => {
      const head = '{"id":1,"method":"status","value":"';
      const tail = '"}';
      const line = head + 'v'.repeat(LIMIT - 1 - head.length - tail.length) + tail;
      assert.equal(Buffer.byteLength(line) + 1, LIMIT);
      agent.writeLine(line);
      assert.equal((await agent.reply()).id, 1);
      assert.equal(fs.statSync(log).size, LIMIT);
      agent.nextId = 2;
      assert.ok('result' in (await agent.call('status')));
    });
  });

  test('ends with code 0 when stdin closes, after answering what it has read', { timeout: TEST_TIMEOUT }, async () => {
    const dir = tempDir();
    const scenario = path.join(dir, 'delay.json');
    fs.writeFileSync(scenario, JSON.stringify({ rules: [{ method: 'status', delayMs: 200, action: 'answer' }] }));
    await withAgent(['--scenario', scenario], async (agent) => {
      const id = agent.send('status');
      agent.child.stdin.end();
      assert.equal((await agent.reply()).id, id);
      assert.deepEqual(await agent.exited(), { code: 0, signal: null });
    });
  });
});

// Each misbehaviour is applied to the "status" request that follows "initialize" (request 2).
const MISBEHAVIOURS = [
  {
    name: 'answer after a delay',
    rule: { action: 'answer', delayMs: 300 },
    async check(agent, id, sentAt) {
      const reply = await agent.reply();
      assert.equal(reply.id, id);
      assert.equal(reply.result.connected, false);
      assert.ok(Date.now() - sentAt >= 280);
    },
  },
  {
    name: 'silent',
    rule: { action: 'silent', times: 1 },
    async check(agent) {
      await sleep(300);
      assert.equal(agent.out.length, 0);
      assert.equal(agent.exit, null);
      const next = agent.send('status');
      assert.equal((await agent.reply()).id, next);
    },
  },
  {
    name: 'closeMidLine',
    rule: { action: 'closeMidLine' },
    async check(agent) {
      assert.deepEqual(await agent.exited(), { code: 0, signal: null });
      await agent.waitFor(() => agent.closed, 'stdout to close');
      assert.equal(agent.out.toString(), '{"id":');
    },
  },
  {
    name: 'closeStdout',
    rule: { action: 'closeStdout' },
    async check(agent) {
      await agent.waitFor(() => agent.outEnded, 'stdout to end');
      assert.equal(agent.out.length, 0);
      assert.equal(agent.exit, null);
    },
  },
  {
    name: 'closeStdin',
    rule: { action: 'closeStdin' },
    async check(agent, id) {
      assert.equal((await agent.reply()).id, id);
      // Nobody reads the pipe any more, although the agent still runs.
      agent.writeLine('x'.repeat(1 << 20));
      await agent.waitFor(() => agent.inBroken, 'writing to stdin to fail');
      assert.equal(agent.exit, null);
    },
  },
  {
    name: 'garbage',
    rule: { action: 'garbage', times: 1 },
    async check(agent) {
      assert.equal(await agent.line(), 'this is not json\n');
      const next = agent.send('status');
      assert.equal((await agent.reply()).id, next);
    },
  },
  {
    name: 'oversize with a line feed',
    rule: { action: 'oversize', bytes: 300 },
    async check(agent, id) {
      const line = await agent.line();
      assert.equal(Buffer.byteLength(line), 300);
      const reply = JSON.parse(line);
      assert.equal(reply.id, id);
      assert.match(reply.result, /^x+$/);
    },
  },
  {
    name: 'oversize without a line feed',
    rule: { action: 'oversize', bytes: 300, newline: false },
    async check(agent) {
      await agent.waitFor(() => agent.out.length >= 300, '300 bytes');
      await sleep(200);
      assert.equal(agent.out.length, 300);
      assert.ok(!agent.out.includes(0x0a));
      assert.equal(agent.exit, null);
    },
  },
  {
    name: 'raw text with the id filled in',
    rule: { action: 'raw', text: '{"id":{{id}},"result":null,"extra":{{id}}} trailing\n' },
    async check(agent, id) {
      assert.equal(await agent.line(), `{"id":${id},"result":null,"extra":${id}} trailing\n`);
    },
  },
  {
    name: 'extraLine',
    rule: { action: 'extraLine', text: '{"id":{{id}},"result":"second"}\n' },
    async check(agent, id) {
      const first = await agent.reply();
      assert.equal(first.id, id);
      assert.equal(first.result.connected, false);
      assert.equal(await agent.line(), `{"id":${id},"result":"second"}\n`);
    },
  },
  {
    name: 'wrongId',
    rule: { action: 'wrongId' },
    async check(agent, id) {
      const reply = await agent.reply();
      assert.equal(reply.id, id + 1);
      assert.equal(reply.result.connected, false);
    },
  },
  {
    name: 'error',
    rule: { action: 'error', message: 'The agent refused' },
    async check(agent, id) {
      assert.equal(await agent.line(), `{"id":${id},"error":"The agent refused"}\n`);
    },
  },
  {
    name: 'exit with a code',
    rule: { action: 'exit', code: 7 },
    async check(agent) {
      assert.deepEqual(await agent.exited(), { code: 7, signal: null });
      await agent.waitFor(() => agent.closed, 'stdout to close');
      assert.equal(agent.out.length, 0);
    },
  },
  {
    name: 'stderrFlood',
    rule: { action: 'stderrFlood', bytes: 1048576 },
    async check(agent, id) {
      assert.equal((await agent.reply()).id, id);
      agent.send('shutdown');
      await agent.reply();
      await agent.waitFor(() => agent.closed, 'the streams to close');
      assert.equal(agent.errBytes, 1048576);
    },
  },
];

for (const channel of ['--scenario', 'scenario.json']) {
  describe(`misbehaviour through ${channel}`, () => {
    for (const c of MISBEHAVIOURS) {
      test(c.name, { timeout: TEST_TIMEOUT }, async () => {
        const dir = tempDir();
        const scenario = JSON.stringify({ rules: [{ method: 'status', ...c.rule }] });
        const args = [];
        if (channel === '--scenario') {
          const file = path.join(tempDir(), 'rules.json');
          fs.writeFileSync(file, scenario);
          args.push('--scenario', file);
        } else {
          fs.writeFileSync(path.join(dir, 'scenario.json'), scenario);
        }
        await withAgent(args, async (agent) => {
          const init = await agent.initialize(dir);
          assert.ok('result' in init);
          const sentAt = Date.now();
          const id = agent.send('status');
          await c.check(agent, id, sentAt);
        });
      });
    }
  });
}

describe('oversize at the transfer limit', () => {
  const cases = [
    { bytes: LIMIT, newline: true },
    { bytes: LIMIT + 1, newline: true },
    { bytes: LIMIT + 1, newline: false },
  ];
  for (const c of cases) {
    test(`${c.bytes} bytes ${c.newline ? 'with' : 'without'} a line feed`, { timeout: TEST_TIMEOUT }, async () => {
      const file = path.join(tempDir(), 'big.json');
      fs.writeFileSync(file, JSON.stringify({ rules: [{ method: 'status', action: 'oversize', ...c }] }));
      await withAgent(['--scenario', file], async (agent) => {
        const id = agent.send('status');
        await agent.waitFor(() => agent.out.length >= c.bytes, `${c.bytes} bytes`);
        await sleep(200);
        assert.equal(agent.out.length, c.bytes);
        const nl = agent.out.indexOf(0x0a);
        if (c.newline) {
          assert.equal(nl, c.bytes - 1);
          assert.equal(JSON.parse(agent.out.toString()).id, id);
        } else {
          assert.equal(nl, -1);
          assert.equal(agent.exit, null);
        }
      });
    });
  }
});

describe('rules', () => {
  test('first match wins; "request" counts lines from 1; "times" limits a rule', { timeout: TEST_TIMEOUT }, async () => {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, 'scenario.json'), JSON.stringify({
      rules: [
        { request: 2, action: 'error', message: 'second line' },
        { method: 'status', times: 2, action: 'error', message: 'limited' },
        { method: 'pause', action: 'error', message: 'never for status' },
      ],
    }));
    await withAgent([], async (agent) => {
      assert.ok('result' in (await agent.initialize(dir)));
      assert.equal((await agent.call('status')).error, 'second line');
      assert.equal((await agent.call('status')).error, 'limited');
      assert.equal((await agent.call('status')).error, 'limited');
      assert.equal((await agent.call('status')).result.connected, false);
      assert.equal((await agent.call('pause', true)).error, 'never for status');
    });
  });

  test('--scenario rules come before scenario.json rules', { timeout: TEST_TIMEOUT }, async () => {
    const dir = tempDir();
    const file = path.join(tempDir(), 'rules.json');
    fs.writeFileSync(file, JSON.stringify({ rules: [{ method: 'status', action: 'error', message: 'argument' }] }));
    fs.writeFileSync(path.join(dir, 'scenario.json'),
      JSON.stringify({ rules: [{ action: 'error', message: 'directory' }] }));
    await withAgent(['--scenario', file], async (agent) => {
      // scenario.json already applies to the "initialize" that names its directory.
      assert.equal((await agent.initialize(dir)).error, 'directory');
      assert.equal((await agent.call('status')).error, 'argument');
      assert.equal((await agent.call('pause', true)).error, 'directory');
    });
  });

  for (const channel of ['--scenario', 'scenario.json']) {
    test(`${channel} is read again before every request`, { timeout: TEST_TIMEOUT }, async () => {
      const dir = tempDir();
      const file = channel === '--scenario' ? path.join(tempDir(), 'rules.json') : path.join(dir, 'scenario.json');
      await withAgent(channel === '--scenario' ? ['--scenario', file] : [], async (agent) => {
        assert.ok('result' in (await agent.initialize(dir)));
        assert.ok('result' in (await agent.call('status')));
        fs.writeFileSync(file, JSON.stringify({ rules: [{ method: 'status', action: 'error', message: 'now' }] }));
        assert.equal((await agent.call('status')).error, 'now');
        fs.writeFileSync(file, '{ not json');
        assert.ok('result' in (await agent.call('status')));
        fs.rmSync(file);
        assert.ok('result' in (await agent.call('status')));
      });
    });
  }

  test('a scripted reply to "shutdown" does not end the agent; an answered one does', { timeout: TEST_TIMEOUT }, async () => {
    const file = path.join(tempDir(), 'rules.json');
    fs.writeFileSync(file, JSON.stringify({ rules: [{ method: 'shutdown', times: 1, action: 'error', message: 'busy' }] }));
    await withAgent(['--scenario', file], async (agent) => {
      assert.equal((await agent.call('shutdown')).error, 'busy');
      assert.equal(agent.exit, null);
      assert.equal((await agent.call('shutdown')).result, null);
      assert.deepEqual(await agent.exited(), { code: 0, signal: null });
    });
  });
});

describe('request log', () => {
  test('--log and a scenario "log" record every raw line before it is answered', { timeout: TEST_TIMEOUT }, async () => {
    const dir = tempDir();
    const cliLog = path.join(tempDir(), 'cli.log');
    // A relative "log" is taken relative to the scenario file.
    fs.writeFileSync(path.join(dir, 'scenario.json'), JSON.stringify({ log: 'requests.log', rules: [] }));
    const dirLog = path.join(dir, 'requests.log');
    await withAgent(['--log', cliLog], async (agent) => {
      const sent = [];
      const init = `{"id":1,"method":"initialize","value":{"directory":${JSON.stringify(dir)},"key":"${KEY_ZERO}","mode":"personal","version":"0.2.0"}}`;
      const lines = [init, '{"id":2,"method":"status","value":null}', '{"id":3,"method":"pause","value":true}'];
      for (const line of lines) {
        agent.writeLine(line);
        await agent.line();
        sent.push(line);
        assert.equal(fs.readFileSync(cliLog, 'utf8'), sent.map((l) => `${l}\n`).join(''));
      }
      // The scenario's log starts with the "initialize" line that names its directory.
      assert.equal(fs.readFileSync(dirLog, 'utf8'), sent.map((l) => `${l}\n`).join(''));
    });
  });
});

describe('process record', () => {
  test('a scenario "process" records the exact arguments, environment and pid', { timeout: TEST_TIMEOUT }, async () => {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, 'scenario.json'), JSON.stringify({ process: 'process.json', rules: [] }));
    await withAgent(['--no-such-option'], async (agent) => {
      await agent.initialize(dir);
      const record = JSON.parse(fs.readFileSync(path.join(dir, 'process.json'), 'utf8'));
      assert.equal(record.pid, agent.child.pid);
      assert.deepEqual(record.argv, [process.execPath, AGENT, '--no-such-option']);
      // Started with an empty environment, it sees none.
      assert.deepEqual(record.env, {});
    });
  });
});
