// The served document, element by element: every element's tag, its exact set of attributes (so a lost
// role, aria-*, type, required or maxlength shows) and its initial text, read from the page as the browser
// parsed it, before any script has run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './harness.mjs';

const env = usePage();

const PLACEHOLDER = /^https:\/\/[a-z0-9-]+(\.[a-z0-9-]+)+\/?$/; // an example server address, secure

// [selector, tag, attributes, text]. Attributes are the element's whole set; a RegExp matches a value.
// Text is the element's text with runs of blanks made one (a <br> reads as "\n"); { own } is the text of
// the element's own text nodes only (a label beside the control it wraps); null leaves the text unchecked.
// A selector that matches several elements (or none) takes a list of attribute sets and a list of texts,
// one per element in document order.
const number = (section, n) => [`#${section} > .section-head > div > span.number`, 'span', { class: 'number' }, n];
const heading = (section, text) => [`#${section} > .section-head > div > h2`, 'h2', {}, text];
const READ_ONLY = (section) => [`#${section} > .section-head > span.badge`, 'span', { class: 'badge' }, 'Read only'];

const MARKUP = [
  // document and sidebar
  ['html', 'html', { lang: 'en' }, null],
  ['head > meta[charset]', 'meta', { charset: 'UTF-8' }, ''],
  ['head > meta[name="viewport"]', 'meta', { name: 'viewport', content: 'width=device-width,initial-scale=1' }, ''],
  ['head > title', 'title', {}, 'Calvion Tessway'],
  ['body > div.shell', 'div', { class: 'shell' }, null],
  ['.shell > aside > .brand', 'div', { class: 'brand' }, 'Calvion Tessway'],
  ['.brand > span:first-child', 'span', { class: 'brand-mark', 'aria-hidden': 'true' }, ''],
  ['.brand > span:last-child', 'span', { class: 'brand-name' }, 'Calvion Tessway'],
  ['aside > p.eyebrow', 'p', { class: 'eyebrow' }, 'THIS COMPUTER'],
  ['aside > nav', 'nav', { 'aria-label': 'Tessway settings' }, null],
  ['nav > a', 'a',
    [{ href: '#connection' }, { href: '#folders' }, { href: '#runtime-access' }, { href: '#ostrel' }, { href: '#activity' }, { href: '#updates' }],
    ['Connection 01', 'Shared folders 02', 'Runtime access 03', 'Ostrel accounting', 'Activity 04', 'Updates 05']],
  ['nav > a > span', 'span', [{}, {}, {}, {}, {}], ['01', '02', '03', '04', '05']],
  ['aside > .aside-bottom', 'div', { class: 'aside-bottom' }, { own: 'Read-only access' }],
  ['.aside-bottom > span.dot', 'span', { class: 'dot' }, ''],
  ['.aside-bottom > p', 'p', {}, 'Only folders you choose.\nAlways under your control.'],
  ['.aside-bottom > small', 'small', { id: 'build-label' }, 'Windows & macOS \u00b7 v0.2.0'],

  // main column
  ['main > section', 'section', [{ id: 'connection' }, { id: 'folders' }, { id: 'runtime-access' }, { id: 'ostrel' },
    { id: 'browser-pilot', hidden: '' }, { id: 'activity' }, { id: 'updates' }], Array(7).fill(null)],
  ['main > section > .section-head', 'div', Array(6).fill({ class: 'section-head' }), Array(6).fill(null)],
  ['main > header > div', 'div', {}, null],
  ['.shell > main > header > div > h1', 'h1', { id: 'app-title' }, 'Calvion Tessway'],
  ['main > header > div > p', 'p', {}, 'Share selected folders with your Calvion.'],
  ['main > header > span', 'span', { id: 'status', class: 'badge' }, 'Not connected'],
  ['main > header + p', 'p', { id: 'error', class: 'error', role: 'alert', hidden: '' }, ''],
  ['main > footer', 'footer', { id: 'close-help' }, 'Closing this window keeps Tessway in your tray. Use Quit to stop it.'],

  // connection
  number('connection', '01'),
  heading('connection', 'Connection'),
  ['#connection > .section-head > button', 'button', { id: 'refresh', class: 'secondary', hidden: '' }, 'Check connection'],
  ['#connection > form', 'form', { id: 'pair-form' }, null],
  ['#pair-form > p:first-child', 'p', {},
    'Enter the Calvion address and the connection code you were given. Your company\'s Owner or admin makes the code in Calvion, in Documents under Computers; an administrator using Calvion Studio makes it under Connected computers.'],
  ['#pair-form > p:first-child > strong', 'strong', [{}, {}, {}], ['Documents', 'Computers', 'Connected computers']],
  ['#pair-form > label', 'label', {}, { own: 'Calvion address' }],
  ['#pair-form > label > input', 'input', { id: 'url', type: 'url', required: '', autocomplete: 'off', placeholder: PLACEHOLDER }, ''],
  ['#pair-form > div', 'div', { class: 'fields' }, null],
  ['#pair-form > div.fields > label', 'label', [{}, {}], [{ own: 'Connection code' }, { own: 'Computer name' }]],
  ['.fields > label:first-child > input', 'input',
    { id: 'code', type: 'password', required: '', autocomplete: 'off', spellcheck: 'false' }, ''],
  ['.fields > label:last-child > input', 'input',
    { id: 'name', required: '', maxlength: '100', autocomplete: 'off', value: 'My computer' }, ''],
  ['#pair-form > p.hint', 'p', { class: 'hint' },
    'Connecting shares nothing by itself. You choose the folders, and reading their files needs your consent on this computer.'],
  ['#pair-form > button', 'button', { type: 'submit', class: 'primary' }, 'Connect this computer \u2192'],
  ['#pair-form > button > span', 'span', {}, '\u2192'],
  ['#connection > div:not(.section-head)', 'div', { id: 'connected', hidden: '' }, null],
  ['#connected > div', 'div', [{ class: 'connection-info' }, { class: 'actions' }], [null, null]],
  ['.connection-info > strong', 'strong', { id: 'computer' }, ''],
  ['.connection-info > span', 'span', { id: 'server' }, ''],
  ['.connection-info > small', 'small', { id: 'last-sync' }, ''],
  ['#connected > .actions > button', 'button',
    [{ id: 'pause', class: 'secondary' }, { id: 'disconnect', class: 'quiet danger' }], ['Pause sharing', 'Disconnect computer']],

  // shared folders
  number('folders', '02'),
  heading('folders', 'Shared folders'),
  READ_ONLY('folders'),
  ['#folders > .section-head + p', 'p', { id: 'share-hint', class: 'hint' },
    'Choose a folder now. After you connect, you decide which folders to share.'],
  ['#folders > div', 'div', [{ class: 'section-head' }, { id: 'sources' }], [null, '']],
  ['#folders > #sources + p', 'p', { id: 'folder-feedback', class: 'hint', role: 'status', 'aria-live': 'polite' }, ''],
  ['#folders > button', 'button', { id: 'add-folder', class: 'secondary', 'aria-describedby': 'share-hint folder-feedback', disabled: '' },
    'Choose a folder +'],
  ['#add-folder > span', 'span', { 'aria-hidden': 'true' }, '+'],
  ['#folders > button + p', 'p', { class: 'hint' },
    'CSV, text, JSON, PDF, Word and Excel files. The connected Calvion sets the file size limit. Each folder scan lists up to 500 files. Hidden and linked files are excluded.'],
  ['#folders > button + p > span', 'span', { id: 'folder-size-limit' }, 'The connected Calvion sets the file size limit.'],

  // runtime access
  number('runtime-access', '03'),
  heading('runtime-access', 'Runtime access'),
  READ_ONLY('runtime-access'),
  ['#runtime-access > p', 'p', { class: 'hint' },
    'Allow a named Calvion runtime to read a specific file, or to list and read every shared file in one folder. Access is always read-only. Review the target, file or folder before approving. Removing access blocks new local reads immediately; the server sees the change on the next connection or when its freshness limit expires.'],
  ['#runtime-access > p + div', 'div', { id: 'runtime-list' }, ''],

  // Ostrel accounting: heading and badge directly in the head, no number
  ['#ostrel > .section-head > h2', 'h2', {}, 'Ostrel accounting'],
  ['#ostrel > .section-head > span', 'span', { id: 'ostrel-writes', class: 'badge' }, 'Writes disabled'],
  ['#ostrel > .section-head > div', 'div', [], []],
  ['#ostrel > p', 'p',
    [{ id: 'ostrel-status' }, { id: 'ostrel-company', class: 'hint' }, { id: 'ostrel-sync', class: 'hint' }, { class: 'hint' }],
    ['No accounting connector configured.', '', '',
      'A connected tessway does not mean Tally is ready. Pending posting jobs are retained when paused.']],
  ['#ostrel > button', 'button', { id: 'ostrel-pause', class: 'secondary', disabled: '' }, 'Pause future posting'],
  ['#ostrel > details', 'details', {}, null],
  ['#ostrel > details > summary', 'summary', {}, 'Configure accounting'],
  ['#ostrel > details > p', 'p', { class: 'hint' },
    'Use the same reviewed configuration as Calvion, bound to this device and tenant. Live connectivity and writes default to disabled. Local enablement needs separate authorization; posting also requires the accountant, licence, backup and test-company evidence.'],
  ['#ostrel > details > form', 'form', { id: 'ostrel-form' }, null],
  ['#ostrel-form > label', 'label', {}, { own: 'Ostrel configuration JSON' }],
  ['#ostrel-form > label > textarea', 'textarea', { id: 'ostrel-config', rows: '6', required: '' }, ''],
  ['#ostrel-form > button', 'button', { id: 'ostrel-save', type: 'submit', class: 'secondary' }, 'Save Ostrel configuration'],

  // browser pilot: a bare heading, no head block
  ['#browser-pilot > .section-head', 'div', [], []],
  ['#browser-pilot > h2:first-child', 'h2', {}, 'Supervised browser pilot'],
  ['#browser-pilot > h2 + p', 'p', {},
    'Open a fictional supplier page in the browser profile you choose. Each request expires after five minutes.'],
  ['#browser-pilot > label', 'label',
    [{}, {}, {}, { id: 'pilot-remember-label', hidden: '' }, {}, {}, { id: 'pilot-download-label' }],
    [{ own: 'Browser' }, { own: 'Window' }, { own: 'Profile' }, { own: 'Use this as my default for this browser' },
      { own: 'Installed extension' }, { own: 'Destination' }, { own: 'Allow one local sample download' }]],
  ['#browser-pilot > label > select', 'select',
    [{ id: 'pilot-browser' }, { id: 'pilot-mode' }, { id: 'pilot-profile', disabled: '' }, { id: 'pilot-channel' }, { id: 'pilot-kind' }],
    [null, null, null, null, null]],
  ['#browser-pilot > label > input', 'input',
    [{ id: 'pilot-remember', type: 'checkbox' }, { id: 'pilot-download', type: 'checkbox' }], ['', '']],
  ['#pilot-browser > option', 'option', [{ value: 'chrome', selected: '' }, { value: 'edge' }], ['Chrome', 'Edge']],
  ['#pilot-mode > option', 'option', [{ value: 'default', selected: '' }, { value: 'specific' }, { value: 'incognito' }],
    ['My default profile', 'Choose a profile', 'Incognito or InPrivate window']],
  ['#pilot-profile > option', 'option', [{}], ['Show existing profiles first']],
  ['#pilot-channel > option', 'option', [{ value: 'unpacked', selected: '' }, { value: 'store' }],
    ['Pilot ZIP (version 0.1.1 or newer)', 'Chrome Web Store (version 0.1.1 or newer)']],
  ['#pilot-kind > option', 'option', [{ value: 'report', selected: '' }, { value: 'teach' }], ['Sample report', 'Teach order and month steps']],
  ['#browser-pilot > button', 'button', { id: 'pilot-profiles', class: 'secondary' }, 'Show existing profiles'],
  ['#browser-pilot > p.hint', 'p', [{ id: 'pilot-private-note', class: 'hint', hidden: '' }, { class: 'hint' }], [
    'Private windows have a separate sign-in session. Allow the extension in private windows for this profile first, and restart the browser if it asks. An approved receipt or saved file can remain on this computer.',
    'Opening a sample connects this extension to personal Tessway for your OS user. In the chosen tab, click the extension and approve the job.',
  ]],
  ['#browser-pilot > div', 'div', { class: 'actions' }, null],
  ['#browser-pilot > .actions > button', 'button',
    [{ id: 'pilot-start', class: 'primary', disabled: '' }, { id: 'pilot-revoke', class: 'secondary' }, { id: 'pilot-receipt', class: 'secondary', hidden: '' }],
    ['Open in selected profile', 'Revoke request', 'Check approved result']],
  ['#browser-pilot > .actions + p', 'p', { id: 'pilot-status', role: 'status' }, 'Choose Show existing profiles to select a destination.'],
  ['#browser-pilot > details', 'details', {}, null],
  ['#browser-pilot > details > summary', 'summary', {}, 'Temporary test fixture'],
  ['#browser-pilot > details > button', 'button', { id: 'pilot-queue', class: 'secondary' }, 'Queue selected request for the isolated fixture'],

  // activity: no right-hand element
  number('activity', '04'),
  heading('activity', 'Activity'),
  ['#activity > .section-head > *', 'div', [{}], [null]],
  ['#activity > p', 'p', { id: 'diagnostics-note', class: 'hint', hidden: '' },
    'A business Owner or admin can request the Tessway version, sharing status, folder counts and recent error codes. File names, paths and contents stay out of the report.'],
  ['#activity > p + div', 'div', { id: 'activity-list' }, null],
  ['#activity-list > *', 'p', [{ class: 'empty' }], ['No file requests yet.']],

  // updates and start-up: no right-hand element
  number('updates', '05'),
  heading('updates', 'Updates & startup'),
  ['#updates > .section-head > *', 'div', [{}], [null]],
  ['#updates > label', 'label', { id: 'startup-option', class: 'consent' }, { own: 'Start Tessway when I sign in' }],
  ['#startup-option > input', 'input', { id: 'startup', type: 'checkbox' }, ''],
  ['#updates > p', 'p', [{ id: 'update-message', class: 'hint' }, { id: 'mode-help', class: 'hint' }],
    ['', 'Personal Tessway runs while you are signed in.']],
  ['#updates > button', 'button', { id: 'update', class: 'secondary' }, 'Check for updates'],
  ['#updates > div:not(.section-head)', 'div', { id: 'office-updates', hidden: '' }, null],
];

// Every element of the page, as the browser parsed it.
function readElements(page, selectors) {
  return page.evaluate((list) => {
    const textOf = (node) => {
      if (node.nodeType === Node.TEXT_NODE) return node.data.replace(/\s+/g, ' ');
      if (node.nodeName === 'BR') return '\n';
      return [...node.childNodes].map(textOf).join('');
    };
    const tidy = (text) => text.split('\n').map((part) => part.replace(/ +/g, ' ').trim()).join('\n');
    return list.map((selector) => [...document.querySelectorAll(selector)].map((el) => ({
      tag: el.tagName.toLowerCase(),
      attributes: Object.fromEntries([...el.attributes].map((a) => [a.name, a.value])),
      text: tidy(textOf(el)),
      own: tidy([...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map(textOf).join(' ')),
    })));
  }, selectors);
}

function checkAttributes(actual, expected, where) {
  assert.deepEqual(Object.keys(actual).sort(), Object.keys(expected).sort(), `${where}: attributes`);
  for (const [name, value] of Object.entries(expected)) {
    if (value instanceof RegExp) assert.match(actual[name], value, `${where}: ${name}`);
    else assert.equal(actual[name], value, `${where}: ${name}`);
  }
}

test('the served document holds every element with its attributes and initial text, and nothing else on them', async () => {
  const context = await env.browser.newContext({ javaScriptEnabled: false });
  try {
    const page = await context.newPage();
    await page.goto(`${env.server.origin}/index.html`);
    const found = await readElements(page, MARKUP.map(([selector]) => selector));
    MARKUP.forEach(([selector, tag, attributes, text], i) => {
      const many = Array.isArray(attributes);
      const elements = found[i];
      assert.equal(elements.length, many ? attributes.length : 1, `${selector}: how many`);
      elements.forEach((el, k) => {
        const where = many ? `${selector} [${k}]` : selector;
        assert.equal(el.tag, tag, `${where}: tag`);
        checkAttributes(el.attributes, many ? attributes[k] : attributes, where);
        const want = many ? text[k] : text;
        if (want === null) return;
        if (typeof want === 'object') assert.equal(el.own, want.own, `${where}: own text`);
        else assert.equal(el.text, want, `${where}: text`);
      });
    });
  } finally {
    await context.close();
  }
});

test('each section holds its named elements in the order of the page', async () => {
  const context = await env.browser.newContext({ javaScriptEnabled: false });
  try {
    const page = await context.newPage();
    await page.goto(`${env.server.origin}/index.html`);
    const ids = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('main > section')]
      .map((section) => [section.id, [...section.querySelectorAll('[id]')].map((e) => e.id)])));
    assert.deepEqual(ids, {
      connection: ['refresh', 'pair-form', 'url', 'code', 'name', 'connected', 'computer', 'server', 'last-sync', 'pause', 'disconnect'],
      folders: ['share-hint', 'sources', 'folder-feedback', 'add-folder', 'folder-size-limit'],
      'runtime-access': ['runtime-list'],
      ostrel: ['ostrel-writes', 'ostrel-status', 'ostrel-company', 'ostrel-sync', 'ostrel-pause', 'ostrel-form', 'ostrel-config', 'ostrel-save'],
      'browser-pilot': ['pilot-browser', 'pilot-mode', 'pilot-profiles', 'pilot-profile', 'pilot-remember-label', 'pilot-remember',
        'pilot-private-note', 'pilot-channel', 'pilot-kind', 'pilot-download-label', 'pilot-download', 'pilot-start', 'pilot-revoke',
        'pilot-receipt', 'pilot-status', 'pilot-queue'],
      activity: ['diagnostics-note', 'activity-list'],
      updates: ['startup-option', 'startup', 'update-message', 'update', 'office-updates', 'mode-help'],
    });
  } finally {
    await context.close();
  }
});
