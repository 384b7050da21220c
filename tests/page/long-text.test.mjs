// Texts that come from the agent or the user may be one long word with no place to break a line. Each
// must wrap inside its box at every window size from the first one down to the smallest, in both
// themes: nothing reaches past its card, the page never scrolls sideways, and the sidebar stays in view
// with its last line readable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { usePage, snapshot, unavailable } from './harness.mjs';

const env = usePage();

// overflows() in the page: what reaches past its box, as readable lines.
const OVERFLOWS = `(() => { ${await readFile(new URL('./overflows.js', import.meta.url), 'utf8')}\nreturn overflows(); })()`;

// 130 characters without a break opportunity, and texts built on it the way the agent sends them.
const WORD = `Quarterly${'ReportsAndExports'.repeat(7)}End`;
const PATH = `/home/ana/${WORD}/${WORD}`;
const ADDRESS = `https://${WORD}.example.com`;

// The window's first size, its smallest, and sizes between (narrow and wide, short and tall).
const SIZES = [[1040, 790], [1040, 560], [900, 700], [761, 620], [760, 600], [700, 640], [650, 790], [650, 560]];

const SCHEMES = ['light', 'dark'];

const request = (overrides) => ({
  id: 'r1', digest: 'd1', sourceId: 's1', scope: 'folder', runtimeName: 'Ledger reader', company: 'Northwind',
  runtimeId: 'rt-1', publicKeyHash: 'SHA256:9f2c', revision: 3, maxAgeMs: 300000, approved: false, ...overrides,
});
const NOT_CONNECTED = (() => {
  const s = snapshot({ connected: false });
  delete s.connection;
  return s;
})();
const shared = (overrides) => ({ id: 's1', name: 'Exports', root: '/home/ana/Exports', paused: false, ...overrides });
const PROFILE_ORIGINS = { unpacked: 'chrome-extension://unpacked', store: 'chrome-extension://store' };

async function openGroups(page) {
  await page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = true; });
}

// Each source of long text: the answers that carry it, what a person does to bring it up, and where it
// must then show (so that a case cannot pass by not drawing the text at all; a field shows it as its value).
const CASES = [
  ['the name of a shared folder', { status: snapshot({ sources: [shared({ name: WORD })] }) }, null, ['#sources strong']],
  ['the path of a shared folder', { status: snapshot({ sources: [shared({ root: PATH })] }) }, null, ['#sources small']],
  ['a chosen folder\'s name and path',
    { status: snapshot({ selectedFolders: [{ id: 'f1', name: WORD, root: PATH }] }) }, null, ['#sources strong', '#sources small']],
  ['the server address', { status: snapshot({ connection: { name: 'Studio', url: ADDRESS, scope: 'personal', deviceId: 'd' } }) },
    null, ['#server', '#share-hint']],
  ['the computer name', { status: snapshot({ connection: { name: WORD, url: 'https://calvion.example.com', scope: 'personal', deviceId: 'd' } }) },
    null, ['#computer']],
  ['the business name and its share button', {
    status: snapshot({
      connection: { name: 'Studio', url: ADDRESS, scope: 'business', serverName: WORD, deviceId: 'd' },
      selectedFolders: [{ id: 'f1', name: 'Receipts', root: '/home/ana/Receipts' }],
    }),
  }, null, ['#server', '#share-hint', '#sources button']],
  ['a runtime\'s name, organization and identity', {
    status: snapshot({
      sources: [shared({ name: WORD })],
      runtimeRequests: [request({ runtimeName: WORD, company: WORD, runtimeId: WORD, publicKeyHash: WORD, revision: WORD })],
    }),
  }, openGroups, ['#runtime-list strong', '#runtime-list small', '#runtime-list details small']],
  ['the file path of a runtime request', {
    status: snapshot({ sources: [shared({ name: WORD })], runtimeRequests: [request({ scope: 'file', path: PATH })] }),
  }, null, ['#runtime-list small']],
  ['the accounting company', {
    status: snapshot({ ostrel: { configured: true, company: { name: WORD, guid: WORD }, tenantId: WORD } }),
  }, null, ['#ostrel-company']],
  ['a problem the connected agent reports', { status: snapshot({ error: `${ADDRESS} ${PATH}` }) }, null, ['#error']],
  ['the message while the agent is away', { status: unavailable(`Cannot reach ${ADDRESS}`) }, null, ['#error']],
  ['a folder action\'s failure', { status: snapshot(), chooseFolder: { error: `Cannot read ${PATH}` } },
    (page) => page.click('#add-folder'), ['#folder-feedback']],
  ['the update message', { status: snapshot({ updates: `Version 0.3.0 is ready at ${ADDRESS}` }) }, null, ['#update-message']],
  ['a browser profile\'s name', {
    status: snapshot(),
    browserProfiles: { profiles: [{ key: WORD, label: WORD }], defaultProfile: WORD, origins: PROFILE_ORIGINS },
  }, async (page) => {
    await page.click('#pilot-profiles');
    await page.selectOption('#pilot-mode', 'specific');
  }, ['#pilot-profile option']],
  ['the pilot\'s answer from the agent', { status: snapshot(), browserProfiles: { error: `Cannot open ${PATH}` } },
    (page) => page.click('#pilot-profiles'), ['#pilot-status']],
  ['the pairing form and the accounting configuration as the user types', { status: NOT_CONNECTED },
    async (page) => {
      await openGroups(page);
      await page.fill('#url', ADDRESS);
      await page.fill('#name', WORD.slice(0, 100));
      await page.fill('#ostrel-config', `{"company":"${WORD}"}`);
    }, ['#url', '#name', '#ostrel-config']],
];

for (const [source, answers, bringUp, places] of CASES) {
  test(`one long word in ${source} stays inside its box at every window size, in both themes`, async () => {
    const problems = [];
    for (const colorScheme of SCHEMES) {
      const { page, settle } = await env.open({ answers, colorScheme, viewport: { width: SIZES[0][0], height: SIZES[0][1] } });
      await page.evaluate(() => document.fonts.ready.then(() => true));
      if (bringUp) {
        await bringUp(page);
        await settle();
      }
      const shown = await page.evaluate(({ selectors, word }) => selectors.map((s) => [s, [...document.querySelectorAll(s)]
        .some((e) => (e.matches('input, textarea') ? e.value : e.textContent).includes(word.slice(0, 40)))]), { selectors: places, word: WORD });
      assert.deepEqual(shown, places.map((s) => [s, true]), `${source}: the long text is drawn (${colorScheme})`);
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        for (const problem of await page.evaluate(OVERFLOWS)) problems.push(`${width}x${height} ${colorScheme}: ${problem}`);
      }
    }
    assert.deepEqual(problems, []);
  });
}
