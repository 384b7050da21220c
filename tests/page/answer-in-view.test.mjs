// An action's answer is in view: after the person uses a control, the line that carries the answer (the
// pilot status, the folder feedback, the update message) is brought into the window when it is not, and the
// control stays in the window; when the answer is in view already, nothing scrolls. A folder row's answer
// shows beside the row, however long the list is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, rejection } from './harness.mjs';

const env = usePage();

const shared = (i) => ({ id: `s${i}`, name: `Folder ${i}`, root: `/home/ana/folder-${i}`, paused: false });
const PAGE = snapshot({ sources: [1, 2, 3].map(shared) });
// A list of folders longer than the window at either size.
const NINE = snapshot({ sources: Array.from({ length: 9 }, (_, i) => shared(i + 1)) });
const REFUSED = { status: NINE, source: rejection('Folder unavailable') };
const pauseOf = (row) => `#sources .source:nth-child(${row}) button:text-is("Pause folder")`;
const PILOT = {
  browserProfiles: { profiles: [{ key: 'Default', label: 'Ana' }], defaultProfile: 'Default',
    origins: { unpacked: 'chrome-extension://unpacked', store: 'chrome-extension://store' } },
  browserDevice: { device: 'device-1' },
  browserProfileStart: { id: 'job-1', code: 'PAIR-4821' },
  browserQueue: { id: 'job-2', code: 'PAIR-7730' },
};

const NOTES = `Version 0.3.0 could not be installed: ${'the downloaded bundle did not match its signature, so Tessway kept the version it runs. '.repeat(5)}`.trim();

// name, window size, answers, what the person does first, the control used, where it stands (its bottom at
// the window's foot, its top at the window's head, or in the middle), the answer's line and its text
const CASES = [
  ['the pairing code after "Open in selected profile", the button at the window\'s foot', [650, 560], PILOT,
    (page) => page.click('#pilot-profiles'), '#pilot-start', 'foot', '#pilot-status', /pair using PAIR-4821/],
  ['the pairing code after "Open in selected profile", at the first size', [1040, 790], PILOT,
    (page) => page.click('#pilot-profiles'), '#pilot-start', 'foot', '#pilot-status', /pair using PAIR-4821/],
  ['the fixture\'s pairing code, the button at the window\'s foot', [650, 560], PILOT,
    (page) => page.click('summary:text-is("Temporary test fixture")'), '#pilot-queue', 'foot', '#pilot-status', /pair using PAIR-7730\.$/],
  ['a folder\'s refused pause, its button at the window\'s foot', [650, 560], { source: rejection('Folder unavailable') },
    null, '#sources .source:nth-child(3) button:text-is("Pause folder")', 'foot', '#folder-feedback', /^Folder unavailable$/],
  ['a refused folder choice, the button at the window\'s head', [1040, 790], { chooseFolder: rejection('Choose a local folder') },
    null, '#add-folder', 'head', '#folder-feedback', /^Choose a local folder$/],
  ['a long answer of an update check, which grows above the button', [650, 560], { update: { ...PAGE, updates: NOTES } },
    null, '#update', 'foot', '#update-message', /^Version 0\.3\.0 could not be installed/],
  ['the first of nine folders\' refused pause, in the middle of the window', [1040, 790], REFUSED,
    null, pauseOf(1), 'middle', '#folder-feedback', /^Folder unavailable$/],
  ['the first of nine folders\' refused pause, its button at the window\'s foot', [650, 560], REFUSED,
    null, pauseOf(1), 'foot', '#folder-feedback', /^Folder unavailable$/],
  ['the fifth of nine folders\' refused pause, in the middle of the window', [650, 560], REFUSED,
    null, pauseOf(5), 'middle', '#folder-feedback', /^Folder unavailable$/],
  ['the last of nine folders\' refused pause, its button at the window\'s head', [1040, 790], REFUSED,
    null, pauseOf(9), 'head', '#folder-feedback', /^Folder unavailable$/],
  ['an answer already in view', [1040, 790], PILOT, (page) => page.click('#pilot-profiles'), '#pilot-start', 'middle',
    '#pilot-status', /pair using PAIR-4821/],
];

const boxes = (page, control, answer) => page.evaluate(({ control, answer }) => {
  const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
  return { control: box(window.__control ?? document.querySelector(control)), answer: box(document.querySelector(answer)),
    scrolled: window.scrollY, height: window.innerHeight };
}, { control, answer });
const inView = (box, height) => box.top >= 0 && box.bottom <= height;

for (const [name, [width, height], answers, prepare, control, stand, answer, text] of CASES) {
  test(`an action's answer is in view: ${name}`, async () => {
    const { page, settle } = await env.open({ answers: { status: PAGE, ...answers }, viewport: { width, height }, scrollAnchoring: false });
    if (prepare) {
      await prepare(page);
      await settle();
    }
    await page.$eval(control, (e, stand) => {
      const box = e.getBoundingClientRect();
      let by = box.top - (window.innerHeight - box.height) / 2;
      if (stand === 'foot') by = box.bottom - window.innerHeight + 6;
      else if (stand === 'head') by = box.top - 6;
      window.scrollBy({ top: by, behavior: 'instant' });
      e.focus({ preventScroll: true });
      window.__control = e;
    }, stand);
    const before = await boxes(page, control, answer);
    assert.ok(inView(before.control, before.height), 'the control is in the window');
    await page.keyboard.press('Enter');
    await settle();
    assert.match(await page.textContent(answer), text);
    const after = await boxes(page, control, answer);
    assert.ok(inView(after.answer, after.height), `the answer is in the window: ${JSON.stringify({ before, after })}`);
    assert.ok(inView(after.control, after.height), `the control stays in the window: ${JSON.stringify({ before, after })}`);
    if (stand === 'middle') assert.equal(after.scrolled, before.scrolled, 'nothing scrolls');
  });
}

test('a person who scrolls away while the action runs is left where they went', async () => {
  const { page, settle, held } = await env.open({ answers: { status: PAGE }, viewport: { width: 650, height: 560 },
    scrollAnchoring: false, hold: ['source'] });
  await page.$eval('#sources .source:nth-child(3) button', (e) => {
    window.scrollBy({ top: e.getBoundingClientRect().bottom - window.innerHeight + 6, behavior: 'instant' });
    e.focus({ preventScroll: true });
  });
  await page.keyboard.press('Enter');
  const action = await held.source.next();
  await page.evaluate(() => window.scrollTo({ top: 0, behavior: 'instant' }));
  action.reject('Folder unavailable');
  await settle();
  assert.equal(await page.textContent('#folder-feedback'), 'Folder unavailable');
  assert.equal(await page.evaluate(() => window.scrollY), 0);
});

test('a folder row\'s answer outlives its row, and the next folder action shows beside its own control', async () => {
  const { page, settle, poll, shell } = await env.open({ answers: REFUSED, viewport: { width: 650, height: 560 }, scrollAnchoring: false });
  await page.click(pauseOf(5));
  await settle();
  // A poll takes the folder away while its failure shows.
  await poll({ ...NINE, sources: NINE.sources.filter((source) => source.id !== 's5') });
  assert.deepEqual(await page.$eval('#folder-feedback', (e) => [e.isConnected && e.closest('#folders') !== null, e.textContent]),
    [true, 'Folder unavailable']);
  shell.answer('chooseFolder', { ...NINE, folderPickerCancelled: true });
  await page.$eval('#add-folder', (e) => e.scrollIntoView({ block: 'center', behavior: 'instant' }));
  await page.click('#add-folder');
  await settle();
  const seen = await page.evaluate(() => {
    const line = document.getElementById('folder-feedback').getBoundingClientRect();
    const button = document.getElementById('add-folder').getBoundingClientRect();
    return { text: document.getElementById('folder-feedback').textContent, gap: button.top - line.bottom };
  });
  assert.equal(seen.text, 'No folder selected.');
  assert.ok(seen.gap >= 0 && seen.gap < 40, `the line stands just above "Choose a folder": ${JSON.stringify(seen)}`);
});
