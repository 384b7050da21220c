// The page keeps the user's place: rows move in their lists from poll to poll and every button is disabled
// while an action runs, yet the keyboard focus, the opened "Runtime identity" groups and a standing alert stay
// as the user left them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, unavailable } from './harness.mjs';

const env = usePage();

const request = (id, overrides = {}) => ({
  id, digest: `dg-${id}`, sourceId: 's1', scope: 'folder', runtimeName: `Runtime ${id}`, company: 'Acme',
  runtimeId: `rt-${id}`, publicKeyHash: `hash-${id}`, revision: 1, maxAgeMs: 60000, approved: false, ...overrides,
});

const LISTS = {
  selectedFolders: [{ id: 'f1', name: 'Receipts', root: '/r' }],
  sources: [{ id: 's1', name: 'Invoices', root: '/i', paused: false }, { id: 's2', name: 'Archive', root: '/a', paused: false }],
  runtimeRequests: [request('r1'), request('r2', { scope: 'file', path: 'q1.csv' })],
};

// Where the focus is: the element's text, the title of the row around it, whether the keyboard focus ring
// shows.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const row = el.closest('.source');
    return {
      text: el.textContent,
      row: row ? row.querySelector('strong').textContent : null,
      ring: el.matches(':focus-visible'),
    };
  });
}

// A poll updates rows in place, so the focus stays on the very element that had it.
const markFocused = (page) => page.evaluate(() => { if (document.activeElement) document.activeElement.__beforePoll = true; });
const focusKept = (page) => page.evaluate(() => document.activeElement.__beforePoll === true);

const openGroups = (page) => page.$$eval('#runtime-list details', (list) =>
  list.filter((d) => d.open).map((d) => d.closest('.source').querySelector('strong').textContent));

test('by keyboard: review a runtime request across several polls without losing the focus or the opened group', async () => {
  const { page, poll } = await env.open({ answers: { status: snapshot(LISTS) } });
  // On the first request's group: open it and move on to its button.
  await page.focus('#runtime-list .source:nth-child(1) summary');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(page), { text: 'Approve this folder', row: 'Runtime r1', ring: true });
  assert.deepEqual(await openGroups(page), ['Runtime r1']);

  // A poll with the rows in a new order and a new request in front: the place follows the row's id.
  await markFocused(page);
  await poll(snapshot({ ...LISTS, runtimeRequests: [request('r0'), request('r2', { scope: 'file', path: 'q1.csv' }), request('r1')] }));
  assert.deepEqual(await focused(page), { text: 'Approve this folder', row: 'Runtime r1', ring: true });
  assert.equal(await focusKept(page), true);
  assert.deepEqual(await openGroups(page), ['Runtime r1']);
  assert.equal(await page.textContent('#runtime-list .source:nth-child(3) strong'), 'Runtime r1');

  // The keyboard goes on from there: back to the group's summary, which closes it; it stays closed.
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(page), { text: 'Runtime identity', row: 'Runtime r1', ring: true });
  await page.keyboard.press('Enter');
  await markFocused(page);
  await poll();
  assert.deepEqual(await focused(page), { text: 'Runtime identity', row: 'Runtime r1', ring: true });
  assert.equal(await focusKept(page), true);
  assert.deepEqual(await openGroups(page), []);
});

// Each control of a row keeps the focus across a poll, its row matched by its id and the control by its
// part of the row; a label that changes with the new snapshot does not lose it.
const CONTROLS = [
  ['share button of a selected folder', snapshot(LISTS), 'button:text-is("Share with your administrator")',
    snapshot(LISTS), { text: 'Share with your administrator', row: 'Receipts' }],
  ['remove button of a selected folder', snapshot(LISTS), '#sources .source:nth-child(1) button:text-is("Remove folder")',
    snapshot({ ...LISTS, selectedFolders: [{ id: 'f0', name: 'New', root: '/n' }, ...LISTS.selectedFolders] }),
    { text: 'Remove folder', row: 'Receipts' }],
  ['pause button of a shared folder, which turns into resume', snapshot(LISTS),
    '#sources .source:nth-child(3) button:text-is("Pause folder")',
    snapshot({ ...LISTS, sources: [LISTS.sources[0], { ...LISTS.sources[1], paused: true }] }),
    { text: 'Resume folder', row: 'Archive' }],
  ['remove button of a shared folder', snapshot(LISTS), '#sources .source:nth-child(2) button:text-is("Remove folder")',
    snapshot({ ...LISTS, sources: [...LISTS.sources].reverse() }), { text: 'Remove folder', row: 'Invoices' }],
  ['approve button of a request that was approved meanwhile', snapshot(LISTS), 'button:text-is("Approve this file")',
    snapshot({ ...LISTS, runtimeRequests: [LISTS.runtimeRequests[0], { ...LISTS.runtimeRequests[1], approved: true }] }),
    { text: 'Remove runtime access', row: 'Runtime r2' }],
  ['summary of a request\'s group', snapshot(LISTS), '#runtime-list .source:nth-child(2) summary',
    snapshot(LISTS), { text: 'Runtime identity', row: 'Runtime r2' }],
  ['connect link', snapshot({ ...LISTS, connected: false }), '#sources > a',
    snapshot({ ...LISTS, connected: false }), { text: 'Connect this computer to share a folder', row: null }],
];
for (const [name, first, selector, next, expected] of CONTROLS) {
  test(`a poll keeps the focus on the ${name}`, async () => {
    const { page, poll } = await env.open({ answers: { status: first } });
    await page.focus(selector);
    await markFocused(page);
    await poll(next);
    const seen = await focused(page);
    assert.deepEqual(seen && { text: seen.text, row: seen.row }, expected);
    assert.equal(await focusKept(page), true);
  });
}

test('a poll leaves the focus alone outside the lists, and on the body when the focused row is gone', async () => {
  const { page, poll } = await env.open({ answers: { status: snapshot(LISTS) } });
  for (const selector of ['#update', '#pause', '#pilot-profiles']) {
    await page.focus(selector);
    await poll(snapshot(LISTS));
    assert.equal(await page.evaluate(() => document.activeElement.id), selector.slice(1));
  }
  await page.focus('button:text-is("Approve this folder")');
  await poll(snapshot({ ...LISTS, runtimeRequests: [LISTS.runtimeRequests[1]] }));
  assert.equal(await focused(page), null, 'no other row takes the focus');
  await poll(snapshot(LISTS));
  assert.equal(await focused(page), null, 'nor does the row when it comes back a poll later');
});

test('opened groups are reopened by their row\'s id, closed ones stay closed, a vanished one is forgotten', async () => {
  const { page, poll } = await env.open({
    answers: { status: snapshot({ ...LISTS, runtimeRequests: [request('r1'), request('r2'), request('r3')] }) },
  });
  await page.click('#runtime-list .source:nth-child(1) summary');
  await page.click('#runtime-list .source:nth-child(3) summary');
  assert.deepEqual(await openGroups(page), ['Runtime r1', 'Runtime r3']);

  await poll(snapshot({ ...LISTS, runtimeRequests: [request('r3'), request('r4'), request('r2'), request('r1')] }));
  assert.deepEqual(await openGroups(page), ['Runtime r3', 'Runtime r1']);

  await poll(snapshot({ ...LISTS, runtimeRequests: [request('r2'), request('r3')] }));
  assert.deepEqual(await openGroups(page), ['Runtime r3']);
  await poll(snapshot({ ...LISTS, runtimeRequests: [request('r1'), request('r2'), request('r3')] }));
  assert.deepEqual(await openGroups(page), ['Runtime r3'], 'r1 was gone for a drawing; its group starts closed');

  // The agent away for a poll leaves the runtime list as drawn, groups included.
  await poll(unavailable());
  assert.deepEqual(await openGroups(page), ['Runtime r3']);
});

test('an action gives the focus back to the control that started it, or to its successor in the new drawing', async () => {
  const { page, settle, held } = await env.open({ answers: { status: snapshot(LISTS) }, hold: ['runtimeConsent', 'pause'] });

  await page.focus('button:text-is("Approve this folder")');
  await page.keyboard.press('Enter');
  const consent = await held.runtimeConsent.next();
  await settle();
  assert.equal(await page.$eval('button:text-is("Approve this folder")', (b) => b.disabled), true, 'the action runs');
  consent.answer(snapshot({ ...LISTS, runtimeRequests: [{ ...LISTS.runtimeRequests[0], approved: true }, LISTS.runtimeRequests[1]] }));
  await settle();
  const seen = await focused(page);
  assert.deepEqual(seen && [seen.text, seen.row], ['Remove runtime access', 'Runtime r1']);

  await page.focus('#pause');
  await page.keyboard.press('Enter');
  (await held.pause.next()).answer(snapshot({ ...LISTS, paused: true }));
  await settle();
  assert.deepEqual(await focused(page), { text: 'Resume sharing', row: null, ring: true });

  // A user who moved on while the action ran keeps the new place.
  await page.keyboard.press('Enter');
  const second = await held.pause.next();
  await page.click('summary:text-is("Configure accounting")');
  await page.focus('#ostrel-config');
  second.answer(snapshot(LISTS));
  await settle();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ostrel-config');
});

test('the alert is written only when its text changes, so a standing error is not announced again', async () => {
  const { page, poll, settle, shell } = await env.open({ answers: { status: snapshot({ error: 'Server unreachable' }) } });
  await page.evaluate(() => {
    window.__alertWrites = [];
    window.__alertObserver = new MutationObserver((records) => window.__alertWrites.push(...records.map((r) => r.type)));
    window.__alertObserver.observe(document.getElementById('error'),
      { childList: true, characterData: true, subtree: true, attributes: true });
  });
  const writes = () => page.evaluate(() => {
    const seen = [...window.__alertWrites, ...window.__alertObserver.takeRecords().map((r) => r.type)];
    window.__alertWrites = [];
    return seen.length;
  });
  const banner = () => page.$eval('#error', (e) => [e.textContent, e.hidden]);

  const STEPS = [
    // what the next poll answers, what the banner shows, whether the banner was written
    [snapshot({ error: 'Server unreachable' }), ['Server unreachable', false], false],
    [snapshot({ error: 'Server unreachable', paused: true }), ['Server unreachable', false], false],
    [unavailable('Server unreachable'), ['Server unreachable', false], false],
    [snapshot({ error: 'Pairing expired' }), ['Pairing expired', false], true],
    [snapshot(), ['', true], true],
    [snapshot(), ['', true], false],
    [unavailable(), ['Tessway is starting. If it does not connect, restart the app.', false], true],
    [unavailable(), ['Tessway is starting. If it does not connect, restart the app.', false], false],
  ];
  for (const [status, shown, written] of STEPS) {
    await poll(status);
    assert.deepEqual(await banner(), shown);
    assert.equal((await writes()) > 0, written, `${JSON.stringify(shown)} written: ${written}`);
  }

  // An action that fails with a new text still shows it.
  shell.answer('update', { error: 'Update server unreachable' });
  await poll(snapshot());
  await writes();
  await page.click('#update');
  await settle();
  assert.deepEqual(await banner(), ['Update server unreachable', false]);
  assert.ok((await writes()) > 0);
});
