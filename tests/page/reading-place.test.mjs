// The reader's place across a refresh. The window's web view has no CSS scroll anchoring, so these tests
// turn Chromium's off too: when a poll adds or removes rows above what the person reads, the element at
// the top of the view stays where it was on the screen; when nothing above it changed, the scroll is left
// alone; and a person who scrolls while a poll is out keeps the place they scrolled to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, CLOCK_START } from './harness.mjs';

const env = usePage();

const shared = (i) => ({
  id: `s${i}`, name: `Folder ${i}`, root: `/home/ana/Documents/folder-${i}`, paused: false, observed: { files: ['a'], skipped: 0 },
});
const request = (i) => ({
  id: `r${i}`, digest: `dg-${i}`, sourceId: 's1', scope: i % 2 ? 'folder' : 'file', path: 'q1/summary.csv',
  runtimeName: `Runtime ${i}`, company: 'Acme', runtimeId: `rt-${i}`, publicKeyHash: `SHA256:${i}9f2c`, revision: 1,
  maxAgeMs: 60000, approved: false,
});
// File requests a minute apart, oldest first, as the agent sends them; the page draws the newest first.
const reads = (from, to) => Array.from({ length: to - from }, (_, i) => ({ ok: i % 3 !== 0, at: CLOCK_START + (from + i) * 60_000 }));
const range = (n) => Array.from({ length: n }, (_, i) => i + 1);

const BASE = snapshot({ sources: [shared(1)], runtimeRequests: [request(1), request(2)], activity: reads(0, 12) });

// name, the first snapshot, the element read at the top of the view, the next snapshot, whether the scroll
// may move (false: nothing above the element changed, so the page must not scroll at all)
const CASES = [
  ['seven shared folders added above the Runtime access section', BASE, '#runtime-access h2',
    { ...BASE, sources: range(8).map(shared) }, true],
  ['runtime requests added above the Activity section', BASE, '#activity h2',
    { ...BASE, runtimeRequests: range(6).map(request) }, true],
  ['new file requests drawn above the line being read', { ...BASE, activity: reads(0, 30) }, '#activity-list p:nth-child(8)',
    { ...BASE, activity: reads(0, 35) }, true],
  ['shared folders taken away above the Ostrel section', { ...BASE, sources: range(8).map(shared) }, '#ostrel h2',
    BASE, true],
  ['a runtime request taken away above the one being read', { ...BASE, runtimeRequests: range(4).map(request) },
    '#runtime-list .source:nth-child(3) strong', { ...BASE, runtimeRequests: [request(2), request(3), request(4)] }, true],
  ['rows added only below the view', BASE, '#folders h2',
    { ...BASE, runtimeRequests: range(6).map(request), activity: reads(0, 17) }, false],
  ['a change inside the row being read, below its top', { ...BASE, sources: range(3).map(shared) },
    '#sources .source:nth-child(2) strong',
    { ...BASE, sources: [shared(1), { ...shared(2), observed: { files: [], limited: true } }, shared(3)] }, false],
];

const SIZES = [[1040, 790], [650, 560]];

// Puts the element at `y` in the window and notes it as the one being read.
const read = (page, selector, y) => page.evaluate(({ selector, y }) => {
  window.__read = document.querySelector(selector);
  window.scrollBy({ top: window.__read.getBoundingClientRect().top - y, behavior: 'instant' });
}, { selector, y });
const place = (page) => page.evaluate(() => ({
  top: window.__read.getBoundingClientRect().top, scrolled: window.scrollY, connected: window.__read.isConnected,
}));

for (const [name, first, selector, next, mayScroll] of CASES) {
  test(`the reader's place is kept: ${name}`, async () => {
    for (const [width, height] of SIZES) {
      const size = `${width}x${height}`;
      const { page, poll } = await env.open({ answers: { status: first }, viewport: { width, height }, scrollAnchoring: false });
      await read(page, selector, 100);
      const before = await place(page);
      assert.ok(Math.abs(before.top - 100) < 1 && before.scrolled > 0, `${size}: the page is scrolled to ${selector}`);
      await poll(next);
      const after = await place(page);
      assert.ok(after.connected, `${size}: the element read is the same one`);
      assert.ok(Math.abs(after.top - before.top) < 1, `${size}: it stays where it was: ${JSON.stringify({ before, after })}`);
      if (!mayScroll) assert.equal(after.scrolled, before.scrolled, `${size}: the scroll is left alone`);
    }
  });
}

test('a person who scrolls while a poll is out keeps the place they scrolled to', async () => {
  const { page, shell, settle } = await env.open({ answers: { status: BASE }, scrollAnchoring: false });
  await read(page, '#runtime-access h2', 100);
  const polls = shell.hold('status');
  await page.clock.runFor(4000);
  const out = await polls.next();
  // Meanwhile the person scrolls on, to the activity.
  await read(page, '#activity h2', 150);
  out.answer({ ...BASE, sources: range(8).map(shared), runtimeRequests: range(4).map(request) });
  await settle();
  const after = await place(page);
  assert.ok(Math.abs(after.top - 150) < 1, `the activity heading stays where the person put it: ${JSON.stringify(after)}`);
});
