// Actions through run(), the enabled state of the controls, the refresh cycle and the two forms.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, unavailable, rejection, elements } from './harness.mjs';

const env = usePage();

const TRY_AGAIN = 'Tessway could not finish this action. Try again.';

// Enabled state of every button (by id, or by text for the ones without an id) and of the startup box.
function enabledState(page) {
  return page.evaluate(() => {
    const out = {};
    for (const b of document.querySelectorAll('button')) out[b.id || b.textContent.trim()] = !b.disabled;
    out.startup = !document.getElementById('startup').disabled;
    return out;
  });
}

const folderLine = (page) => page.$eval('#folder-feedback', (e) => ({ text: e.textContent, className: e.className }));
const banner = (page) => page.$eval('#error', (e) => ({ text: e.textContent, hidden: e.hidden }));

const FOLDERS = {
  selectedFolders: [{ id: 'f1', name: 'Receipts', root: '/r' }],
  sources: [
    { id: 's1', name: 'Invoices', root: '/i', paused: false },
    { id: 's2', name: 'Archive', root: '/a', paused: true },
  ],
  runtimeRequests: [
    { id: 'r1', digest: 'dg1', sourceId: 's1', scope: 'folder', runtimeName: 'A', company: 'C', maxAgeMs: 1, approved: false },
    { id: 'r2', digest: 'dg2', sourceId: 's1', scope: 'file', path: 'p', runtimeName: 'B', company: 'C', maxAgeMs: 1, approved: true },
  ],
};

test('controls: everything disabled before the first reply and while the agent is unavailable', async () => {
  const { page, held, settle, poll } = await env.open({ hold: ['status'] });
  const first = await held.status.next();
  await settle();
  let enabled = await enabledState(page);
  assert.deepEqual(Object.entries(enabled).filter(([, on]) => on), [], 'nothing enabled before the first reply');

  first.answer(unavailable());
  await settle();
  enabled = await enabledState(page);
  assert.deepEqual(Object.entries(enabled).filter(([, on]) => on), [], 'nothing enabled without the agent');

  held.status.stop();
  await poll(snapshot({ connected: false }));
  enabled = await enabledState(page);
  assert.equal(enabled['Connect this computer →'], true);
  assert.equal(enabled['add-folder'], true);
  assert.equal(enabled.update, true);
  assert.equal(enabled.startup, true);
  assert.equal(enabled['pilot-profiles'], true);
  assert.equal(enabled['ostrel-save'], false, 'saving needs a connected computer');
  assert.equal(enabled['ostrel-pause'], false, 'pausing needs a configured connector');
  assert.equal(enabled['pilot-start'], false, 'no destination yet');
});

const CONTROL_CASES = [
  ['connected, connector configured, packaged', snapshot({ ostrel: { configured: true }, ...FOLDERS }),
    { 'ostrel-pause': true, 'ostrel-save': true, startup: true, update: true, pause: true, disconnect: true, refresh: true }],
  ['connected, not packaged', snapshot({ packaged: false, ...FOLDERS }),
    { 'ostrel-pause': false, 'ostrel-save': true, startup: false, update: true }],
  ['packaged as a non-boolean that is set', snapshot({ packaged: 1 }), { startup: true }],
];
for (const [name, status, expected] of CONTROL_CASES) {
  test(`controls: ${name}`, async () => {
    const { page } = await env.open({ answers: { status } });
    const enabled = await enabledState(page);
    for (const [control, on] of Object.entries(expected)) assert.equal(enabled[control], on, control);
    // Row buttons follow the page-wide rule.
    const rowButtons = await page.$$eval('#sources button, #runtime-list button', (list) => list.map((b) => !b.disabled));
    assert.ok(rowButtons.every(Boolean));
  });
}

test('controls: a drawing while an action runs keeps every control disabled, the rule-bound ones included', async () => {
  const status = snapshot({ ostrel: { configured: true }, ...FOLDERS });
  const { page, shell, settle, held } = await env.open({ answers: { status }, hold: ['pause'] });
  const polls = shell.hold('status');
  await page.clock.runFor(4000);
  const poll = await polls.next();
  await page.click('#pause');
  const action = await held.pause.next();
  poll.answer(status);
  await settle();
  assert.equal(shell.callsOf('status').length, 2);
  const during = await enabledState(page);
  assert.deepEqual(Object.entries(during).filter(([, on]) => on), [], 'nothing enabled while the action runs');

  action.answer(status);
  await settle();
  const after = await enabledState(page);
  for (const control of ['ostrel-pause', 'ostrel-save', 'startup', 'update', 'pause', 'Approve this folder']) {
    assert.equal(after[control], true, control);
  }
});

test('run: a second action while one runs is dropped, polls pause, and the buttons come back after', async () => {
  const { page, shell, settle, held } = await env.open({ answers: { status: snapshot(FOLDERS) }, hold: ['pause'] });
  await page.click('#pause');
  const pending = await held.pause.next();
  await settle();
  const during = await enabledState(page);
  assert.deepEqual(Object.entries(during).filter(([k, on]) => on && k !== 'startup'), [], 'every button disabled');
  assert.equal(during.startup, true, 'run leaves the startup box alone');

  // The startup box and a form submit still reach their handlers, and run drops them.
  await page.click('#startup');
  await page.$eval('#ostrel-config', (e) => { e.value = '{"tenant":"t"}'; });
  await page.$eval('#ostrel-form', (f) => f.requestSubmit());
  await page.clock.runFor(8000); // two poll ticks
  await settle();
  assert.deepEqual(shell.calls.map((c) => c.method), ['status', 'pause'], 'nothing else was sent');
  assert.equal((await banner(page)).hidden, true, 'a dropped action shows nothing');

  pending.answer(snapshot({ ...FOLDERS, paused: true }));
  await settle();
  const after = await enabledState(page);
  assert.equal(after.pause, true);
  assert.equal(after['add-folder'], true);
  assert.equal(await page.textContent('#status'), 'Sharing paused');
  await page.clock.runFor(4000);
  await settle();
  assert.equal(shell.callsOf('status').length, 2, 'polls resume once the action has ended');
});

const VALUES = [
  ['pause while sharing', snapshot(), '#pause', 'pause', true],
  ['pause while paused', snapshot({ paused: true }), '#pause', 'pause', false],
  ['disconnect', snapshot(), '#disconnect', 'disconnect', null],
  ['check connection', snapshot(), '#refresh', 'refresh', null],
  ['check for updates', snapshot(), '#update', 'update', null],
  ['tick start at sign-in', snapshot({ startup: false }), '#startup', 'startup', true],
  ['clear start at sign-in', snapshot({ startup: true }), '#startup', 'startup', false],
  ['pause posting', snapshot({ ostrel: { configured: true } }), '#ostrel-pause', 'ostrelPause', true],
  ['resume posting', snapshot({ ostrel: { configured: true, paused: true } }), '#ostrel-pause', 'ostrelPause', false],
  ['choose a folder', snapshot(), '#add-folder', 'chooseFolder', null],
  ['share a selected folder', snapshot({ ...FOLDERS, connection: { url: 'u', deviceId: { n: 5 } } }),
    'button:text-is("Share with your administrator")', 'source', { id: 'f1', action: 'share', deviceId: { n: 5 } }],
  ['remove a selected folder', snapshot(FOLDERS), '#sources .source:nth-child(1) button:text-is("Remove folder")',
    'source', { id: 'f1', action: 'remove' }],
  ['pause a shared folder', snapshot(FOLDERS), 'button:text-is("Pause folder")', 'source', { id: 's1', action: 'pause', paused: true }],
  ['resume a shared folder', snapshot(FOLDERS), 'button:text-is("Resume folder")', 'source', { id: 's2', action: 'pause', paused: false }],
  ['remove a shared folder', snapshot(FOLDERS), '#sources .source:nth-child(2) button:text-is("Remove folder")',
    'source', { id: 's1', action: 'remove' }],
  ['approve a folder request', snapshot(FOLDERS), 'button:text-is("Approve this folder")', 'runtimeConsent',
    { id: 'r1', digest: 'dg1', approved: true }],
  ['remove runtime access', snapshot(FOLDERS), 'button:text-is("Remove runtime access")', 'runtimeConsent',
    { id: 'r2', digest: 'dg2', approved: false }],
];
test('each control sends its method with its value', async () => {
  const { page, shell, settle, poll } = await env.open({ answers: { status: snapshot() } });
  for (const [name, status, selector, method, value] of VALUES) {
    await poll(status);
    shell.answer(method, status);
    const before = shell.calls.length;
    await page.click(selector);
    await settle();
    const sent = shell.calls.slice(before);
    assert.deepEqual(sent.map((c) => [c.method, c.value]), [[method, value]], name);
    if (method === 'source' && value.action === 'remove') assert.ok(!('paused' in sent[0].value), name);
  }
});

test('folder actions: progress text, success empties the line, a cancelled picker says so', async () => {
  const { page, shell, settle, held } = await env.open({ answers: { status: snapshot(FOLDERS) }, hold: ['chooseFolder', 'source'] });
  const PROGRESS = [
    ['#add-folder', held.chooseFolder, 'Waiting for your folder choice…'],
    ['button:text-is("Share with your administrator")', held.source, 'Sharing the folder…'],
    ['#sources .source:nth-child(1) button:text-is("Remove folder")', held.source, 'Removing the folder…'],
    ['button:text-is("Pause folder")', held.source, 'Updating the folder…'],
    ['#sources .source:nth-child(3) button:text-is("Remove folder")', held.source, 'Updating the folder…'],
  ];
  for (const [selector, queue, progress] of PROGRESS) {
    await page.click(selector);
    const pending = await queue.next();
    await settle();
    assert.deepEqual(await folderLine(page), { text: progress, className: 'hint' }, selector);
    pending.answer(snapshot(FOLDERS));
    await settle();
    assert.deepEqual(await folderLine(page), { text: '', className: 'hint' }, selector);
  }
  await page.click('#add-folder');
  (await held.chooseFolder.next()).answer(snapshot({ ...FOLDERS, folderPickerCancelled: true }));
  await settle();
  assert.deepEqual(await folderLine(page), { text: 'No folder selected.', className: 'hint' });
  assert.equal(shell.calls.length, 7);
});

const FAILURES = [
  ['a refused folder goes to the folder line', '#add-folder', 'chooseFolder', rejection('Choose a local folder'),
    { folder: { text: 'Choose a local folder', className: 'error' }, banner: { text: '', hidden: true } }],
  ['a failed row action goes to the folder line', 'button:text-is("Pause folder")', 'source',
    rejection('Tessway is checking for an update. Please try again shortly.'),
    { folder: { text: 'Tessway is checking for an update. Please try again shortly.', className: 'error' }, banner: { text: '', hidden: true } }],
  ['any other failure goes to the banner', '#pause', 'pause', rejection('Tessway is checking for an update. Please try again shortly.'),
    { folder: { text: '', className: 'hint' }, banner: { text: 'Tessway is checking for an update. Please try again shortly.', hidden: false } }],
  ['a lost dialog answer', '#disconnect', 'disconnect', rejection('Confirmation stopped'),
    { folder: { text: '', className: 'hint' }, banner: { text: 'Confirmation stopped', hidden: false } }],
  ['a rejection without a text', '#update', 'update', rejection({ code: 1 }),
    { folder: { text: '', className: 'hint' }, banner: { text: 'Tessway could not finish this action.', hidden: false } }],
  ['a snapshot without connected is a failure and is not drawn', '#refresh', 'refresh', unavailable('Tessway agent stopped'),
    { folder: { text: '', className: 'hint' }, banner: { text: 'Tessway agent stopped', hidden: false }, badge: 'Connected' }],
  ['a snapshot with connected and an error is drawn', '#refresh', 'refresh', snapshot({ error: 'Server unreachable' }),
    { folder: { text: '', className: 'hint' }, banner: { text: 'Server unreachable', hidden: false }, badge: 'Needs attention' }],
  ['a reply that breaks render: banner', '#refresh', 'refresh', snapshot({ activity: null }),
    { folder: { text: '', className: 'hint' }, banner: { text: TRY_AGAIN, hidden: false } }],
  ['a reply that breaks render: folder line', '#add-folder', 'chooseFolder', snapshot({ sources: {} }),
    { folder: { text: TRY_AGAIN, className: 'error' }, banner: { text: '', hidden: true } }],
  ['a null reply: banner', '#pause', 'pause', null,
    { folder: { text: '', className: 'hint' }, banner: { text: TRY_AGAIN, hidden: false } }],
];
for (const [name, selector, method, answer, expected] of FAILURES) {
  test(`run failure: ${name}`, async () => {
    const { page, settle } = await env.open({ answers: { status: snapshot(FOLDERS), [method]: answer } });
    await page.click(selector);
    await settle();
    assert.deepEqual(await folderLine(page), expected.folder);
    assert.deepEqual(await banner(page), expected.banner);
    if (expected.badge) assert.equal(await page.textContent('#status'), expected.badge);
    // The action ended: the buttons are back.
    assert.equal(await page.$eval('#pause', (b) => b.disabled), false);
  });
}

test('a refused start-at-sign-in change shows in the banner and the box keeps the tick until the next drawing', async () => {
  const { page, settle, poll } = await env.open({
    answers: { status: snapshot({ startup: false }), startup: rejection('Cannot change the startup setting') },
  });
  await page.click('#startup');
  await settle();
  assert.deepEqual(await banner(page), { text: 'Cannot change the startup setting', hidden: false });
  assert.equal(await page.$eval('#startup', (e) => e.checked), true);
  await poll();
  assert.equal(await page.$eval('#startup', (e) => e.checked), false);
  assert.deepEqual(await banner(page), { text: 'Cannot change the startup setting', hidden: false },
    'the failure outlasts the drawing');
});

// A failed action is seen where the person is: the banner opens inside the window, clear of the control
// that was used, and moves nothing on the page; it outlasts the polls, and the next action takes it away.
const SEEN_FAILURES = [
  // name, status, answers, the fields filled in, the control used, the window's edge it is scrolled near
  // (none: the page's top), used by keyboard, the message
  ['an Ostrel configuration that is not JSON, saved at the window\'s foot', snapshot(), {},
    { '#ostrel-config': '{company: Acme}' }, '#ostrel-save', 'end', false, 'Use valid configuration JSON.'],
  ['a Tally consent cancelled, saved at the window\'s top', snapshot(), { ostrelConfigure: rejection('Tally access was not enabled.') },
    { '#ostrel-config': '{"live":true}' }, '#ostrel-save', 'start', false, 'Tally access was not enabled.'],
  ['a refused pairing at the top of the page', snapshot({ connected: false, connection: undefined }),
    { pair: rejection('The connection code has expired.') }, { '#url': 'https://calvion.example.com', '#code': 'ABCD-1234' },
    '#pair-form button[type="submit"]', null, false, 'The connection code has expired.'],
  ['a failed update check at the foot of the page, by keyboard', snapshot(), { update: rejection('Update server unreachable') },
    {}, '#update', 'end', true, 'Update server unreachable'],
];
for (const [name, status, answers, fields, control, edge, byKeyboard, message] of SEEN_FAILURES) {
  test(`a failed action is seen: ${name}`, async () => {
    const { page, shell, settle, poll } = await env.open({ answers: { status, ...answers } });
    await page.click('summary:text-is("Configure accounting")');
    for (const [selector, text] of Object.entries(fields)) await page.fill(selector, text);
    // Focused without the smooth scroll a focus would start, which could still run while the place is measured.
    if (byKeyboard) await page.$eval(control, (e) => e.focus({ preventScroll: true }));
    // Whole inside the window, a little away from its edge, so that using it does not scroll it first.
    await page.$eval(control, (e, near) => {
      const box = e.getBoundingClientRect();
      if (near === 'start') window.scrollBy({ top: box.top - 40, behavior: 'instant' });
      else if (near === 'end') window.scrollBy({ top: box.bottom - window.innerHeight + 40, behavior: 'instant' });
      else window.scrollTo({ top: 0, behavior: 'instant' });
    }, edge);
    const where = () => page.evaluate((selector) => {
      const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
      return { control: box(document.querySelector(selector)), banner: box(document.getElementById('error')),
        height: window.innerHeight, width: document.documentElement.clientWidth };
    }, control);
    const before = await where();

    if (byKeyboard) await page.keyboard.press('Enter');
    else await page.click(control);
    await settle();
    assert.deepEqual(await banner(page), { text: message, hidden: false });
    const after = await where();
    // A banner at the top edge makes room above the page, which scrolls by as much: what shows stays.
    assert.deepEqual(after.control, before.control, 'nothing moved');
    const { banner: shown, control: used } = after;
    assert.ok(shown.top >= 0 && shown.bottom <= after.height && shown.left >= 0 && shown.right <= after.width,
      `the banner is inside the window: ${JSON.stringify(after)}`);
    assert.ok(shown.bottom <= used.top || shown.top >= used.bottom, `the banner keeps clear of the control: ${JSON.stringify(after)}`);

    await poll(status);
    await poll();
    assert.deepEqual(await banner(page), { text: message, hidden: false }, 'polls without an error keep it');

    shell.answer('update', status);
    await page.focus('#update');
    await page.keyboard.press('Enter');
    await settle();
    assert.deepEqual(await banner(page), { text: '', hidden: true }, 'the next action takes it away');
  });
}

test('a failure standing in the banner goes before a poll\'s own message, which shows once the person acts again', async () => {
  const { page, shell, settle, poll } = await env.open({ answers: { status: snapshot(), pause: rejection('Tessway agent stopped') } });
  await page.click('#pause');
  await settle();
  await poll(snapshot({ error: 'Server unreachable' }));
  assert.deepEqual(await banner(page), { text: 'Tessway agent stopped', hidden: false });
  shell.answer('pause', snapshot({ error: 'Server unreachable', paused: true }));
  await page.click('#pause');
  await settle();
  assert.deepEqual(await banner(page), { text: 'Server unreachable', hidden: false });
  await poll(snapshot());
  assert.deepEqual(await banner(page), { text: '', hidden: true });
});

test('refresh cycle: one poll at start, then one every 4 seconds', async () => {
  const { page, shell, settle } = await env.open({ answers: { status: snapshot() } });
  assert.deepEqual(shell.calls.map((c) => [c.method, c.value]), [['status', null]]);
  await page.clock.runFor(3999);
  await settle();
  assert.equal(shell.callsOf('status').length, 1);
  await page.clock.runFor(1);
  await settle();
  assert.equal(shell.callsOf('status').length, 2);
  await page.clock.runFor(12000);
  await settle();
  assert.equal(shell.callsOf('status').length, 5);
});

test('refresh cycle: polls overlap when a reply is slow, and each reply is drawn as it arrives', async () => {
  const { page, shell, settle } = await env.open({ answers: { status: snapshot() } });
  const slow = shell.hold('status');
  await page.clock.runFor(8000);
  const first = await slow.next();
  const second = await slow.next();
  second.answer(snapshot({ paused: true }));
  await settle();
  assert.equal(await page.textContent('#status'), 'Sharing paused');
  first.answer(snapshot({ error: 'late' }));
  await settle();
  assert.equal(await page.textContent('#status'), 'Needs attention', 'the reply that arrived last is what shows');
});

test('refresh cycle: a poll sent before an action started is still drawn during the action', async () => {
  const { page, shell, settle } = await env.open({ answers: { status: snapshot() } });
  const polls = shell.hold('status');
  const pauses = shell.hold('pause');
  await page.clock.runFor(4000);
  const poll = await polls.next();
  await page.click('#pause');
  const action = await pauses.next();
  poll.answer(snapshot({ connection: { name: 'Renamed', url: 'u' } }));
  await settle();
  assert.equal(await page.textContent('#computer'), 'Renamed');
  assert.equal(await page.$eval('#disconnect', (b) => b.disabled), true, 'the drawing keeps the buttons disabled while busy');
  action.answer(snapshot({ paused: true }));
  await settle();
  assert.equal(await page.textContent('#status'), 'Sharing paused');
});

test('refresh cycle: an exception while drawing a poll shows "Tessway is starting."', async () => {
  const { page } = await env.open({ answers: { status: snapshot({ sources: 7 }) } });
  assert.deepEqual(await banner(page), { text: 'Tessway is starting.', hidden: false });
});

const OSTREL_VALUES = [
  ['a bare configuration is wrapped', '{"tenant":"t-1","live":false}', { config: { tenant: 't-1', live: false } }],
  ['a value with config set goes unchanged', '{"config":{"tenant":"t"},"options":{"live":true}}',
    { config: { tenant: 't' }, options: { live: true } }],
  ['a config member that is not set is wrapped too', '{"config":"","x":1}', { config: { config: '', x: 1 } }],
  ['a JSON array is wrapped', '[1,2]', { config: [1, 2] }],
  ['a JSON number is wrapped', '5', { config: 5 }],
];
for (const [name, text, value] of OSTREL_VALUES) {
  test(`Ostrel form: ${name}`, async () => {
    const { page, shell, settle } = await env.open({ answers: { status: snapshot(), ostrelConfigure: snapshot() } });
    await page.click('summary:text-is("Configure accounting")');
    await page.fill('#ostrel-config', text);
    await page.click('#ostrel-save');
    await settle();
    assert.deepEqual(shell.callsOf('ostrelConfigure').map((c) => c.value), [value]);
    assert.equal(await page.inputValue('#ostrel-config'), text, 'the text area keeps its text');
  });
}

test('Ostrel form: a refused Tally consent shows in the banner', async () => {
  const { page, settle } = await env.open({
    answers: { status: snapshot(), ostrelConfigure: rejection('Tally access was not enabled.') },
  });
  await page.click('summary:text-is("Configure accounting")');
  await page.fill('#ostrel-config', '{"live":true}');
  await page.click('#ostrel-save');
  await settle();
  assert.deepEqual(await banner(page), { text: 'Tally access was not enabled.', hidden: false });
});

test('Ostrel form: text that is not JSON (or is null) is refused at once, even while an action runs; empty text never submits', async () => {
  const { page, shell, settle, held } = await env.open({ answers: { status: snapshot() }, hold: ['pause'] });
  await page.click('summary:text-is("Configure accounting")');
  for (const text of ['{"tenant":', 'null']) {
    await page.fill('#ostrel-config', text);
    await page.click('#ostrel-save');
    await settle();
    assert.deepEqual(await banner(page), { text: 'Use valid configuration JSON.', hidden: false }, text);
    await page.$eval('#error', (e) => { e.hidden = true; });
  }

  await page.click('#pause');
  const action = await held.pause.next();
  await page.fill('#ostrel-config', 'not json');
  await page.$eval('#ostrel-form', (f) => f.requestSubmit()); // the save button is disabled meanwhile
  await settle();
  assert.deepEqual(await banner(page), { text: 'Use valid configuration JSON.', hidden: false });
  action.answer(snapshot());
  await settle();

  // Required text: the browser's validation stops the submit before the page sees it.
  await page.fill('#ostrel-config', '');
  await page.click('#ostrel-save');
  await settle();
  assert.equal(await page.$eval('#ostrel-config', (e) => e.validity.valueMissing), true);
  assert.deepEqual(shell.callsOf('ostrelConfigure'), []);
});

test('pairing form: sends the three texts and empties the code before the call, on success and on failure', async () => {
  const { page, shell, settle, held } = await env.open({ answers: { status: snapshot({ connected: false, connection: undefined }) }, hold: ['pair'] });
  await page.fill('#url', 'https://calvion.example.com');
  await page.fill('#code', 'ABCD-1234');
  await page.fill('#name', 'Reception PC');
  await page.click('#pair-form button[type="submit"]');
  const first = await held.pair.next();
  assert.deepEqual(first.value, { url: 'https://calvion.example.com', code: 'ABCD-1234', name: 'Reception PC' });
  assert.equal(await page.inputValue('#code'), '', 'emptied before the reply');
  first.answer(rejection('The connection code has expired.'));
  await settle();
  assert.deepEqual(await banner(page), { text: 'The connection code has expired.', hidden: false });
  assert.equal(await page.inputValue('#code'), '');
  assert.equal(await page.inputValue('#url'), 'https://calvion.example.com');

  await page.fill('#code', 'WXYZ-9876');
  await page.press('#code', 'Enter');
  const second = await held.pair.next();
  assert.equal(second.value.code, 'WXYZ-9876');
  second.answer(snapshot());
  await settle();
  assert.equal(await page.inputValue('#code'), '');
  assert.equal(await page.$eval('#pair-form', (f) => f.hidden), true);
  assert.equal(shell.callsOf('pair').length, 2);
});

const INVALID_PAIRING = [
  ['everything empty', { url: '', code: '', name: '' }],
  ['no code', { url: 'https://calvion.example.com', code: '', name: 'PC' }],
  ['no computer name', { url: 'https://calvion.example.com', code: 'C', name: '' }],
  ['an address that is not an absolute URL', { url: 'calvion.example.com', code: 'C', name: 'PC' }],
];
test('pairing form: the browser\'s validation stops an incomplete form; nothing is sent', async () => {
  const { page, shell, settle } = await env.open({ answers: { status: snapshot({ connected: false, connection: undefined }), pair: snapshot() } });
  for (const [name, fields] of INVALID_PAIRING) {
    for (const [id, text] of Object.entries(fields)) await page.fill(`#${id}`, text);
    await page.click('#pair-form button[type="submit"]');
    await settle();
    assert.equal(await page.$eval('#pair-form', (f) => f.checkValidity()), false, name);
    assert.equal(await page.inputValue('#code'), fields.code, `${name}: no submit event, so the code stays`);
  }
  assert.deepEqual(shell.callsOf('pair'), []);
  assert.deepEqual(await banner(page), { text: '', hidden: true });
});
