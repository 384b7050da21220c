// window.tessway: the page's only road to the native side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, unavailable, rejection, elements } from './harness.mjs';

const env = usePage();

// name, whether it passes its argument on
const METHODS = [
  ['ostrelConfigure', true],
  ['ostrelPause', true],
  ['browserProfiles', true],
  ['browserProfileStart', true],
  ['browserDevice', false],
  ['browserQueue', true],
  ['browserRevoke', false],
  ['browserReceipt', true],
  ['status', false],
  ['pair', true],
  ['chooseFolder', false],
  ['pause', true],
  ['source', true],
  ['disconnect', false],
  ['runtimeConsent', true],
  ['officeUpdateSettings', true],
  ['refresh', false],
  ['startup', true],
  ['update', false],
];
const FAILED = 'Tessway could not finish this action.';

test('the method object lists the 19 methods in order and cannot be changed', async () => {
  const { page } = await env.open({ answers: { status: snapshot() } });
  const shape = await page.evaluate(() => ({
    keys: Object.keys(window.tessway),
    frozen: Object.isFrozen(window.tessway),
    kinds: Object.values(window.tessway).map((m) => typeof m),
    // (an element id such as "refresh" is a window member of its own; only script members count)
    globals: ['call', 'applyTheme', 'render', 'run', 'refresh', 'controls', 'state', 'busy']
      .filter((n) => n in window && !(window[n] instanceof Element)),
  }));
  assert.deepEqual(shape.keys, METHODS.map(([name]) => name));
  assert.equal(shape.frozen, true);
  assert.ok(shape.kinds.every((k) => k === 'function'));
  assert.deepEqual(shape.globals, [], 'page functions and variables stay off the window object');

  const strict = await page.evaluate(() => {
    'use strict';
    const outcomes = [];
    for (const change of [
      () => { window.tessway.status = () => 'replaced'; },
      () => { window.tessway.extra = () => 'added'; },
      () => { delete window.tessway.pair; },
    ]) {
      try { change(); outcomes.push('no error'); } catch (e) { outcomes.push(e.constructor.name); }
    }
    return outcomes;
  });
  assert.deepEqual(strict, ['TypeError', 'TypeError', 'TypeError']);

  const sloppy = await page.evaluate(() => {
    window.tessway.status = () => 'replaced';
    window.tessway.extra = 1;
    return { keys: Object.keys(window.tessway).length, extra: 'extra' in window.tessway };
  });
  assert.deepEqual(sloppy, { keys: 19, extra: false });
  // The page still reaches the real method afterwards.
  assert.deepEqual(await page.evaluate(() => window.tessway.status().then((r) => r.connected)), true);
});

test('every method sends tessway_call with its own name and {method, value}, and resolves to the answer', async () => {
  const { page, shell } = await env.open({ answers: { status: snapshot() } });
  for (const [name] of METHODS) shell.answer(name, (value, call) => ({ answeredFor: call.method, nested: [1, { a: null }] }));
  const before = shell.calls.length;
  const results = await page.evaluate(async (names) => {
    const out = [];
    for (const name of names) out.push(await window.tessway[name]({ argument: name }, 'ignored second'));
    return out;
  }, METHODS.map(([name]) => name));

  const calls = shell.calls.slice(before);
  assert.equal(calls.length, METHODS.length);
  METHODS.forEach(([name, passes], i) => {
    assert.equal(calls[i].command, 'tessway_call', name);
    assert.equal(calls[i].method, name);
    assert.deepEqual(calls[i].keys, ['method', 'value'], name);
    assert.deepEqual(calls[i].value, passes ? { argument: name } : null, name);
    assert.deepEqual(results[i], { answeredFor: name, nested: [1, { a: null }] }, name);
  });
});

test('a value left out or undefined goes as null; false, 0 and "" go as they are', async () => {
  const { page, shell } = await env.open({ answers: { status: snapshot() } });
  shell.answer('pair', {}).answer('pause', {}).answer('browserReceipt', {}).answer('status', snapshot());
  const before = shell.calls.length;
  await page.evaluate(async () => {
    await window.tessway.pair();
    await window.tessway.pair(undefined);
    await window.tessway.status('given anyway');
    await window.tessway.pause(false);
    await window.tessway.browserReceipt(0);
    await window.tessway.pair('');
  });
  assert.deepEqual(shell.calls.slice(before).map((c) => [c.method, c.value]), [
    ['pair', null], ['pair', null], ['status', null], ['pause', false], ['browserReceipt', 0], ['pair', ''],
  ]);
});

const FAILURES = [
  ['a rejection with a text keeps the text', rejection('Tessway is checking for an update. Please try again shortly.'),
    { error: 'Tessway is checking for an update. Please try again shortly.' }],
  ['the program\'s refusal of an unknown method', rejection('Unknown Tessway operation'), { error: 'Unknown Tessway operation' }],
  ['a rejection with an empty text is still a text', rejection(''), { error: '' }],
  ['a rejection with an object gives the fixed text', rejection({ message: 'not for the user', code: 7 }), { error: FAILED }],
  ['a rejection with null gives the fixed text', rejection(null), { error: FAILED }],
  ['a rejection with a number gives the fixed text', rejection(42), { error: FAILED }],
];

for (const [name, answer, expected] of FAILURES) {
  test(`failure: ${name}`, async () => {
    const { page } = await env.open({ answers: { status: snapshot(), update: answer } });
    const result = await page.evaluate(() => window.tessway.update());
    assert.deepEqual(result, expected);
  });
}

test('officeUpdateSettings answers the program\'s refusal, whatever its argument', async () => {
  const { page } = await env.open({ answers: { status: snapshot() } });
  const results = await page.evaluate(() => Promise.all([
    window.tessway.officeUpdateSettings({ window: 'night' }),
    window.tessway.officeUpdateSettings(),
  ]));
  assert.deepEqual(results, [{ error: 'Unknown Tessway operation' }, { error: 'Unknown Tessway operation' }]);
});

test('an invoke function that throws at once, or returns a failing non-promise, still resolves to the fixed text', async () => {
  const { page } = await env.open({ answers: { status: snapshot() } });
  const results = await page.evaluate(async () => {
    const out = [];
    const core = window.__shell__.core;
    core.invoke = () => { throw new Error('bridge gone'); };
    out.push(await window.tessway.status());
    core.invoke = () => { throw 'thrown text'; };
    out.push(await window.tessway.status());
    delete window.__shell__.core;
    out.push(await window.tessway.status());
    return out;
  });
  assert.deepEqual(results, [{ error: FAILED }, { error: 'thrown text' }, { error: FAILED }]);
});

test('without the shell object every method resolves to the fixed text and the page shows it', async () => {
  const { page, shell } = await env.open({ shell: false });
  const results = await page.evaluate(async (names) => {
    const out = [];
    for (const name of names) out.push(await window.tessway[name]('x'));
    return out;
  }, METHODS.map(([name]) => name));
  assert.equal(shell.calls.length, 0);
  assert.deepEqual(results, METHODS.map(() => ({ error: FAILED })));
  // The first poll drew that failure as the agent-unavailable case.
  const shown = await elements(page, ['error', 'status']);
  assert.equal(shown.error.text, FAILED);
  assert.equal(shown.error.hidden, false);
  assert.equal(shown.status.text, 'Needs attention');
});

test('calls may be pending side by side and each resolves to its own answer', async () => {
  const { page, shell } = await env.open({ answers: { status: unavailable() } });
  const held = shell.hold('browserRevoke');
  shell.answer('browserDevice', { device: 'd-1' });
  const both = page.evaluate(() => Promise.all([window.tessway.browserRevoke(), window.tessway.browserDevice()]));
  const revoke = await held.next();
  revoke.answer({ revoked: true });
  assert.deepEqual(await both, [{ revoked: true }, { device: 'd-1' }]);
});
