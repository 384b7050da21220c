// The browser pilot panel: profile loads, destination readiness, the job it builds and its replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, rejection, elements, CLOCK_START } from './harness.mjs';

const env = usePage();

const FIXTURE_ORIGIN = 'https://supplier.tessway-fixture.invalid';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const HINT_NO_LIST = 'Choose Show existing profiles to select a destination.';
const HINT_NO_PROFILES = 'No existing profiles found. Open this browser once, then refresh the list.';
const HINT_CHOOSE = 'Choose a profile and save it as your default.';
const READY = 'Ready to open the selected destination.';

const ORIGINS = { unpacked: 'chrome-extension://unpacked-id', store: 'chrome-extension://store-id' };
const chromeProfiles = (extra = {}) => ({
  profiles: [{ key: 'Default', label: 'Personal' }, { key: 'Profile 1', label: 'Work' }],
  defaultProfile: 'Profile 1',
  origins: ORIGINS,
  ...extra,
});

const panel = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const select = el('pilot-profile');
  return {
    status: el('pilot-status').textContent,
    options: [...select.options].map((o) => [o.value, o.textContent]),
    profile: select.value,
    profileDisabled: select.disabled,
    startDisabled: el('pilot-start').disabled,
    rememberHidden: el('pilot-remember-label').hidden,
    privateHidden: el('pilot-private-note').hidden,
    receiptHidden: el('pilot-receipt').hidden,
    downloadHidden: el('pilot-download-label').hidden,
    channel: el('pilot-channel').value,
    storeDisabled: [...el('pilot-channel').options].find((o) => o.value === 'store').disabled,
  };
});

async function openPanel(answers = {}, options = {}) {
  const handle = await env.open({ answers: { status: snapshot(), browserProfiles: chromeProfiles(), ...answers }, ...options });
  assert.equal(await handle.page.$eval('#browser-pilot', (s) => s.hidden), false);
  return handle;
}

async function loadProfiles({ page, settle }) {
  await page.click('#pilot-profiles');
  await settle();
}

async function openFixture(page) {
  await page.click('summary:text-is("Temporary test fixture")');
}

test('markup state, then a load selects the default profile in mode "default" and makes the destination ready', async () => {
  const handle = await openPanel();
  const { page, shell } = handle;
  let shown = await panel(page);
  assert.equal(shown.status, HINT_NO_LIST);
  assert.equal(shown.startDisabled, true, 'a redraw does not enable start before a destination is ready');
  assert.equal(shown.profileDisabled, true);
  assert.equal(shown.receiptHidden, true);

  await loadProfiles(handle);
  assert.deepEqual(shell.callsOf('browserProfiles').map((c) => c.value), ['chrome']);
  shown = await panel(page);
  assert.deepEqual(shown.options, [['Default', 'Personal (Default)'], ['Profile 1', 'Work (Profile 1)']]);
  assert.equal(shown.profile, 'Profile 1');
  assert.equal(shown.profileDisabled, true, 'mode "default" fixes the profile');
  assert.equal(shown.startDisabled, false);
  assert.equal(shown.status, READY);

  // A poll redraws the page; start stays enabled while the destination is ready.
  await handle.poll();
  assert.equal((await panel(page)).startDisabled, false);
});

test('modes: specific and incognito select the first profile when none is selected and show their notes', async () => {
  const handle = await openPanel({ browserProfiles: chromeProfiles({ defaultProfile: undefined }) });
  const { page } = handle;
  await loadProfiles(handle);
  let shown = await panel(page);
  assert.equal(shown.profile, '', 'no default profile: nothing selected');
  assert.equal(shown.status, HINT_CHOOSE);
  assert.equal(shown.startDisabled, true);
  await handle.poll();
  assert.equal((await panel(page)).startDisabled, true, 'also after a redraw');

  await page.selectOption('#pilot-mode', 'specific');
  shown = await panel(page);
  assert.equal(shown.profile, 'Default');
  assert.equal(shown.profileDisabled, false);
  assert.equal(shown.rememberHidden, false);
  assert.equal(shown.privateHidden, true);
  assert.equal(shown.startDisabled, false);

  await page.selectOption('#pilot-profile', 'Profile 1');
  await page.selectOption('#pilot-mode', 'incognito');
  shown = await panel(page);
  assert.equal(shown.profile, 'Profile 1', 'a selected profile is kept');
  assert.equal(shown.rememberHidden, true);
  assert.equal(shown.privateHidden, false);

  await page.selectOption('#pilot-mode', 'default');
  shown = await panel(page);
  assert.equal(shown.profile, '');
  assert.equal(shown.startDisabled, true);
  assert.equal(shown.status, HINT_CHOOSE);
});

const LOAD_REPLIES = [
  ['no profiles', { profiles: [], origins: ORIGINS }, { options: [], status: HINT_NO_PROFILES }],
  ['an error without profiles', rejection('Chrome is not installed.'), { options: [], status: 'Chrome is not installed.' }],
  ['a reply without profiles', { origins: ORIGINS }, { options: [], status: HINT_NO_LIST }],
];
for (const [name, reply, expected] of LOAD_REPLIES) {
  test(`profile load: ${name}`, async () => {
    const handle = await openPanel({ browserProfiles: reply });
    await loadProfiles(handle);
    const shown = await panel(handle.page);
    assert.deepEqual(shown.options, expected.options);
    assert.equal(shown.status, expected.status);
    assert.equal(shown.startDisabled, true);
    assert.equal(shown.profileDisabled, true);
  });
}

test('a profile load answered after a change of browser is dropped, also when the browser was changed back', async () => {
  for (const switches of [['edge'], ['edge', 'chrome']]) {
    const handle = await openPanel({}, { hold: ['browserProfiles'] });
    const { page, held, settle } = handle;
    await page.click('#pilot-profiles');
    const load = await held.browserProfiles.next();
    for (const browser of switches) await page.selectOption('#pilot-browser', browser);
    load.answer(chromeProfiles());
    await settle();
    const shown = await panel(page);
    const label = `chrome -> ${switches.join(' -> ')}`;
    assert.deepEqual(shown.options, [], label);
    assert.equal(shown.status, HINT_NO_LIST, label);
    assert.equal(shown.startDisabled, true, label);
  }
});

test('of two loads in a row only the second reply is used, whichever arrives first', async () => {
  for (const order of [['first', 'second'], ['second', 'first']]) {
    const handle = await openPanel({}, { hold: ['browserProfiles'] });
    const { page, held, settle } = handle;
    await page.click('#pilot-profiles');
    const first = await held.browserProfiles.next();
    await page.click('#pilot-profiles');
    const second = await held.browserProfiles.next();
    const replies = {
      first: () => first.answer({ profiles: [{ key: 'old', label: 'Old' }], defaultProfile: 'old', origins: ORIGINS }),
      second: () => second.answer({ profiles: [{ key: 'new', label: 'New' }], defaultProfile: 'new', origins: ORIGINS }),
    };
    for (const which of order) {
      replies[which]();
      await settle();
    }
    const shown = await panel(page);
    assert.deepEqual(shown.options, [['new', 'New (new)']], order.join(' then '));
    assert.equal(shown.status, READY);
  }
});

test('edge disables the store extension and resets to the unpacked one; chrome enables it again', async () => {
  const handle = await openPanel();
  const { page } = handle;
  await page.selectOption('#pilot-channel', 'store');
  await loadProfiles(handle);
  await page.selectOption('#pilot-browser', 'edge');
  let shown = await panel(page);
  assert.equal(shown.channel, 'unpacked');
  assert.equal(shown.storeDisabled, true);
  assert.deepEqual(shown.options, [], 'a change of browser forgets the list');
  assert.equal(shown.status, HINT_NO_LIST);
  await page.selectOption('#pilot-browser', 'chrome');
  shown = await panel(page);
  assert.equal(shown.storeDisabled, false);
  assert.equal(shown.channel, 'unpacked');
});

const JOBS = [
  ['a report without download', { kind: 'report', download: false }, { recipe: 'sample-report.v1', scope: 'read', receiptHidden: false }],
  ['a report with download', { kind: 'report', download: true }, { recipe: 'sample-report.v1', scope: 'read-and-download', receiptHidden: false }],
  ['teaching, whatever the download box says', { kind: 'teach', download: true }, { recipe: 'teach-supplier.v1', scope: 'teach-draft', receiptHidden: true }],
];
for (const [name, choice, expected] of JOBS) {
  test(`start in a profile: ${name}`, async () => {
    const device = { id: 'pilot-device', key: [1, 2, 3] };
    const handle = await openPanel({
      browserDevice: { device },
      browserProfileStart: { id: 'job-reply-1', code: 'K7Q-22' },
    });
    const { page, shell, settle } = handle;
    await page.selectOption('#pilot-channel', 'store');
    await loadProfiles(handle);
    await page.selectOption('#pilot-mode', 'specific');
    await page.selectOption('#pilot-profile', 'Default');
    if (choice.download) await page.check('#pilot-download');
    await page.selectOption('#pilot-kind', choice.kind);
    assert.equal((await panel(page)).downloadHidden, choice.kind === 'teach');
    await page.click('#pilot-start');
    await settle();

    const sent = shell.calls.filter((c) => c.method.startsWith('browser') && c.method !== 'browserProfiles');
    assert.deepEqual(sent.map((c) => [c.method, c.method === 'browserDevice' ? c.value : '…']),
      [['browserDevice', null], ['browserProfileStart', '…']]);
    const request = sent[1].value;
    assert.deepEqual(Object.keys(request), ['browser', 'mode', 'profile', 'remember', 'distribution', 'job']);
    assert.deepEqual({ ...request, job: undefined }, {
      browser: 'chrome', mode: 'specific', profile: 'Default', remember: false, distribution: 'store', job: undefined,
    });
    const { job } = request;
    assert.match(job.id, UUID_V4);
    assert.deepEqual({ ...job, id: undefined }, {
      id: undefined,
      device,
      workspace: 'synthetic-supplier',
      browser: 'chrome',
      origin: ORIGINS.store,
      recipe: expected.recipe,
      expires: CLOCK_START + 300000, // the fake clock stands still at CLOCK_START
      scope: expected.scope,
    });

    const shown = await panel(page);
    assert.equal(shown.status, 'Select the sample tab with the extension and pair using K7Q-22. If the page is unavailable, install the matching extension in that profile and check its private-window permission.');
    assert.equal(shown.receiptHidden, expected.receiptHidden);
    assert.equal(shown.startDisabled, false);
  });
}

test('queue for the fixture: needs no profile list, sends the job alone with the fixture origin', async () => {
  const handle = await openPanel({ browserDevice: { device: 'dev-7' }, browserQueue: { id: 'q-1', code: 'FX-1' } });
  const { page, shell, settle } = handle;
  await openFixture(page);
  await page.selectOption('#pilot-browser', 'edge');
  await page.click('#pilot-queue');
  await settle();
  const queued = shell.callsOf('browserQueue');
  assert.equal(queued.length, 1);
  const job = queued[0].value;
  assert.deepEqual(Object.keys(job), ['id', 'device', 'workspace', 'browser', 'origin', 'recipe', 'expires', 'scope']);
  assert.equal(job.origin, FIXTURE_ORIGIN);
  assert.equal(job.browser, 'edge');
  assert.equal(job.device, 'dev-7');
  assert.equal(job.scope, 'read');
  assert.deepEqual(shell.callsOf('browserProfiles'), []);
  const shown = await panel(page);
  assert.equal(shown.status, 'Select the sample tab with the extension and pair using FX-1.');
  assert.equal(shown.receiptHidden, false);
  assert.equal(shown.startDisabled, true, 'still no destination for a start');

  // Each job gets a new id.
  await page.click('#pilot-queue');
  await settle();
  const ids = shell.callsOf('browserQueue').map((c) => c.value.id);
  assert.equal(new Set(ids).size, 2);
});

const NO_ORIGIN = [
  ['without a profile list', undefined],
  ['with a list that has no origin for the chosen extension', { profiles: [{ key: 'a', label: 'A' }], defaultProfile: 'a', origins: { store: 'x' } }],
  ['with a list that has no origins', { profiles: [{ key: 'a', label: 'A' }], defaultProfile: 'a' }],
];
for (const [name, reply] of NO_ORIGIN) {
  test(`a start ${name} sends nothing and shows the destination hint`, async () => {
    const handle = await openPanel({ browserProfiles: reply ?? chromeProfiles(), browserDevice: { device: 'd' } });
    const { page, shell, settle } = handle;
    if (reply) await loadProfiles(handle);
    // Force the click through, as a stale enabled button would.
    await page.$eval('#pilot-start', (b) => { b.disabled = false; b.click(); });
    await settle();
    assert.deepEqual(shell.calls.filter((c) => c.method === 'browserDevice' || c.method === 'browserProfileStart'), []);
    assert.equal((await panel(page)).status, reply ? READY : HINT_NO_LIST);
  });
}

test('failures: no device ends before a job is made; a start error shows as it is', async () => {
  const handle = await openPanel({ browserDevice: rejection('Pilot is not set up on this computer.') });
  const { page, shell, settle } = handle;
  await loadProfiles(handle);
  await page.click('#pilot-start');
  await settle();
  assert.equal((await panel(page)).status, 'Pilot is not set up on this computer.');
  assert.deepEqual(shell.callsOf('browserProfileStart'), []);

  shell.answer('browserDevice', { device: null });
  await page.click('#pilot-start');
  await settle();
  assert.equal((await panel(page)).status, '', 'no device and no error: the status line is emptied');

  shell.answer('browserDevice', { device: 'd' }).answer('browserProfileStart', { error: 'Browser profile is locked.' });
  await page.click('#pilot-start');
  await settle();
  const shown = await panel(page);
  assert.equal(shown.status, 'Browser profile is locked.');
  assert.equal(shown.receiptHidden, true);
  assert.equal(shown.startDisabled, false, 'the start is free again');
});

test('one start or queue at a time', async () => {
  const handle = await openPanel({ browserProfileStart: { id: 'a', code: 'C' }, browserQueue: { id: 'b', code: 'D' } }, { hold: ['browserDevice'] });
  const { page, shell, settle, held } = handle;
  await loadProfiles(handle);
  await page.selectOption('#pilot-mode', 'specific');
  await openFixture(page);
  await page.click('#pilot-start');
  const pending = await held.browserDevice.next();
  await settle();
  let shown = await panel(page);
  assert.equal(shown.startDisabled, true);
  await page.click('#pilot-queue');
  await page.selectOption('#pilot-profile', 'Default'); // updateDestination while starting keeps start disabled
  await settle();
  shown = await panel(page);
  assert.equal(shown.startDisabled, true);
  assert.equal(shown.profileDisabled, true);
  assert.equal(shell.callsOf('browserDevice').length, 1, 'the second click sent nothing');
  pending.answer({ device: 'd' });
  await settle();
  assert.equal(shell.callsOf('browserProfileStart').length, 1);
  assert.deepEqual(shell.callsOf('browserQueue'), []);
  shown = await panel(page);
  assert.equal(shown.startDisabled, false);
  assert.equal(shown.status, 'Select the sample tab with the extension and pair using C. If the page is unavailable, install the matching extension in that profile and check its private-window permission.');
});

test('a start in mode "specific" with remember ticked makes that profile the default for mode "default"', async () => {
  const handle = await openPanel({ browserDevice: { device: 'd' }, browserProfileStart: { id: 'j', code: 'C' } });
  const { page, shell, settle } = handle;
  await loadProfiles(handle);
  await page.selectOption('#pilot-mode', 'specific');
  await page.selectOption('#pilot-profile', 'Default');
  await page.check('#pilot-remember');
  await page.click('#pilot-start');
  await settle();
  assert.equal(shell.callsOf('browserProfileStart')[0].value.remember, true);
  await page.selectOption('#pilot-mode', 'default');
  assert.equal((await panel(page)).profile, 'Default');
});

test('every start sends remember as the box shows it, in every mode', async () => {
  const handle = await openPanel({ browserDevice: { device: 'd' }, browserProfileStart: { id: 'j', code: 'C' } });
  const { page, shell, settle } = handle;
  await loadProfiles(handle);
  for (const mode of ['default', 'specific', 'incognito']) {
    for (const ticked of [true, false]) {
      // The box shows only in mode "specific"; it keeps its tick when the mode changes.
      await page.selectOption('#pilot-mode', 'specific');
      await page.setChecked('#pilot-remember', ticked);
      await page.selectOption('#pilot-mode', mode);
      await page.click('#pilot-start');
      await settle();
      const request = shell.callsOf('browserProfileStart').at(-1).value;
      assert.deepEqual([request.mode, request.remember], [mode, ticked], `${mode}, ticked ${ticked}`);
    }
  }
});

const RECEIPTS = [
  ['title and date without download', { result: { title: 'March invoice', date: '2026-03-01' } }, 'March invoice · 2026-03-01 · '],
  ['all three', { result: { title: 'T', date: 'D' }, download: 'report.pdf' }, 'T · D · report.pdf'],
  ['a result without a title', { result: { date: 'D' }, download: 'f' }, ' · D · f'],
  ['no result yet', { pending: true }, 'Waiting for a reviewed result.'],
  ['an error', rejection('The request expired.'), 'The request expired.'],
];
test('receipt: asks for the last job\'s id and shows the result', async () => {
  const handle = await openPanel({ browserDevice: { device: 'd' }, browserProfileStart: { id: 'job-42', code: 'C' } });
  const { page, shell, settle } = handle;
  // Before any job the id is null.
  shell.answer('browserReceipt', { pending: true });
  await page.$eval('#pilot-receipt', (b) => { b.hidden = false; });
  await page.click('#pilot-receipt');
  await settle();
  assert.deepEqual(shell.callsOf('browserReceipt').map((c) => c.value), [null]);

  await loadProfiles(handle);
  await page.click('#pilot-start');
  await settle();
  for (const [name, reply, expected] of RECEIPTS) {
    shell.answer('browserReceipt', reply);
    await page.click('#pilot-receipt');
    await settle();
    assert.equal((await panel(page)).status, expected, name);
  }
  assert.ok(shell.callsOf('browserReceipt').slice(1).every((c) => c.value === 'job-42'));
});

test('revoke: sends no value and shows the outcome', async () => {
  const handle = await openPanel({ browserRevoke: { revoked: 1 } });
  const { page, shell, settle } = handle;
  await page.click('#pilot-revoke');
  await settle();
  assert.equal((await panel(page)).status, 'Request revoked. Queue a new request to continue.');
  shell.answer('browserRevoke', rejection('Nothing to revoke.'));
  await page.click('#pilot-revoke');
  await settle();
  assert.equal((await panel(page)).status, 'Nothing to revoke.');
  assert.deepEqual(shell.callsOf('browserRevoke').map((c) => c.value), [null, null]);
});

test('an action of the page disables the pilot\'s buttons; the pilot\'s own calls do not hold back polls', async () => {
  const handle = await openPanel({}, { hold: ['pause', 'browserDevice'] });
  const { page, shell, settle, held } = handle;
  await loadProfiles(handle);
  await page.click('#pause');
  const action = await held.pause.next();
  await settle();
  const shown = await elements(page, ['pilot-start', 'pilot-profiles', 'pilot-revoke']);
  assert.ok(Object.values(shown).every((e) => e.disabled));
  action.answer(snapshot());
  await settle();
  assert.equal((await panel(page)).startDisabled, false);

  await page.click('#pilot-start');
  await held.browserDevice.next();
  await page.clock.runFor(4000);
  await settle();
  assert.equal(shell.callsOf('status').length, 2, 'the poll went out while the pilot waited');
});

// A failure of the page's own actions stands in the banner until the person acts again: the pilot's
// actions count, whatever their answer.
const PILOT_ACTIONS = [
  // name, what the panel needs first, the control, its method's answer
  ['"Show existing profiles"', null, '#pilot-profiles', ['browserProfiles', chromeProfiles()]],
  ['"Revoke request"', null, '#pilot-revoke', ['browserRevoke', { revoked: 1 }]],
  ['"Revoke request" that fails', null, '#pilot-revoke', ['browserRevoke', rejection('Nothing to revoke.')]],
  ['"Open in selected profile"', loadProfiles, '#pilot-start', ['browserProfileStart', { id: 'j', code: 'C' }]],
  ['the fixture\'s queue', ({ page }) => openFixture(page), '#pilot-queue', ['browserQueue', { id: 'q', code: 'F' }]],
  ['"Check approved result"', async ({ page, settle }) => { await openFixture(page); await page.click('#pilot-queue'); await settle(); },
    '#pilot-receipt', ['browserReceipt', { pending: true }]],
];
for (const [name, prepare, control, [method, reply]] of PILOT_ACTIONS) {
  test(`an earlier failure's banner ends with the pilot's next action: ${name}`, async () => {
    const handle = await openPanel({ pause: rejection('Tessway agent stopped'), browserDevice: { device: 'd' },
      browserQueue: { id: 'q', code: 'F' }, [method]: reply });
    const { page, settle } = handle;
    if (prepare) await prepare(handle);
    await page.click('#pause');
    await settle();
    assert.deepEqual(await page.$eval('#error', (e) => [e.hidden, e.textContent]), [false, 'Tessway agent stopped']);
    await page.click(control);
    await settle();
    assert.deepEqual(await page.$eval('#error', (e) => [e.hidden, e.textContent]), [true, '']);
  });
}
