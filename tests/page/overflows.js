// What reaches past its box in the page as it stands now, as readable lines; empty when everything fits.
// Its text is loaded into the page both by the page tests (Chromium) and by the end-to-end tests (the
// real window), so that both browsers are held to the same account.
//
// Every shown element of the main column lies inside its card (a section, the header, the banner, the
// footer) and every card inside the main column; every line of text lies inside the box that holds it.
// The document is no wider than the window. The sidebar stands inside the window with its last line
// inside both, also once the page has been asked to scroll as far right and down as it goes.
function overflows() {
  const found = [];
  const slack = 0.5;
  const name = (el) => (el.id ? `#${el.id}` : [el.tagName.toLowerCase(), ...el.classList].join('.'));
  const outside = (inner, outer) => inner.left < outer.left - slack || inner.right > outer.right + slack;

  const main = document.querySelector('main');
  const mainBox = main.getBoundingClientRect();
  if (mainBox.right > innerWidth + slack) found.push(`main ends at ${mainBox.right}, past the window`);
  for (const el of main.querySelectorAll('*')) {
    if (!el.getClientRects().length) continue;
    const card = el.parentElement.closest('section, header, footer, #error') || main;
    if (outside(el.getBoundingClientRect(), card.getBoundingClientRect())) found.push(`${name(el)} reaches past ${name(card)}`);
  }
  const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    if (!text.data.trim()) continue;
    range.selectNodeContents(text);
    let box = text.parentElement;
    while (box !== main && ['inline', 'contents'].includes(getComputedStyle(box).display)) box = box.parentElement;
    const holder = box.getBoundingClientRect();
    if ([...range.getClientRects()].some((line) => line.width > 0 && outside(line, holder))) {
      found.push(`text "${text.data.slice(0, 24)}…" reaches past ${name(box)}`);
    }
  }

  const sideways = document.documentElement.scrollWidth - innerWidth;
  if (sideways > 0) found.push(`the page scrolls ${sideways}px sideways`);
  const place = { left: scrollX, top: scrollY };
  scrollTo({ left: 100000, top: 100000, behavior: 'instant' });
  const sidebar = document.querySelector('aside');
  const aside = sidebar.getBoundingClientRect();
  const last = sidebar.lastElementChild.lastElementChild.getBoundingClientRect();
  if (aside.left < -slack || aside.top < -slack || aside.right > innerWidth + slack || aside.bottom > innerHeight + slack) {
    found.push(`the sidebar stands at ${aside.left},${aside.top} to ${aside.right},${aside.bottom}`);
  }
  const floor = Math.min(aside.bottom, innerHeight);
  if (last.height === 0 || last.top < aside.top - slack || last.bottom > floor + slack) {
    found.push(`the sidebar's last line stands at ${last.top}-${last.bottom}, not inside ${aside.top}-${floor}`);
  }
  scrollTo({ ...place, behavior: 'instant' });
  return found;
}
