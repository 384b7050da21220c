#!/usr/bin/env node
// A release folder served over HTTPS on loopback, for the update tests. Not part of the program.
//
//   node release_server.cjs --root DIR --cert server.pem --key server.key --log requests.log [--host ::1]
//
// Prints the port it listens on as one line, then serves GET requests for files under DIR. Beside a
// file F, a sentinel file changes how F is served:
//   F.hang    no answer at all; the connection stays open until the client gives up
//   F.stall   the status line and headers, half of F, and then nothing more
//   F.status  its content is the status code answered, with F as the body
// A missing file is a 404. Every request is appended to the log as "METHOD PATH" before it is answered.
// The server ends when its standard input closes, so it never outlives the test that started it.
'use strict';

const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at >= 0 && at + 1 < process.argv.length) return process.argv[at + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing --${name}`);
}

const root = path.resolve(option('root'));
const logFile = option('log');
const host = option('host', '127.0.0.1');
const held = new Set();

function readIfExists(file) {
  try {
    return fs.readFileSync(file);
  } catch {
    return null;
  }
}

function serve(request, response) {
  fs.appendFileSync(logFile, `${request.method} ${request.url}\n`);
  const file = path.join(root, decodeURIComponent(new URL(request.url, 'https://x').pathname));
  const body = file.startsWith(root + path.sep) ? readIfExists(file) : null;
  if (body === null) {
    response.writeHead(404, { 'content-type': 'text/plain' });
    response.end('not found\n');
    return;
  }
  if (fs.existsSync(`${file}.hang`)) {
    held.add(response);
    return;
  }
  const status = readIfExists(`${file}.status`);
  const headers = { 'content-type': 'application/octet-stream', 'content-length': body.length };
  response.writeHead(status === null ? 200 : Number(String(status).trim()), headers);
  if (fs.existsSync(`${file}.stall`)) {
    held.add(response);
    response.write(body.subarray(0, Math.floor(body.length / 2)));
    return;
  }
  response.end(body);
}

const server = https.createServer({ cert: fs.readFileSync(option('cert')), key: fs.readFileSync(option('key')) }, serve);
server.listen(0, host, () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
