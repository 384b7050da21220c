// The alert banner never puts part of the page out of reach. It floats at the window's top or bottom edge,
// away from the control in use, and opens without moving what the person looks at; it covers at most a
// third of the window, a longer message scrolling inside it; every part of the page, the heading and the
// status badge included, can be scrolled clear of it; and the keyboard focus never lands under it.
// Chromium's scroll anchoring is off, as the window's web view has none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, snapshot, CLOCK_START } from './harness.mjs';

const env = usePage();

const SENTENCE = 'Calvion could not be reached at https://calvion.example.com: the connection was refused. Tessway will try again. ';
const MESSAGES = {
  short: 'Calvion could not be reached. Tessway will try again.',
  long: SENTENCE.repeat(Math.ceil(2400 / SENTENCE.length)).slice(0, 2400).trim(),
};
const SIZES = [[1040, 790], [650, 560]];

const shared = (i) => ({ id: `s${i}`, name: `Folder ${i}`, root: `/home/ana/folder-${i}`, paused: false });
const PAGE = snapshot({
  paused: true,
  lastSync: CLOCK_START - 60_000,
  sources: [1, 2, 3].map(shared),
  runtimeRequests: [{ id: 'r1', digest: 'd1', sourceId: 's1', scope: 'folder', runtimeName: 'Ledger reader', company: 'Acme',
    runtimeId: 'rt-1', publicKeyHash: 'SHA256:9f2c', revision: 1, maxAgeMs: 60000, approved: false }],
  activity: Array.from({ length: 6 }, (_, i) => ({ ok: true, at: CLOCK_START - i * 60_000 })),
});

// Focus and scroll moves land at once, so that every place is measured where it ends.
const instantScrolling = (page) => page.evaluate(() => {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync('html { scroll-behavior: auto !important; }');
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
});

// Where the person is: where the page is scrolled to (its top, the shared folders, its end), and the
// control in use, the first in the window's lower or upper half. The banner takes the edge away from it.
const PLACES = {
  'top of the page, a control in the lower half': { scroll: 'top', half: 'lower', edge: 'top' },
  'scrolled down, a control in the upper half': { scroll: 'folders', half: 'upper', edge: 'bottom' },
};
const takePlace = (page, place) => page.evaluate(({ scroll, half }) => {
  if (scroll === 'top') window.scrollTo({ top: 0, behavior: 'instant' });
  else if (scroll === 'end') window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' });
  else window.scrollBy({ top: document.getElementById(scroll).getBoundingClientRect().top - 20, behavior: 'instant' });
  const middle = window.innerHeight / 2;
  const controls = [...document.querySelectorAll('main button, main summary, main select')].filter((e) => {
    const box = e.getBoundingClientRect();
    const centre = box.top + box.height / 2;
    return e.checkVisibility() && !e.disabled && box.top >= 0 && box.bottom <= window.innerHeight
      && (half === 'lower' ? centre > middle : centre < middle);
  });
  const control = half === 'lower' ? controls.at(-1) : controls[0];
  if (!control) throw new Error(`no control in the ${half} half at ${scroll} of ${innerWidth}x${innerHeight}`);
  control.focus({ preventScroll: true });
  window.__control = control;
  return control.textContent;
}, place);

const bannerBox = (page) => page.evaluate(() => {
  const e = document.getElementById('error');
  const r = e.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, height: r.height, window: window.innerHeight, edge: r.top < window.innerHeight / 2 ? 'top' : 'bottom' };
});

async function openWithBanner({ width, height, place, message }) {
  const handle = await env.open({ answers: { status: PAGE }, viewport: { width, height }, scrollAnchoring: false });
  await instantScrolling(handle.page);
  await takePlace(handle.page, place);
  await handle.poll({ ...PAGE, error: message });
  return handle;
}

const eachCase = function* (places = PLACES, messages = MESSAGES) {
  for (const [width, height] of SIZES) {
    for (const [where, place] of Object.entries(places)) {
      for (const [length, message] of Object.entries(messages)) {
        yield { width, height, place, message, name: `${width}x${height}, ${where}, ${length} message` };
      }
    }
  }
};

test('the banner opens without moving anything, clear of the control in use, and covers at most a third of the window', async () => {
  for (const c of eachCase()) {
    const { page, poll } = await env.open({ answers: { status: PAGE }, viewport: { width: c.width, height: c.height }, scrollAnchoring: false });
    await instantScrolling(page);
    await takePlace(page, c.place);
    const positions = () => page.evaluate(() => [window.__control, ...document.querySelectorAll('main h1, #status, main h2, main .source')]
      .map((e) => Math.round(e.getBoundingClientRect().top)));
    const before = await positions();
    await poll({ ...PAGE, error: c.message });
    assert.deepEqual(await positions(), before, `${c.name}: nothing moved`);
    const banner = await bannerBox(page);
    assert.equal(banner.edge, c.place.edge, c.name);
    assert.ok(banner.top >= 0 && banner.bottom <= banner.window, `${c.name}: inside the window: ${JSON.stringify(banner)}`);
    assert.ok(banner.height <= banner.window / 3 + 0.5, `${c.name}: at most a third of the window: ${JSON.stringify(banner)}`);
    const control = await page.evaluate(() => window.__control.getBoundingClientRect().toJSON());
    assert.ok(control.bottom <= banner.top || control.top >= banner.bottom, `${c.name}: clear of the control`);
    assert.equal(await page.evaluate(() => document.activeElement === window.__control), true, `${c.name}: the focus stays`);
  }
});

test('a long message scrolls inside the banner, also from the keyboard', async () => {
  for (const [width, height] of SIZES) {
    const { page } = await openWithBanner({ width, height, place: PLACES['scrolled down, a control in the upper half'], message: MESSAGES.long });
    const scrolls = await page.$eval('#error', (e) => e.scrollHeight > e.clientHeight + 1);
    assert.equal(scrolls, true, `${width}x${height}: the message is longer than the banner`);
    // The Tab key reaches it from the last link of the sidebar, and the End key shows the message's end.
    await page.focus('nav a:last-child');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'error', `${width}x${height}: the banner takes the focus`);
    // Its scroll may be animated: looked at once it has come to rest.
    await page.$eval('#error', (e) => {
      window.__scrolled = new Promise((resolve) => e.addEventListener('scrollend', resolve, { once: true }));
    });
    await page.keyboard.press('End');
    await page.evaluate(() => window.__scrolled);
    assert.deepEqual(await page.$eval('#error', (e) => [e.scrollTop > 0, e.scrollTop + e.clientHeight >= e.scrollHeight - 1]),
      [true, true], `${width}x${height}: the message's end shows`);
    assert.equal(await page.textContent('#error'), MESSAGES.long, 'the text is kept whole');
  }
});

// Each part that a person reads at the page's ends; the section heads in between.
const PARTS = ['#app-title', 'header p', '#status', ...['connection', 'folders', 'runtime-access', 'ostrel', 'activity', 'updates']
  .map((id) => `#${id} .section-head`), '#browser-pilot h2', '#close-help'];

// The parts that no scroll brings clear of the banner.
const coveredParts = (page) => page.evaluate((parts) => {
  const banner = document.getElementById('error').getBoundingClientRect();
  const atTop = banner.top < window.innerHeight / 2;
  const most = document.documentElement.scrollHeight - window.innerHeight;
  const found = [];
  for (const selector of parts) {
    const part = document.querySelector(selector);
    const box = part.getBoundingClientRect();
    // The scroll that puts the part just below the banner at the top, or just above it at the bottom.
    const wanted = window.scrollY + (atTop ? box.top - banner.bottom - 1 : box.bottom - banner.top + 1);
    window.scrollTo({ top: Math.max(0, Math.min(most, wanted)), behavior: 'instant' });
    const seen = part.getBoundingClientRect();
    if (!(seen.bottom <= banner.top || seen.top >= banner.bottom)) found.push(`${selector} at ${seen.top}-${seen.bottom}`);
  }
  return found;
}, PARTS);

test('every part of the page can be scrolled clear of the banner, the heading and the status badge included', async () => {
  for (const c of eachCase()) {
    const { page } = await openWithBanner(c);
    assert.deepEqual(await coveredParts(page), [], c.name);
  }
});

test('the banner and the room beside it follow the window\'s size', async () => {
  for (const [where, place] of Object.entries(PLACES)) {
    // From the smallest size to the first: the banner grows with the window, and so must its room.
    const [[width, height], [smallest, shortest]] = SIZES;
    const { page } = await openWithBanner({ width: smallest, height: shortest, place, message: MESSAGES.long });
    // The page's own resize handler runs before the one the test adds after it.
    await page.evaluate(() => { window.__resized = new Promise((resolve) => addEventListener('resize', resolve, { once: true })); });
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.__resized);
    const banner = await bannerBox(page);
    assert.ok(banner.height <= banner.window / 3 + 0.5, `${where}: at most a third of the window: ${JSON.stringify(banner)}`);
    assert.deepEqual(await coveredParts(page), [], where);
  }
});

// The focus moves through the whole main column, the page scrolling after it: towards the banner, away
// from it, and with no banner at all.
const KEYBOARD_PLACES = {
  'end of the page, Shift+Tab up to a banner at the top': { scroll: 'end', half: 'lower', key: 'Shift+Tab' },
  'the pilot\'s panel, Shift+Tab up, the banner at the bottom': { scroll: 'browser-pilot', half: 'upper', key: 'Shift+Tab' },
  'top of the page, Tab down to a banner at the bottom': { scroll: 'top', half: 'upper', key: 'Tab' },
  'top of the page, Tab down, the banner at the top': { scroll: 'top', half: 'lower', key: 'Tab' },
};

test('moving the keyboard focus shows the focused control whole, its ring too, in the window and clear of the banner', async () => {
  for (const c of eachCase(KEYBOARD_PLACES, { ...MESSAGES, none: '' })) {
    const { page } = await openWithBanner(c);
    const { key } = c.place;
    const hidden = [];
    let moves = 0;
    for (; moves < 120; moves += 1) {
      await page.keyboard.press(key);
      const seen = await page.evaluate(() => {
        const focused = document.activeElement;
        if (!focused || !focused.closest('main') || focused.id === 'error') return null;
        const box = focused.getBoundingClientRect();
        const style = getComputedStyle(focused);
        const ring = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
        const top = box.top - ring;
        const bottom = box.bottom + ring;
        const banner = document.getElementById('error');
        const edges = banner.getBoundingClientRect();
        const clear = banner.hidden || bottom <= edges.top || top >= edges.bottom;
        return { shown: clear && top >= 0 && bottom <= window.innerHeight,
          name: `${focused.id || focused.textContent.trim().slice(0, 30)} at ${top}-${bottom}` };
      });
      if (seen === null) break;
      if (!seen.shown) hidden.push(seen.name);
    }
    assert.ok(moves > 10 && moves < 120, `${c.name}: the focus went through the main column (${moves} moves)`);
    assert.deepEqual(hidden, [], c.name);
  }
});

test('tabbing through the sidebar\'s links moves nothing, the banner showing at either edge', async () => {
  for (const c of eachCase()) {
    const { page } = await openWithBanner(c);
    await page.$eval('nav a', (e) => e.focus({ preventScroll: true }));
    const scrolled = await page.evaluate(() => window.scrollY);
    const moved = [];
    for (let link = 2; link <= 6; link += 1) {
      await page.keyboard.press('Tab');
      const seen = await page.evaluate(() => [document.activeElement.textContent, window.scrollY]);
      if (seen[1] !== scrolled) moved.push(`${seen[0]}: ${scrolled} to ${seen[1]}`);
    }
    assert.equal(await page.evaluate(() => document.activeElement.closest('nav') !== null), true, `${c.name}: still in the sidebar`);
    assert.deepEqual(moved, [], c.name);
  }
});
