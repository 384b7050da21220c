// How the page looks and how it can be used: theme switching, the dark fallback before the scripts run,
// the style sheet's components and breakpoints as the browser computes them, the files the page carries,
// an accessibility audit and keyboard reachability in the main states, and screenshots for a human look.
//
// Screenshots go to build/page-shots/ (not committed): <state>-<width>x<height>-<scheme>.png for the
// window as shown, and ...-full.png for the whole page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, mkdir } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { usePage, snapshot, unavailable, waitFor, REPO_DIR, RENDERER_DIR, CLOCK_START } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
const SHOT_DIR = path.join(REPO_DIR, 'build/page-shots');

const env = usePage();

// --- states -----------------------------------------------------------------------------------------

const LONG_PATH = '/home/ana/Documents/Accounts/2025/Quarterly-reports-with-a-rather-long-folder-name/exports';

const STATES = {
  'not-connected': () => {
    const s = snapshot({
      connected: false,
      selectedFolders: [{ id: 'f1', name: 'Invoices', root: '/home/ana/Invoices' }],
    });
    delete s.connection;
    return s;
  },
  connected: () => snapshot({
    lastSync: CLOCK_START - 60_000,
    maxFileBytes: 1572864,
    selectedFolders: [{ id: 'f1', name: 'Invoices', root: '/home/ana/Invoices' }],
    sources: [
      { id: 's1', name: 'Exports', root: LONG_PATH, paused: false, observed: { files: ['a', 'b'], skipped: 1, limited: true } },
      { id: 's2', name: 'Archive', root: '/mnt/archive', paused: true },
    ],
    activity: [{ ok: true, at: CLOCK_START - 120_000 }, { ok: false, at: CLOCK_START - 30_000 }],
  }),
  runtime: () => snapshot({
    lastSync: CLOCK_START - 60_000,
    connection: { name: 'Front desk', url: 'https://calvion.example.com', scope: 'business', serverName: 'Northwind', deviceId: 'dev-9' },
    sources: [{ id: 's1', name: 'Exports', root: LONG_PATH, paused: false, observed: { files: ['a'], skipped: 0 } }],
    runtimeRequests: [
      { id: 'r1', digest: 'd1', sourceId: 's1', scope: 'folder', runtimeName: 'Ledger reader', company: 'Northwind',
        runtimeId: 'rt-ledger-01', publicKeyHash: 'SHA256:9f2c1e0a7b4d', revision: 3, maxAgeMs: 300000, approved: false },
      { id: 'r2', digest: 'd2', sourceId: 'gone', scope: 'file', path: 'q3/summary.csv', runtimeName: 'Report builder',
        company: 'Northwind', runtimeId: 'rt-report-02', publicKeyHash: 'SHA256:0b7e55aa', revision: '7', maxAgeMs: 60000, approved: true },
    ],
    activity: [{ ok: true, at: CLOCK_START - 5000 }],
    ostrel: { configured: true, writesEnabled: true, mode: 'simulator', companyVerified: false, code: 'live_disabled', paused: true,
      company: { name: 'Northwind Traders', guid: '6b1f-22c0' }, tenantId: 't-41', lastSync: CLOCK_START - 3_600_000 },
  }),
  'error-banner': () => unavailable('Tessway is starting. If it does not connect, restart the app.'),
  'connected-error': () => snapshot({ error: 'Calvion could not be reached. Tessway will try again.' }),
};

async function openState(name, options = {}) {
  const handle = await env.open({ answers: { status: STATES[name]() }, ...options });
  await handle.page.evaluate(() => document.fonts.ready.then(() => true));
  return handle;
}

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

// --- theme ------------------------------------------------------------------------------------------

// The token values the page reads, light then dark.
const TOKENS = {
  '--paper': ['#f6faf8', '#09120f'],
  '--surface': ['#ffffff', '#101e19'],
  '--surface-soft': ['#f2f7f4', '#0d1814'],
  '--fill': ['#e6f0ea', '#172b24'],
  '--light-mint': ['#e3f3ea', '#122b22'],
  '--line': ['#dce7e1', '#1b3028'],
  '--line-strong': ['#c5d7cd', '#28453a'],
  '--muted': ['#4f695f', '#84a89a'],
  '--ink-soft': ['#354f45', '#b8d8cb'],
  '--ink': ['#0d261e', '#ecfdf5'],
  '--forest': ['#057a55', '#34d399'],
  '--forest-hover': ['#046043', '#6ee7b7'],
  '--on-forest': ['#ffffff', '#052017'],
  '--sage': ['#58785f', '#8fb39a'],
  '--danger': ['#b91c1c', '#fca5a5'],
  '--danger-ink': ['#b91c1c', '#fca5a5'],
  '--danger-tint': ['#fee2e2', '#321315'],
  '--danger-line': ['#fca5a5', '#73262b'],
};

function readTheme(page) {
  return page.evaluate((names) => {
    const root = document.documentElement;
    const cs = getComputedStyle(root);
    const tokens = {};
    for (const name of names) tokens[name] = cs.getPropertyValue(name).trim();
    return {
      theme: root.getAttribute('data-theme'),
      scheme: cs.colorScheme,
      rootBackground: cs.backgroundColor,
      body: getComputedStyle(document.body).backgroundColor,
      sidebar: getComputedStyle(document.querySelector('aside')).backgroundColor,
      section: getComputedStyle(document.querySelector('section')).backgroundColor,
      tokens,
    };
  }, Object.keys(TOKENS));
}

test('theme follows the system appearance while the page stays open, with every token of the set', async () => {
  const { page } = await openState('connected', { colorScheme: 'light' });
  await page.evaluate(() => { window.__sameDocument = true; });
  for (const [scheme, i] of [['dark', 1], ['light', 0], ['dark', 1]]) {
    await page.emulateMedia({ colorScheme: scheme });
    await waitFor(page, (s) => document.documentElement.getAttribute('data-theme') === s, scheme);
    const seen = await readTheme(page);
    assert.equal(seen.scheme, scheme);
    assert.equal(seen.rootBackground, rgb(TOKENS['--paper'][i]));
    assert.equal(seen.body, rgb(TOKENS['--paper'][i]));
    assert.equal(seen.sidebar, rgb(TOKENS['--fill'][i]));
    assert.equal(seen.section, rgb(TOKENS['--surface'][i]));
    for (const [name, values] of Object.entries(TOKENS)) assert.equal(seen.tokens[name], values[i], `${scheme} ${name}`);
  }
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was reloaded');
});

test('before the scripts run, the root follows the system with the light tokens and a dark fallback', async () => {
  // The scripts are kept from loading, so the root has only what the style sheets give it.
  const cases = [
    // system, data-theme set by hand (null: none), colour scheme, root background, --paper
    ['light', null, 'light', '#f6faf8', '#f6faf8'],
    ['dark', null, 'dark', '#09120f', '#f6faf8'],
    ['dark', 'light', 'light', '#f6faf8', '#f6faf8'],
    ['light', 'dark', 'dark', '#09120f', '#09120f'],
  ];
  for (const [system, theme, scheme, background, paper] of cases) {
    const context = await env.browser.newContext({ colorScheme: system });
    try {
      await context.route(/\.js$/, (route) => route.abort());
      const page = await context.newPage();
      await page.goto(`${env.server.origin}/index.html`);
      if (theme) await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      const seen = await readTheme(page);
      const label = `system ${system}, data-theme ${theme}`;
      assert.equal(seen.theme, theme, label);
      assert.equal(seen.scheme, scheme, label);
      assert.equal(seen.rootBackground, rgb(background), label);
      assert.equal(seen.tokens['--paper'], paper, label);
    } finally {
      await context.close();
    }
  }
});

// --- files ------------------------------------------------------------------------------------------

test('the build record, fonts and brand mark are the files the page expects', async () => {
  assert.equal(await readFile(path.join(RENDERER_DIR, 'build.json'), 'utf8'), '{"version":"0.2.0","target":"aarch64-apple-darwin"}');
  for (const font of ['body.woff2', 'heading.woff2']) {
    const bytes = await readFile(path.join(RENDERER_DIR, font));
    assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2', font);
  }
  const png = await readFile(path.join(RENDERER_DIR, 'calvion-mark.png'));
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.readUInt32BE(16), 512);
  assert.equal(png.readUInt32BE(20), 512);
  assert.equal(png[24], 8, 'bit depth');
  assert.equal(png[25], 6, 'RGBA');

  // In the page: both faces load, and the mark's alpha carries a shape on a clear ground.
  const { page } = await openState('connected');
  const seen = await page.evaluate(async () => {
    await document.fonts.ready;
    const img = new Image();
    img.src = 'calvion-mark.png';
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 512;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const { data } = g.getImageData(0, 0, 512, 512);
    let opaque = 0;
    let clear = 0;
    for (let i = 3; i < data.length; i += 4) {
      if (data[i] >= 200) opaque += 1;
      else if (data[i] === 0) clear += 1;
    }
    const alphaAt = (x, y) => data[(y * 512 + x) * 4 + 3];
    const mark = document.querySelector('.brand-mark').getBoundingClientRect();
    return {
      faces: [...document.fonts].map((f) => `${f.family.replace(/"/g, '')} ${f.weight} ${f.status}`).sort(),
      plex: document.fonts.check('14px Plex'),
      manrope: document.fonts.check('600 17px Manrope'),
      corners: [alphaAt(0, 0), alphaAt(511, 0), alphaAt(0, 511), alphaAt(511, 511)],
      opaque: opaque / (512 * 512),
      clear: clear / (512 * 512),
      markBox: [mark.width, mark.height],
      markColour: getComputedStyle(document.querySelector('.brand-mark')).backgroundColor,
      bodyFace: getComputedStyle(document.body).fontFamily,
      headingFace: getComputedStyle(document.querySelector('h1')).fontFamily,
    };
  });
  assert.deepEqual(seen.faces, ['Manrope 600 loaded', 'Plex normal loaded']);
  assert.ok(seen.plex && seen.manrope);
  assert.deepEqual(seen.corners, [0, 0, 0, 0]);
  assert.ok(seen.opaque > 0.2 && seen.clear > 0.2, `mark coverage ${seen.opaque} opaque, ${seen.clear} clear`);
  assert.deepEqual(seen.markBox, [30, 30]);
  assert.equal(seen.markColour, rgb(TOKENS['--ink'][0]));
  assert.equal(seen.bodyFace, 'Plex, sans-serif');
  assert.equal(seen.headingFace, 'Manrope, sans-serif');
});

// --- markup -----------------------------------------------------------------------------------------

test('the markup alone: start state, no inline code or style, every id once', async () => {
  const context = await env.browser.newContext({ javaScriptEnabled: false });
  try {
    const page = await context.newPage();
    const response = await page.goto(`${env.server.origin}/index.html`);
    assert.match(response.headers()['content-security-policy'], /^default-src 'none'; script-src 'self' 'sha256-/);
    const html = await readFile(path.join(RENDERER_DIR, 'index.html'), 'utf8');
    assert.doesNotMatch(html, /<style|style=|\son[a-z]+=|javascript:/i);
    // Only the two deferred scripts, from files, in order.
    assert.deepEqual([...html.matchAll(/<script[^>]*>/g)].map((m) => m[0]),
      ['<script src="native.js" defer>', '<script src="app.js" defer>']);
    assert.deepEqual([...html.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]), ['theme.css', 'style.css']);

    const seen = await page.evaluate(() => {
      const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
      return {
        duplicates: ids.filter((id, i) => ids.indexOf(id) !== i),
        hidden: [...document.querySelectorAll('[hidden]')].map((e) => e.id),
        disabled: [...document.querySelectorAll('[disabled]')].map((e) => e.id),
        sections: [...document.querySelectorAll('main > section')].map((e) => e.id),
        nav: [...document.querySelectorAll('nav a')].map((a) => [a.getAttribute('href'), a.textContent]),
        theme: document.documentElement.hasAttribute('data-theme'),
        lang: document.documentElement.lang,
        title: document.title,
        badge: document.getElementById('status').textContent,
        build: document.getElementById('build-label').textContent,
        name: document.getElementById('name').value,
      };
    });
    assert.deepEqual(seen.duplicates, []);
    assert.deepEqual(seen.hidden, ['error', 'refresh', 'connected', 'browser-pilot', 'pilot-remember-label',
      'pilot-private-note', 'pilot-receipt', 'diagnostics-note', 'office-updates']);
    assert.deepEqual(seen.disabled, ['add-folder', 'ostrel-pause', 'pilot-profile', 'pilot-start']);
    assert.deepEqual(seen.sections, ['connection', 'folders', 'runtime-access', 'ostrel', 'browser-pilot', 'activity', 'updates']);
    assert.deepEqual(seen.nav, [['#connection', 'Connection 01'], ['#folders', 'Shared folders 02'],
      ['#runtime-access', 'Runtime access 03'], ['#ostrel', 'Ostrel accounting'], ['#activity', 'Activity 04'], ['#updates', 'Updates 05']]);
    assert.equal(seen.theme, false);
    assert.equal(seen.lang, 'en');
    assert.equal(seen.title, 'Calvion Tessway');
    assert.equal(seen.badge, 'Not connected');
    assert.equal(seen.build, 'Windows & macOS \u00b7 v0.2.0');
    assert.equal(seen.name, 'My computer');
  } finally {
    await context.close();
  }
});

// --- components -------------------------------------------------------------------------------------

test('hidden elements stay hidden whatever display rule they have', async () => {
  const { page } = await openState('not-connected');
  const shown = await page.evaluate(() => {
    // One element of each kind that the style sheet lays out: label, flex row, grid, section, button,
    // banner, badge, list row, the connect link (a block by an id rule).
    const picks = ['#startup-option', '.actions', '.fields', '#runtime-access', '#update', '#error', '#status', '.source', '#sources > a',
      '#pilot-download-label', 'nav', 'aside', '.shell > main'];
    const out = [];
    for (const selector of picks) {
      const el = document.querySelector(selector);
      el.hidden = true;
      if (getComputedStyle(el).display !== 'none' || el.getClientRects().length) out.push(selector);
      el.hidden = false;
    }
    for (const el of document.querySelectorAll('[hidden]')) {
      if (getComputedStyle(el).display !== 'none') out.push(`#${el.id}`);
    }
    return out;
  });
  assert.deepEqual(shown, []);
});

test('buttons, error lines and the folder feedback line are drawn as the style sheet says', async () => {
  const { page } = await openState('connected');
  const seen = await page.evaluate(() => {
    const cs = (el) => getComputedStyle(el);
    const feedback = document.getElementById('folder-feedback');
    const emptyFeedback = { height: feedback.getBoundingClientRect().height, margin: cs(feedback).marginTop + ' ' + cs(feedback).marginBottom };
    feedback.className = 'error';
    feedback.textContent = 'Choose a local folder';
    const errorFeedback = { bg: cs(feedback).backgroundColor, border: cs(feedback).borderTopColor, color: cs(feedback).color };
    const disabled = document.getElementById('pilot-start');
    const primary = document.querySelector('#pair-form [type=submit]');
    const badge = document.getElementById('status');
    const row = document.querySelector('.source .actions button');
    return {
      emptyFeedback, errorFeedback,
      disabled: [disabled.disabled, cs(disabled).opacity, cs(disabled).cursor],
      primary: [cs(primary).backgroundColor, cs(primary).color],
      danger: cs(document.getElementById('disconnect')).color,
      badge: [cs(badge).whiteSpace, cs(badge).fontSize, cs(badge).borderTopColor],
      rowButton: [row.getBoundingClientRect().height >= 44, cs(row).fontSize],
    };
  });
  assert.deepEqual(seen.emptyFeedback, { height: 0, margin: '0px 0px' });
  assert.deepEqual(seen.errorFeedback, { bg: rgb('#fee2e2'), border: rgb('#fca5a5'), color: rgb('#b91c1c') });
  assert.deepEqual(seen.disabled, [true, '0.48', 'not-allowed']);
  assert.deepEqual(seen.primary, [rgb('#057a55'), rgb('#ffffff')]);
  assert.equal(seen.danger, rgb('#b91c1c'));
  assert.deepEqual(seen.badge, ['nowrap', '11px', rgb('#dce7e1')]);
  assert.deepEqual(seen.rowButton, [true, '12px']);

  // Hover colours apply to a disabled button too.
  await page.hover('#pilot-start', { force: true });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('pilot-start')).backgroundColor), rgb('#046043'));
  await page.hover('#update', { force: true });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('update')).backgroundColor), rgb('#e3f3ea'));
});

function layout(page) {
  return page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const aside = document.querySelector('aside');
    const main = document.querySelector('main');
    return {
      sidebar: Math.round(box('aside').width),
      sidebarAbove: box('aside').bottom <= box('main').top + 0.5,
      sidebarPosition: getComputedStyle(aside).position,
      fieldsSideBySide: Math.abs(box('#code').top - box('#name').top) < 1,
      badgeBesideHeading: box('#status').top < box('header p').top,
      mainPadding: getComputedStyle(main).padding,
      sectionPadding: getComputedStyle(document.querySelector('section')).padding,
      eyebrowShown: document.querySelector('.eyebrow').getClientRects().length > 0,
      footShown: document.querySelector('.aside-bottom').getClientRects().length > 0,
      navRow: getComputedStyle(document.querySelector('nav')).display,
    };
  });
}

test('the two width breakpoints', async () => {
  const cases = [
    // width, sidebar width, fields side by side, badge beside heading, main padding, section padding
    [1040, 216, true, true, '44px 44px 24px', '24px'],
    [761, 216, true, true, '44px 44px 24px', '24px'],
    [760, 155, false, false, '25px 20px', '18px'],
    [650, 155, false, false, '25px 20px', '18px'],
  ];
  for (const [width, sidebar, sideBySide, badgeBeside, mainPadding, sectionPadding] of cases) {
    const { page } = await openState('not-connected', { viewport: { width, height: 700 } });
    const seen = await layout(page);
    assert.deepEqual(
      [seen.sidebar, seen.fieldsSideBySide, seen.badgeBesideHeading, seen.mainPadding, seen.sectionPadding, seen.sidebarPosition],
      [sidebar, sideBySide, badgeBeside, mainPadding, sectionPadding, 'sticky'], `width ${width}`);
    assert.ok(seen.eyebrowShown && seen.footShown, `width ${width}`);
  }
  // Out of the window's reach at normal zoom, but the rule is there: the sidebar stacks on top.
  const { page } = await openState('not-connected', { viewport: { width: 500, height: 700 } });
  const seen = await layout(page);
  assert.equal(seen.sidebar, 500);
  assert.equal(seen.sidebarAbove, true);
  assert.equal(seen.sidebarPosition, 'static');
  assert.equal(seen.navRow, 'flex');
  assert.equal(seen.eyebrowShown, false);
  assert.equal(seen.footShown, false);
  assert.equal(seen.mainPadding, '20px 12px');
});

// --- accessibility ----------------------------------------------------------------------------------

async function audit(page) {
  await page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = true; });
  await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('axe finds no serious or critical problem in the main states, light and dark', { timeout: 120_000 }, async () => {
  for (const state of ['not-connected', 'connected', 'runtime', 'error-banner', 'connected-error']) {
    for (const colorScheme of ['light', 'dark']) {
      // axe waits on timers of its own, so the page keeps real time here.
      const { page } = await openState(state, { colorScheme, clock: false });
      assert.deepEqual(await audit(page), [], `${state} ${colorScheme}`);
    }
  }
});

// Every enabled, shown control, in document order, with the closed groups opened. The elements are kept
// in the page so that rows with the same text are still told apart.
function expectedTabStops(page) {
  return page.evaluate(() => {
    for (const d of document.querySelectorAll('details')) d.open = true;
    window.__stops = [...document.querySelectorAll('a[href], button, input, select, textarea, summary')]
      .filter((el) => !el.disabled && el.checkVisibility());
    return window.__stops.map((el, i) => `${i} ${el.id || `${el.tagName.toLowerCase()}:${el.textContent.trim().slice(0, 40)}`}`);
  });
}

async function tabStops(page, limit) {
  const seen = [];
  await page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press('Tab');
    const here = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      return `${window.__stops.indexOf(el)} ${el.id || `${el.tagName.toLowerCase()}:${el.textContent.trim().slice(0, 40)}`}`;
    });
    if (here === null || seen.includes(here)) break;
    seen.push(here);
  }
  return seen;
}

test('Tab reaches every enabled control, in page order', async () => {
  for (const state of ['not-connected', 'runtime']) {
    const { page } = await openState(state);
    const expected = await expectedTabStops(page);
    assert.ok(expected.some((e) => e.endsWith(' update')) && expected.some((e) => e.endsWith(' pilot-queue')), state);
    const reached = await tabStops(page, expected.length + 5);
    assert.deepEqual(reached, expected, state);
  }
});

test('keyboard focus is drawn with the sage outline', async () => {
  const { page } = await openState('connected');
  await page.focus('#update');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  const outline = await page.evaluate(() => {
    const cs = getComputedStyle(document.activeElement);
    return [document.activeElement.id, cs.outlineStyle, cs.outlineWidth, cs.outlineColor, cs.outlineOffset];
  });
  assert.deepEqual(outline, ['update', 'solid', '3px', rgb('#58785f'), '3px']);
});

// --- screenshots ------------------------------------------------------------------------------------

test('screenshots for a look by eye', async () => {
  await mkdir(SHOT_DIR, { recursive: true });
  const sizes = [[1040, 790], [650, 560]];
  for (const state of ['connected', 'not-connected', 'runtime', 'connected-error', 'error-banner']) {
    for (const [width, height] of sizes) {
      for (const colorScheme of ['light', 'dark']) {
        const { page } = await openState(state, { colorScheme, viewport: { width, height } });
        const name = `${state}-${width}x${height}-${colorScheme}`;
        await page.screenshot({ path: path.join(SHOT_DIR, `${name}.png`) });
        await page.screenshot({ path: path.join(SHOT_DIR, `${name}-full.png`), fullPage: true });
        // Nothing may spill sideways at either size.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.equal(overflow, 0, `${name} is wider than the window`);
      }
    }
  }
});
