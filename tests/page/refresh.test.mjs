// What a poll does to a page the user is looking at: a poll whose snapshot changes nothing touches no
// element, one that changes something touches only that, the user's selection, hover and scroll position
// survive, and the page after any sequence of polls is the page a fresh drawing of the last snapshot gives.
// The window's showing is a poll of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, unavailable, settle, CLOCK_START } from './harness.mjs';

const env = usePage();

const request = (id, overrides = {}) => ({
  id, digest: `dg-${id}`, sourceId: 's1', scope: 'folder', runtimeName: `Runtime ${id}`, company: 'Acme',
  runtimeId: `rt-${id}`, publicKeyHash: `SHA256:${id}9f2c1e0a7b4d`, revision: 1, maxAgeMs: 60000, approved: false, ...overrides,
});
const shared = (id, overrides = {}) => ({
  id, name: `Folder ${id}`, root: `/home/ana/Documents/${id}`, paused: false, observed: { files: ['a', 'b'], skipped: 1 }, ...overrides,
});
const read = (at, ok = true) => ({ ok, at });

// A page with every list filled and every block drawn.
const FULL = snapshot({
  lastSync: CLOCK_START - 60_000,
  maxFileBytes: 1572864,
  error: 'Calvion could not be reached. Tessway will try again.',
  selectedFolders: [{ id: 'f1', name: 'Receipts', root: '/home/ana/Receipts' }],
  sources: [shared('s1'), shared('s2', { paused: true }), shared('s3', { observed: { files: [], limited: true } })],
  runtimeRequests: [request('r1'), request('r2', { scope: 'file', path: 'q3/summary.csv', approved: true })],
  activity: [read(CLOCK_START - 120_000), read(CLOCK_START - 30_000, false), read(CLOCK_START - 30_000, false)],
  ostrel: { configured: true, companyVerified: true, writesEnabled: true, mode: 'simulator', paused: true,
    company: { name: 'Northwind Traders', guid: '6b1f-22c0' }, tenantId: 't-41', lastSync: CLOCK_START - 3_600_000 },
});
const BUSINESS = snapshot({
  ...FULL,
  error: undefined,
  connection: { name: 'Front desk', url: 'https://calvion.example.com', scope: 'business', serverName: 'Northwind', deviceId: 9 },
});
const NOT_CONNECTED = (() => {
  const s = snapshot({ connected: false, selectedFolders: FULL.selectedFolders, sources: [shared('s1')] });
  delete s.connection;
  return s;
})();

// Records every change of the page from now on; in the page, __stopChanges() ends the recording and gives
// its mutation records.
function recordChanges(page) {
  return page.evaluate(() => {
    const records = [];
    const observer = new MutationObserver((more) => records.push(...more));
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    window.__stopChanges = () => {
      records.push(...observer.takeRecords());
      observer.disconnect();
      return records;
    };
  });
}

// Records the page's reads of layout from now on, through the element geometry it may ask for; in the
// page, __stopLayoutReads() ends the recording and gives the names read.
function recordLayoutReads(page) {
  return page.evaluate(() => {
    const reads = [];
    const restore = [];
    const watch = (proto, name) => {
      const original = Object.getOwnPropertyDescriptor(proto, name);
      const watched = typeof original.value === 'function'
        ? { value(...args) { reads.push(name); return original.value.apply(this, args); } }
        : { get() { reads.push(name); return original.get.call(this); } };
      Object.defineProperty(proto, name, { ...original, ...watched });
      restore.push(() => Object.defineProperty(proto, name, original));
    };
    for (const name of ['getBoundingClientRect', 'getClientRects', 'clientHeight', 'scrollHeight', 'scrollTop']) watch(Element.prototype, name);
    for (const name of ['offsetTop', 'offsetHeight']) watch(HTMLElement.prototype, name);
    window.__stopLayoutReads = () => {
      for (const undo of restore) undo();
      return reads;
    };
  });
}

const NO_CHANGE = [
  ['connected, with every list, the accounting block and an error', FULL],
  ['a business connection', BUSINESS],
  ['not connected, with a selected folder and the connect link', NOT_CONNECTED],
  ['the agent unavailable', unavailable()],
];
for (const [name, status] of NO_CHANGE) {
  test(`a poll that changes nothing touches no element and reads no layout: ${name}`, async () => {
    const { page, poll } = await env.open({ answers: { status } });
    await recordChanges(page);
    await recordLayoutReads(page);
    await poll(structuredClone(status));
    await poll(structuredClone(status));
    assert.deepEqual(await page.evaluate(() => window.__stopLayoutReads()), []);
    const changes = await page.evaluate(() => window.__stopChanges().map((r) => {
      const element = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      if (!element) return `${r.type} a text since taken out: ${r.target.data.slice(0, 40)}`;
      const owner = element.closest('[id]');
      return `${r.type} ${r.attributeName || ''} ${owner ? `#${owner.id}` : ''} ${element.localName}:${element.textContent.slice(0, 40)}`;
    }));
    assert.deepEqual(changes, []);
  });
}

// A poll that changes one thing touches that, and nothing else: each selector names an element that may
// change (with what lies inside it), and each of them must. The root element stands for its own
// attributes only (the room the alert banner takes), not for the whole page.
const ONE_CHANGE = [
  ['a folder\'s file count', FULL,
    { ...FULL, sources: [shared('s1', { observed: { files: ['a', 'b', 'c'], skipped: 1 } }), ...FULL.sources.slice(1)] },
    ['#sources .source:nth-child(2) small:nth-of-type(2)']],
  ['a request approved meanwhile', FULL,
    { ...FULL, runtimeRequests: [{ ...FULL.runtimeRequests[0], approved: true }, FULL.runtimeRequests[1]] },
    ['#runtime-list .source:nth-child(1) > small:nth-of-type(4)', '#runtime-list .source:nth-child(1) button']],
  ['a new file request', FULL, { ...FULL, activity: [...FULL.activity, read(CLOCK_START)] }, ['#activity-list']],
  ['a new folder request in front', FULL, { ...FULL, runtimeRequests: [request('r0'), ...FULL.runtimeRequests] },
    ['#runtime-list']],
  ['a shared folder gone', FULL, { ...FULL, sources: [FULL.sources[0], FULL.sources[2]] }, ['#sources']],
  ['the error gone', FULL, { ...FULL, error: undefined }, ['#error', '#status', ':root']],
];
for (const [name, first, second, changing] of ONE_CHANGE) {
  test(`a poll touches only what changed: ${name}`, async () => {
    const { page, poll } = await env.open({ answers: { status: first } });
    await page.evaluate((selectors) => {
      window.__changing = selectors.map((s) => document.querySelector(s));
    }, changing);
    await recordChanges(page);
    await poll(second);
    const seen = await page.evaluate(() => {
      const touched = window.__stopChanges().map((r) => r.target);
      const holds = (c, node) => (c === document.documentElement ? c === node : c.contains(node));
      const elsewhere = touched.filter((node) => !window.__changing.some((c) => holds(c, node)));
      const untouched = window.__changing.filter((c) => !touched.some((node) => holds(c, node)));
      const text = (node) => (node.nodeType === Node.ELEMENT_NODE ? node.outerHTML : node.parentElement.outerHTML).slice(0, 80);
      return { elsewhere: elsewhere.map(text), untouched: untouched.map(text) };
    });
    assert.deepEqual(seen, { elsewhere: [], untouched: [] });
  });
}

test('what the user selected, hovers and scrolled to survives polls, changing ones included', async () => {
  const calm = { ...FULL, error: undefined };
  const { page, poll } = await env.open({ answers: { status: calm }, viewport: { width: 1040, height: 600 } });
  // A key fingerprint, selected the way a person selects a line to copy it.
  await page.click('#runtime-list .source:nth-child(1) summary');
  const fingerprint = '#runtime-list .source:nth-child(1) details small:nth-of-type(2)';
  await page.click(fingerprint, { clickCount: 3 });
  const selected = () => page.evaluate(() => getSelection().toString().trim());
  assert.equal(await selected(), 'Key fingerprint: SHA256:r19f2c1e0a7b4d');
  await page.hover('#runtime-list .source:nth-child(1) button');
  const place = () => page.evaluate(() => {
    const hovered = [...document.querySelectorAll(':hover')].at(-1);
    return { scrolled: window.scrollY, hovered: hovered.textContent, hoveredIsTheSame: hovered === window.__hovered };
  });
  await page.evaluate(() => { window.__hovered = [...document.querySelectorAll(':hover')].at(-1); });
  const before = await place();
  assert.ok(before.scrolled > 0, 'the page was scrolled to the request');
  assert.equal(before.hovered, 'Approve this folder');

  const changed = { ...calm, activity: [...FULL.activity, read(CLOCK_START)],
    sources: [shared('s1', { observed: { files: ['a'], skipped: 0 } }), ...FULL.sources.slice(1)],
    runtimeRequests: [FULL.runtimeRequests[0], { ...FULL.runtimeRequests[1], approved: false }] };
  for (const status of [calm, changed, changed]) {
    await poll(status);
    assert.equal(await selected(), 'Key fingerprint: SHA256:r19f2c1e0a7b4d');
    assert.deepEqual(await place(), before);
  }
});

test('a row\'s button, kept across polls, acts on the entry the latest poll drew', async () => {
  const changed = {
    ...FULL,
    connection: { ...FULL.connection, deviceId: 'dev-2' },
    sources: [shared('s1', { paused: true }), ...FULL.sources.slice(1)],
    runtimeRequests: [request('r1', { digest: 'dg-new', approved: true }), FULL.runtimeRequests[1]],
  };
  const { page, shell, settle, poll } = await env.open({ answers: { status: FULL, source: changed, runtimeConsent: changed } });
  await page.evaluate(() => { window.__buttons = [...document.querySelectorAll('#sources button, #runtime-list button')]; });
  await poll(changed);
  assert.equal(await page.evaluate(() =>
    window.__buttons.every((b, i) => b === [...document.querySelectorAll('#sources button, #runtime-list button')][i])), true);
  const CLICKS = [
    ['#sources .source:nth-child(1) button:text-is("Share with your administrator")', 'source', { id: 'f1', action: 'share', deviceId: 'dev-2' }],
    ['#sources .source:nth-child(2) button:text-is("Resume folder")', 'source', { id: 's1', action: 'pause', paused: false }],
    ['#runtime-list .source:nth-child(1) button', 'runtimeConsent', { id: 'r1', digest: 'dg-new', approved: false }],
  ];
  for (const [selector, method, value] of CLICKS) {
    await page.click(selector);
    await settle();
    assert.deepEqual(shell.callsOf(method).at(-1).value, value, selector);
  }
});

// --- the page after any sequence of polls is the page a fresh drawing gives -----------------------------

// The page's texts and structure: every element with its attributes (in name order) and the state of its
// form controls, and every text.
function structure(page) {
  return page.evaluate(() => {
    const walk = (node) => {
      if (node.nodeType === Node.TEXT_NODE) return node.data;
      if (node.nodeType !== Node.ELEMENT_NODE) return null;
      const attributes = [...node.attributes].map((a) => `${a.name}=${a.value}`).sort();
      const form = node.matches('input, select, textarea') ? [node.value, node.checked] : [];
      return [node.localName, ...attributes, ...form, [...node.childNodes].map(walk).filter((c) => c !== null)];
    };
    return walk(document.body);
  });
}

const SEQUENCES = [
  ['the folder list: added, reordered, paused, limited, gone, selected and shared', [
    NOT_CONNECTED,
    snapshot({ sources: [shared('a'), shared('b'), shared('c')] }),
    snapshot({ sources: [shared('c'), shared('a', { paused: true }), shared('b', { observed: { files: ['x'], limited: true } })] }),
    snapshot({ selectedFolders: [{ id: 'f', name: 'New', root: '/n' }], sources: [shared('b'), shared('c')] }),
    snapshot({ connected: false, selectedFolders: [{ id: 'f', name: 'New', root: '/n' }, { id: 'g', name: 'G', root: '/g' }], sources: [] }),
    snapshot({ selectedFolders: [{ id: 'g', name: 'G', root: '/g' }], sources: [shared('f', { name: 'New', root: '/n' })] }),
    snapshot({ sources: [] }),
  ]],
  ['the runtime list: requests come, are approved, change scope and go', [
    FULL,
    { ...FULL, runtimeRequests: [request('r2', { approved: true }), request('r1', { scope: 'file', path: 'a.csv' }), request('r3')] },
    { ...FULL, runtimeRequests: [request('r3', { sourceId: 'gone', revision: 'b' }), request('r1', { maxAgeMs: 1500, approved: true })] },
    { ...FULL, runtimeRequests: [request('r3', { sourceId: 'gone', revision: 'b' }), request('r1', { maxAgeMs: 1500 })] },
    { ...FULL, runtimeRequests: [] },
    { ...FULL, runtimeRequests: [request('r1'), request('r1', { runtimeName: 'Twin' })] },
  ]],
  ['the activity list: grows, drops its oldest, repeats a line and empties', [
    FULL,
    { ...FULL, activity: [...FULL.activity, read(CLOCK_START), read(CLOCK_START)] },
    { ...FULL, activity: [read(CLOCK_START), read(CLOCK_START), read(CLOCK_START, false), read(CLOCK_START + 1000)] },
    { ...FULL, activity: [] },
    { ...FULL, activity: [read(CLOCK_START)] },
  ]],
  ['the connection: paired, business, paused, with an error, away, back and unpaired', [
    snapshot({ connected: false, connection: undefined }),
    FULL,
    BUSINESS,
    { ...BUSINESS, paused: true, connection: { ...BUSINESS.connection, serverName: undefined }, startup: true },
    unavailable('Tessway agent stopped'),
    { error: 'Tessway agent stopped' },
    { ...FULL, ostrel: undefined, updates: 'Up to date.', version: '1.4.0', maxFileBytes: 1000000 },
    NOT_CONNECTED,
  ]],
];
for (const [name, sequence] of SEQUENCES) {
  test(`polls give the page a fresh drawing gives: ${name}`, async () => {
    const { page, context, shell, poll } = await env.open({ answers: { status: sequence[0] } });
    for (const [i, status] of sequence.entries()) {
      if (i > 0) await poll(status);
      // Without the agent the page keeps what it drew before, by design: nothing to compare.
      if (!('connected' in status)) continue;
      // A page opened now draws this snapshot first.
      const fresh = await context.newPage();
      await fresh.goto(page.url());
      await settle(fresh, shell);
      assert.deepEqual(await structure(page), await structure(fresh), `after snapshot ${i}`);
      await fresh.close();
    }
  });
}

// --- the window's showing ---------------------------------------------------------------------------

// The window shell tells the page when its window is shown or hidden through the page's visibility.
function setVisibility(page, state) {
  return page.evaluate((visibility) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => visibility === 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

test('a window shown again draws the current status at once, not at the next tick', async () => {
  const { page, shell, settle } = await env.open({ answers: { status: unavailable() } });
  await setVisibility(page, 'hidden');
  await settle();
  assert.equal(shell.callsOf('status').length, 1, 'hiding asks nothing');
  shell.answer('status', unavailable('Cannot start the bundled Tessway agent'));
  await setVisibility(page, 'visible');
  await settle();
  assert.equal(shell.callsOf('status').length, 2);
  assert.equal(await page.textContent('#error'), 'Cannot start the bundled Tessway agent');
});

test('showing the window asks nothing while a poll is out or an action runs', async () => {
  const { page, shell, settle } = await env.open({ answers: { status: snapshot() } });
  const polls = shell.hold('status');
  await page.clock.runFor(4000);
  const out = await polls.next();
  for (const visibility of ['hidden', 'visible', 'hidden', 'visible']) await setVisibility(page, visibility);
  await settle();
  assert.equal(shell.callsOf('status').length, 2, 'no poll beside the one that is out');
  out.answer(snapshot({ paused: true }));
  await settle();
  assert.equal(await page.textContent('#status'), 'Sharing paused');

  const pauses = shell.hold('pause');
  await page.click('#pause');
  const action = await pauses.next();
  await setVisibility(page, 'hidden');
  await setVisibility(page, 'visible');
  await settle();
  assert.equal(shell.callsOf('status').length, 2, 'no poll while an action runs');
  action.answer(snapshot());
  await settle();

  await setVisibility(page, 'hidden');
  await setVisibility(page, 'visible');
  const next = await polls.next();
  next.answer(snapshot({ connection: { name: 'Renamed', url: 'u' } }));
  await settle();
  assert.equal(shell.callsOf('status').length, 3);
  assert.equal(await page.textContent('#computer'), 'Renamed');
});
