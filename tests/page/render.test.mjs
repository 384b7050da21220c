// Drawing status snapshots: what the page shows for each kind of snapshot the program sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, unavailable, rejection, elements, textsOf } from './harness.mjs';

const env = usePage();

const AT = Date.UTC(2026, 0, 2, 3, 4, 5);
const AT_SHOWN = '1/2/2026, 3:04:05 AM';
const DEFAULT_LIMIT = 'The connected Calvion sets the file size limit.';

// Each row (.source) of a list as the texts of its direct parts; buttons as "[label]".
function rows(page, listId) {
  return page.$$eval(`#${listId} > *`, (children) => children.map((child) => {
    if (!child.classList.contains('source')) return `${child.tagName.toLowerCase()}.${child.className}: ${child.textContent}`;
    return [...child.children].flatMap((part) => {
      if (part.classList.contains('actions')) return [...part.children].map((b) => `[${b.textContent}]`);
      if (part.tagName === 'DETAILS') return [`details: ${[...part.children].map((p) => p.textContent).join(' | ')}`];
      return [`${part.tagName.toLowerCase()}${part.className ? `.${part.className}` : ''}: ${part.textContent}`];
    });
  }));
}

test('before any snapshot the page shows its markup state', async () => {
  const { page, held, settle } = await env.open({ hold: ['status'] });
  await held.status.next(); // the first poll is out and not answered
  await settle();
  const shown = await elements(page, ['status', 'build-label', 'pair-form', 'connected', 'error', 'browser-pilot']);
  assert.equal(shown.status.text, 'Not connected');
  assert.equal(shown['build-label'].text, 'Windows & macOS · v0.2.0');
  assert.equal(shown['pair-form'].hidden, false);
  assert.equal(shown.connected.hidden, true);
  assert.equal(shown.error.hidden, true);
  assert.equal(shown['browser-pilot'].hidden, true);
});

test('agent unavailable: banner, badge, folder hint and an empty folder list, nothing else', async () => {
  const { page } = await env.open({ answers: { status: unavailable('Tessway agent stopped') } });
  const shown = await elements(page, ['error', 'status', 'share-hint', 'sources', 'folder-size-limit', 'build-label',
    'pair-form', 'connected', 'refresh', 'browser-pilot', 'update', 'update-message', 'startup-option',
    'runtime-list', 'activity-list']);
  assert.equal(shown.error.text, 'Tessway agent stopped');
  assert.equal(shown.error.hidden, false);
  assert.equal(shown.status.text, 'Needs attention');
  assert.equal(shown['share-hint'].text, 'Restart Tessway to open the folder picker.');
  assert.equal(shown.sources.text, '');
  assert.equal(shown['folder-size-limit'].text, DEFAULT_LIMIT);
  assert.equal(shown['build-label'].text, 'Personal · v0.2.0');
  assert.equal(shown['update-message'].text, 'Automatic updates will be available with a signed release.');
  assert.equal(shown['browser-pilot'].hidden, false);
  assert.equal(shown['startup-option'].hidden, false);
  assert.equal(shown.update.hidden, false);
  // The rest keeps the markup's state.
  assert.equal(shown['pair-form'].hidden, false);
  assert.equal(shown.connected.hidden, true);
  assert.equal(shown.refresh.hidden, true);
  assert.equal(shown['runtime-list'].text, '');
  assert.equal(shown['activity-list'].text, 'No file requests yet.');
});

test('agent unavailable after a connected drawing keeps the connection block and the other lists as drawn', async () => {
  const connected = snapshot({
    lastSync: AT,
    sources: [{ id: 's1', name: 'Invoices', root: '/home/me/Invoices', observed: { files: [{}], skipped: 0 } }],
    runtimeRequests: [{ id: 'r1', digest: 'd', sourceId: 's1', scope: 'folder', runtimeName: 'Ledger bot', company: 'Acme', maxAgeMs: 1000, approved: true }],
    activity: [{ ok: true, at: AT }],
  });
  const { page, poll } = await env.open({ answers: { status: connected } });
  await poll({ error: 'Tessway agent stopped' }); // a bare failure, without even the program's own keys
  const shown = await elements(page, ['status', 'error', 'connected', 'pair-form', 'refresh', 'computer', 'last-sync',
    'sources', 'runtime-list', 'activity-list', 'share-hint', 'browser-pilot', 'folder-size-limit']);
  assert.equal(shown.status.text, 'Needs attention');
  assert.equal(shown.error.text, 'Tessway agent stopped');
  assert.equal(shown.connected.hidden, false);
  assert.equal(shown['pair-form'].hidden, true);
  assert.equal(shown.refresh.hidden, false);
  assert.equal(shown.computer.text, 'Studio Mac');
  assert.equal(shown['last-sync'].text, `Last checked ${AT_SHOWN}`);
  assert.equal(shown.sources.text, '');
  assert.match(shown['runtime-list'].text, /^Ledger bot/);
  assert.equal(shown['activity-list'].text, `File read · ${AT_SHOWN}`);
  assert.equal(shown['share-hint'].text, 'Restart Tessway to open the folder picker.');
  assert.equal(shown['browser-pilot'].hidden, true, 'a reply without mode hides the pilot');
  assert.equal(shown['folder-size-limit'].text, DEFAULT_LIMIT);
});

test('not connected: pairing form, empty lists and no connection block', async () => {
  const { page } = await env.open({ answers: { status: snapshot({ connected: false, connection: undefined, paused: true, error: 'Pairing expired' }) } });
  const shown = await elements(page, ['status', 'error', 'pair-form', 'connected', 'refresh', 'share-hint', 'computer', 'server', 'diagnostics-note']);
  assert.equal(shown.status.text, 'Not connected');
  assert.equal(shown.error.text, 'Pairing expired');
  assert.equal(shown.error.hidden, false);
  assert.equal(shown['pair-form'].hidden, false);
  assert.equal(shown.connected.hidden, true);
  assert.equal(shown.refresh.hidden, true);
  assert.equal(shown['share-hint'].text, 'Choose a folder now. After you connect, you decide which folders to share.');
  assert.equal(shown.computer.text, '');
  assert.equal(shown.server.text, '');
  assert.equal(shown['diagnostics-note'].hidden, true);
  assert.deepEqual(await rows(page, 'sources'), ['p.empty: No folders shared yet.']);
  assert.deepEqual(await rows(page, 'runtime-list'),
    ['p.: No runtime file or folder requests. Prepare a computer source in Deploy to request access.']);
  assert.deepEqual(await rows(page, 'activity-list'), ['p.empty: No file requests yet.']);
});

test('connected personal: connection block, hints, labels and boxes', async () => {
  const { page } = await env.open({
    answers: { status: snapshot({ lastSync: '2026-01-02T03:04:05Z', startup: true, version: '1.4.0', updates: 'Up to date.' }) },
  });
  const shown = await elements(page, ['status', 'error', 'pair-form', 'connected', 'refresh', 'computer', 'server',
    'last-sync', 'pause', 'share-hint', 'diagnostics-note', 'build-label', 'update-message', 'mode-help', 'close-help', 'app-title']);
  assert.equal(shown.status.text, 'Connected');
  assert.equal(shown.error.hidden, true);
  assert.equal(shown.error.text, '');
  assert.equal(shown['pair-form'].hidden, true);
  assert.equal(shown.connected.hidden, false);
  assert.equal(shown.refresh.hidden, false);
  assert.equal(shown.computer.text, 'Studio Mac');
  assert.equal(shown.server.text, 'https://calvion.example.com');
  assert.equal(shown['last-sync'].text, `Last checked ${AT_SHOWN}`);
  assert.equal(shown.pause.text, 'Pause sharing');
  assert.equal(shown['share-hint'].text,
    'Sharing lets your Calvion administrator at https://calvion.example.com list and read files in the folder. Runtime access needs separate approval.');
  assert.equal(shown['diagnostics-note'].hidden, true);
  assert.equal(shown['build-label'].text, 'Personal · v1.4.0');
  assert.equal(shown['update-message'].text, 'Up to date.');
  assert.equal(shown['mode-help'].text, 'Personal Tessway runs while you are signed in.');
  assert.equal(shown['close-help'].text, 'Closing this window keeps Tessway in your tray. Use Quit to stop it.');
  assert.equal(shown['app-title'].text, 'Calvion Tessway');
  assert.equal(await page.$eval('#startup', (e) => e.checked), true);
});

const BUSINESS = [
  ['with its own name', 'Acme Ledger', 'Acme Ledger'],
  ['without serverName', undefined, 'this business'],
];
for (const [name, serverName, who] of BUSINESS) {
  test(`connected business ${name}: "${who}" in the server line, the hint and the share buttons`, async () => {
    const { page } = await env.open({
      answers: {
        status: snapshot({
          connection: { name: 'Front desk', url: 'https://acme.example.com', scope: 'business', serverName, deviceId: 7 },
          selectedFolders: [{ id: 'f1', name: 'Scans', root: '/srv/scans' }],
        }),
      },
    });
    const shown = await elements(page, ['server', 'share-hint', 'diagnostics-note', 'last-sync']);
    assert.equal(shown.server.text, `${who} · https://acme.example.com`);
    assert.equal(shown['share-hint'].text,
      `Sharing lets ${who} see file names and details. To read the files, its Owner or admin must connect the folder and you must approve access here.`);
    assert.equal(shown['diagnostics-note'].hidden, false);
    assert.equal(shown['last-sync'].text, 'Waiting for the first check');
    assert.deepEqual(await rows(page, 'sources'), [[
      'strong: Scans', 'small: /srv/scans', 'small: Only on this computer', `[Share with ${who}]`, '[Remove folder]',
    ]]);
    assert.equal(await page.$eval('#sources button', (b) => b.getAttribute('aria-describedby')), 'share-hint');
  });
}

const BADGES = [
  ['not connected wins over paused and error', { connected: false, paused: true, error: 'Server unreachable' }, 'Not connected', 'Server unreachable'],
  ['paused wins over error', { connected: true, paused: true, error: 'Server unreachable' }, 'Sharing paused', 'Server unreachable'],
  ['an error while connected needs attention', { connected: true, error: 'Server unreachable' }, 'Needs attention', 'Server unreachable'],
  ['connected and nothing wrong', { connected: true }, 'Connected', ''],
  ['a connected value that is not a boolean still counts as set', { connected: 1 }, 'Connected', ''],
];
for (const [name, overrides, badge, banner] of BADGES) {
  test(`badge: ${name}`, async () => {
    const { page } = await env.open({ answers: { status: snapshot(overrides) } });
    const shown = await elements(page, ['status', 'error', 'pause']);
    assert.equal(shown.status.text, badge);
    assert.equal(shown.error.text, banner);
    assert.equal(shown.error.hidden, banner === '');
    assert.equal(shown.pause.text, overrides.paused ? 'Resume sharing' : 'Pause sharing');
  });
}

const LIMITS = [
  [{ connected: true, maxFileBytes: 1572864 }, 'Up to 1.5 MiB per file on this connection.'],
  [{ connected: true, maxFileBytes: 1000000 }, 'Up to 0.95367431640625 MiB per file on this connection.'],
  [{ connected: true, maxFileBytes: 15728640 }, 'Up to 15 MiB per file on this connection.'],
  [{ connected: true, maxFileBytes: 0 }, DEFAULT_LIMIT],
  [{ connected: true }, DEFAULT_LIMIT],
  [{ connected: false, maxFileBytes: 1572864 }, DEFAULT_LIMIT],
];
test('size-limit line', async () => {
  const { page, poll } = await env.open({ answers: { status: snapshot() } });
  for (const [overrides, expected] of LIMITS) {
    await poll(snapshot(overrides));
    assert.equal(await page.textContent('#folder-size-limit'), expected, JSON.stringify(overrides));
  }
});

const OSTREL = [
  ['absent', undefined,
    ['Writes disabled', 'No accounting connector configured.', '', 'Last successful accounting sync: Never. ', 'Pause future posting']],
  ['not configured', { configured: false, writesEnabled: false },
    ['Writes disabled', 'No accounting connector configured.', '', 'Last successful accounting sync: Never. ', 'Pause future posting']],
  ['verification is tested before live_disabled', { configured: true, companyVerified: true, code: 'live_disabled' },
    ['Writes disabled', 'Accounting company verified.', '', 'Last successful accounting sync: Never. ', 'Pause future posting']],
  ['live access switched off', { configured: true, code: 'live_disabled' },
    ['Writes disabled', 'Live Tally access disabled.', '', 'Last successful accounting sync: Never. ', 'Pause future posting']],
  ['configured but not ready', { configured: true, code: 'offline' },
    ['Writes disabled', 'Tally is not ready. Check the intended company and connection.', '', 'Last successful accounting sync: Never. ', 'Pause future posting']],
  ['simulator writes, company, sync and paused',
    { configured: true, companyVerified: true, writesEnabled: true, mode: 'simulator', paused: true, lastSync: AT,
      company: { name: 'Acme Traders', guid: 'guid-1' }, tenantId: 'tenant-9' },
    ['Simulator writes enabled', 'Accounting company verified.', 'Intended company: Acme Traders · guid-1 · Tenant: tenant-9',
      `Last successful accounting sync: ${AT_SHOWN}. Future posting paused.`, 'Resume future posting']],
  ['approved posting', { configured: true, writesEnabled: true, mode: 'live' },
    ['Approved posting enabled', 'Tally is not ready. Check the intended company and connection.', '', 'Last successful accounting sync: Never. ', 'Pause future posting']],
];
test('accounting block', async () => {
  const { page, poll } = await env.open({ answers: { status: snapshot() } });
  for (const [name, ostrel, expected] of OSTREL) {
    await poll(snapshot({ ostrel }));
    const shown = await elements(page, ['ostrel-writes', 'ostrel-status', 'ostrel-company', 'ostrel-sync', 'ostrel-pause']);
    assert.deepEqual(Object.values(shown).map((e) => e.text), expected, name);
  }
  // The block is drawn for the agent-unavailable case too.
  await poll(unavailable());
  assert.equal(await page.textContent('#ostrel-status'), 'No accounting connector configured.');
});

test('folder list: selected folders, the connect link and shared folders with their state lines', async () => {
  const folders = {
    selectedFolders: [{ id: 'f1', name: 'Receipts', root: '/home/me/Receipts' }],
    sources: [
      { id: 's1', name: 'Both', root: '/a', paused: true, observed: { files: [], unavailable: true } },
      { id: 's2', name: 'Unscanned', root: '/b' },
      { id: 's3', name: 'One', root: '/c', observed: { files: [{ n: 1 }], skipped: 4 } },
      { id: 's4', name: 'Gone', root: '/d', observed: { files: [], unavailable: true } },
      { id: 's5', name: 'Big', root: '/e', observed: { files: [{}, {}], skipped: 0, limited: true } },
    ],
  };
  const sharedRows = [
    ['strong: Both', 'small: /a', 'small: Sharing paused', '[Resume folder]', '[Remove folder]'],
    ['strong: Unscanned', 'small: /b', 'small: 0 available files · 0 skipped', '[Pause folder]', '[Remove folder]'],
    ['strong: One', 'small: /c', 'small: 1 available file · 4 skipped', '[Pause folder]', '[Remove folder]'],
    ['strong: Gone', 'small: /d', 'small: Folder unavailable', '[Pause folder]', '[Remove folder]'],
    ['strong: Big', 'small: /e', 'small: 2 available files · 0 skipped',
      'small: Scan limit reached. Choose a smaller folder to include every file.', '[Pause folder]', '[Remove folder]'],
  ];
  const { page, poll } = await env.open({ answers: { status: snapshot({ connected: false, ...folders }) } });
  assert.deepEqual(await rows(page, 'sources'), [
    ['strong: Receipts', 'small: /home/me/Receipts', 'small: Only on this computer', '[Remove folder]'],
    'a.: Connect this computer to share a folder',
    ...sharedRows,
  ]);
  assert.equal(await page.$eval('#sources a', (a) => a.getAttribute('href')), '#connection');

  await poll(snapshot(folders));
  assert.deepEqual(await rows(page, 'sources'), [
    ['strong: Receipts', 'small: /home/me/Receipts', 'small: Only on this computer', '[Share with your administrator]', '[Remove folder]'],
    ...sharedRows,
  ]);
  assert.deepEqual(await page.$$eval('#sources button', (list) => list.map((b) => b.className)),
    Array(12).fill('secondary'));

  // Shared folders only: no link, no empty line.
  await poll(snapshot({ connected: false, sources: folders.sources.slice(0, 1) }));
  assert.equal((await rows(page, 'sources')).length, 1);
});

test('runtime list: folder and file scope, the folder name lookup and the buttons', async () => {
  const { page } = await env.open({
    answers: {
      status: snapshot({
        sources: [{ id: 's1', name: 'Invoices', root: '/inv' }, { id: 2, name: '', root: '/unnamed' }],
        runtimeRequests: [
          { id: 'r1', digest: 'd1', sourceId: 's1', scope: 'folder', runtimeName: 'Ledger bot', company: 'Acme',
            runtimeId: 'rt-1', publicKeyHash: 'ab:cd', revision: 3, maxAgeMs: 300000, approved: false },
          { id: 'r2', digest: 'd2', sourceId: 'missing', scope: 'file', path: 'jan/summary.pdf', runtimeName: 'Reader',
            company: 'Beta', runtimeId: 'rt-2', publicKeyHash: 'ef', revision: 'rev-b', maxAgeMs: 1500, approved: false },
          { id: 'r3', digest: 'd3', sourceId: '2', scope: 'files', path: 'x.csv', runtimeName: 'Strict', company: 'Gamma',
            runtimeId: 'rt-3', publicKeyHash: '00', revision: 1, maxAgeMs: 60000, approved: true },
          { id: 'r4', digest: 'd4', sourceId: 2, scope: 'folder', runtimeName: 'Unnamed', company: 'Delta',
            runtimeId: 'rt-4', publicKeyHash: '11', revision: 2, maxAgeMs: 0, approved: true },
        ],
      }),
    },
  });
  const FOLDER_NOTE = 'p.hint: This Calvion will be able to list and read every shared file in this folder, now and as files are added or changed. Access is read-only: Tessway never changes, moves or deletes your files.';
  assert.deepEqual(await rows(page, 'runtime-list'), [
    ['strong: Ledger bot', 'small: Organization: Acme', 'small: Whole folder: Invoices', FOLDER_NOTE,
      'small: Maximum source age: 300 seconds', 'small: Awaiting your consent',
      'details: Runtime identity | Target: rt-1 | Key fingerprint: ab:cd | Binding revision: 3', '[Approve this folder]'],
    ['strong: Reader', 'small: Organization: Beta', 'small: Unavailable folder / jan/summary.pdf',
      'small: Maximum source age: 1.5 seconds', 'small: Awaiting your consent',
      'details: Runtime identity | Target: rt-2 | Key fingerprint: ef | Binding revision: rev-b', '[Approve this file]'],
    // "2" does not equal 2: the lookup is exact
    ['strong: Strict', 'small: Organization: Gamma', 'small: Unavailable folder / x.csv',
      'small: Maximum source age: 60 seconds', 'small: Runtime access allowed',
      'details: Runtime identity | Target: rt-3 | Key fingerprint: 00 | Binding revision: 1', '[Remove runtime access]'],
    // a matching folder without a name
    ['strong: Unnamed', 'small: Organization: Delta', 'small: Whole folder: Unavailable folder', FOLDER_NOTE,
      'small: Maximum source age: 0 seconds', 'small: Runtime access allowed',
      'details: Runtime identity | Target: rt-4 | Key fingerprint: 11 | Binding revision: 2', '[Remove runtime access]'],
  ]);
  assert.deepEqual(await page.$$eval('#runtime-list button', (list) => list.map((b) => b.className)),
    ['primary', 'primary', 'secondary', 'secondary']);
  assert.deepEqual(await page.$$eval('#runtime-list details', (list) => list.map((d) => d.open)), [false, false, false, false]);
});

test('activity is drawn newest first', async () => {
  const { page, poll } = await env.open({
    answers: {
      status: snapshot({
        activity: [
          { ok: true, at: AT },
          { ok: false, at: '2026-01-02T03:05:00Z' },
          { ok: true, at: AT + 3600000 },
        ],
      }),
    },
  });
  assert.deepEqual(await rows(page, 'activity-list'), [
    'p.activity-row: File read · 1/2/2026, 4:04:05 AM',
    'p.activity-row: File unavailable · 1/2/2026, 3:05:00 AM',
    `p.activity-row: File read · ${AT_SHOWN}`,
  ]);
  await poll(snapshot({ activity: [] }));
  assert.deepEqual(await rows(page, 'activity-list'), ['p.empty: No file requests yet.']);
});

test('the build label falls back to 0.2.0 and the pilot shows only for mode "personal"', async () => {
  const { page, poll } = await env.open({ answers: { status: snapshot({ version: '' }) } });
  const read = () => elements(page, ['build-label', 'browser-pilot']);
  let shown = await read();
  assert.equal(shown['build-label'].text, 'Personal · v0.2.0');
  assert.equal(shown['browser-pilot'].hidden, false);
  for (const mode of ['office', undefined, 'Personal']) {
    await poll(snapshot({ mode, version: undefined }));
    shown = await read();
    assert.equal(shown['build-label'].text, 'Personal · v0.2.0');
    assert.equal(shown['browser-pilot'].hidden, true, String(mode));
  }
});

test('texts from the snapshot go in as plain text, never as markup', async () => {
  const evil = '<img src=x id=injected><b>bold</b>';
  const { page } = await env.open({
    answers: {
      status: snapshot({
        error: evil,
        connection: { name: evil, url: evil, scope: 'business', serverName: evil },
        selectedFolders: [{ id: 'f', name: evil, root: evil }],
        sources: [{ id: 's', name: evil, root: evil }],
        runtimeRequests: [{ id: 'r', sourceId: 's', scope: 'file', path: evil, runtimeName: evil, company: evil,
          runtimeId: evil, publicKeyHash: evil, revision: evil, maxAgeMs: 1000 }],
        ostrel: { configured: true, company: { name: evil, guid: evil }, tenantId: evil },
        updates: evil,
      }),
    },
  });
  assert.equal(await page.$$eval('img, b', (list) => list.length), 0);
  const shown = await elements(page, ['error', 'computer', 'update-message', 'ostrel-company']);
  assert.equal(shown.error.text, evil);
  assert.equal(shown.computer.text, evil);
  assert.equal(shown['update-message'].text, evil);
  assert.equal(shown['ostrel-company'].text, `Intended company: ${evil} · ${evil} · Tenant: ${evil}`);
  assert.ok((await textsOf(page, '#runtime-list strong')).every((t) => t === evil));
});

const BROKEN = [
  ['sources not a list', { sources: 'none' }],
  ['sources missing', { sources: undefined }],
  ['activity missing', { activity: undefined }],
  ['an observed scan without files', { sources: [{ id: 's', name: 'n', root: '/r', observed: { skipped: 1 } }] }],
];
for (const [name, overrides] of BROKEN) {
  test(`a snapshot that breaks the types stops the drawing and the poll reports "Tessway is starting." (${name})`, async () => {
    const { page, poll } = await env.open({ answers: { status: snapshot() } });
    await poll(snapshot({ ...overrides, paused: true }));
    const shown = await elements(page, ['error', 'status']);
    assert.equal(shown.error.text, 'Tessway is starting.');
    assert.equal(shown.error.hidden, false);
    assert.equal(shown.status.text, 'Sharing paused', 'what was drawn before the break stays');
  });
}

test('the folder feedback is cleared only when connected turns exactly false', async () => {
  const { page, shell, poll, settle } = await env.open({ answers: { status: snapshot() } });
  shell.answer('chooseFolder', rejection('Choose a local folder'));
  await page.click('#add-folder');
  await settle();
  const feedback = () => page.$eval('#folder-feedback', (e) => [e.textContent, e.className]);
  assert.deepEqual(await feedback(), ['Choose a local folder', 'error']);
  await poll(snapshot({ paused: true }));
  assert.deepEqual(await feedback(), ['Choose a local folder', 'error']);
  await poll(unavailable());
  assert.deepEqual(await feedback(), ['Choose a local folder', 'error'], 'a snapshot without connected is not "exactly false"');
  await poll(snapshot({ connected: false }));
  assert.deepEqual(await feedback(), ['Choose a local folder', 'error'], 'the last drawn snapshot had no connected');
  await poll(snapshot());
  await page.click('#add-folder');
  await settle();
  await poll(snapshot({ connected: false }));
  assert.deepEqual(await feedback(), ['', 'hint']);
});
