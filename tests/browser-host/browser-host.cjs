'use strict';
// Stand-in for the bundled browser host. It speaks the browsers' native messaging on stdin/stdout (each
// message a 32-bit length in native byte order, then that many bytes of UTF-8 JSON) so that the relay
// can be driven byte for byte. It is not the real browser host. See README.md.

const fs = require('node:fs');

function writeOut(bytes) {
  return new Promise((resolve) => {
    if (process.stdout.destroyed) return resolve();
    process.stdout.write(bytes, () => resolve());
  });
}

function frame(text) {
  const body = Buffer.from(text, 'utf8');
  const header = Buffer.alloc(4);
  header.writeUInt32LE(body.length, 0);
  return Buffer.concat([header, body]);
}

// The process as the kernel started it: exact arguments and environment, not node's view of them.
function nulSeparated(file) {
  const text = fs.readFileSync(file).toString('utf8');
  return text.split('\0').filter((part, i, all) => i < all.length - 1 || part !== '');
}

function describe() {
  const environment = {};
  for (const entry of nulSeparated('/proc/self/environ')) {
    const eq = entry.indexOf('=');
    environment[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  const parentStatus = fs.readFileSync(`/proc/${process.ppid}/status`, 'utf8');
  const threads = /^Threads:\s*(\d+)$/m.exec(parentStatus);
  const taskDir = `/proc/${process.ppid}/task`;
  const parentThreadNames = fs.readdirSync(taskDir)
    .sort((a, b) => Number(a) - Number(b))
    .map((tid) => fs.readFileSync(`${taskDir}/${tid}/comm`, 'utf8').trim());
  return {
    argv: nulSeparated('/proc/self/cmdline'),
    env: environment,
    parentThreads: threads ? Number(threads[1]) : null,
    parentThreadNames,
  };
}

process.stdout.on('error', () => process.exit(0));
process.stderr.on('error', () => {});

let pending = Buffer.alloc(0);
let messages = 0;
const queue = [];
let working = false;
let inputEnded = false;

async function handle(message) {
  // Noise on stderr, which the relay must discard.
  process.stderr.write(`browser-host stand-in: message ${++messages}\n`);
  let request = null;
  try {
    request = JSON.parse(message.subarray(4).toString('utf8'));
  } catch {
    request = null;
  }
  const command = request !== null && typeof request === 'object' ? request.command : undefined;
  if (command === 'describe') {
    await writeOut(frame(JSON.stringify(describe())));
  } else if (command === 'exit') {
    process.exit(Number.isInteger(request.code) ? request.code : 0);
  } else if (command === 'signal') {
    process.kill(process.pid, typeof request.signal === 'string' ? request.signal : 'SIGKILL');
  } else {
    await writeOut(message);
  }
}

async function work() {
  if (working) return;
  working = true;
  while (queue.length > 0) await handle(queue.shift());
  working = false;
  if (inputEnded) process.exit(0);
}

process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= 4) {
    const length = pending.readUInt32LE(0);
    if (pending.length < 4 + length) break;
    queue.push(pending.subarray(0, 4 + length));
    pending = pending.subarray(4 + length);
  }
  work();
});

process.stdin.on('end', () => {
  inputEnded = true;
  work();
});
