"use strict";

// One block keeps the page's names out of the window object; native.js has already made window.tessway.
{
  const tessway = window.tessway;

  const REFRESH_INTERVAL_MS = 4000;
  const JOB_LIFETIME_MS = 300000;
  const FIXTURE_ORIGIN = "https://supplier.tessway-fixture.invalid";
  const ACTION_FAILED = "Tessway could not finish this action. Try again.";

  // A snapshot key "is set" when it is truthy (not false, null, 0, "", NaN or missing); "has" asks only
  // whether the member exists, which is what tells an agent reply from a bare failure.
  const byId = (id) => document.getElementById(id);
  const has = (value, key) => value !== null && value !== undefined && Object.prototype.hasOwnProperty.call(value, key);
  // A time in the locale's date-and-time form. Formatting one is the costliest step of a drawing that
  // changes nothing, so a drawing reuses the texts the drawing before it made.
  let timeTexts = new Map();
  let earlierTimeTexts = new Map();
  const time = (value) => {
    let text = timeTexts.get(value) ?? earlierTimeTexts.get(value);
    if (text === undefined) text = new Date(value).toLocaleString();
    timeTexts.set(value, text);
    return text;
  };
  const nextDrawingOfTimes = () => {
    earlierTimeTexts = timeTexts;
    timeTexts = new Map();
  };
  const required = (value, name) => {
    if (!Array.isArray(value)) throw new TypeError(`${name} is not a list`);
    return value;
  };

  let state;
  let busy = false;

  // Browser pilot panel variables.
  let profileList;
  let profileBrowser;
  let loadingProfiles = 0;
  let startingProfile = false;
  let pilotId;

  // --- Writing only what changed ---
  //
  // A poll draws the whole page every 4 seconds, and mostly nothing has changed. A write of the value an
  // element already shows would still clear the user's text selection, make a screen reader announce the
  // alert again and cost the web view a style and layout pass, so every write below compares first, and
  // tells the reader's place (below) just before it writes.

  const asText = (value) => (value === null || value === undefined ? "" : String(value));
  const setText = (element, text) => {
    const shown = asText(text);
    if (element.textContent === shown) return;
    beforeWrite();
    element.textContent = shown;
  };
  const setHidden = (element, hidden) => {
    if (element.hidden === hidden) return;
    beforeWrite();
    element.hidden = hidden;
  };
  const setDisabled = (element, disabled) => {
    if (element.disabled === disabled) return;
    beforeWrite();
    element.disabled = disabled;
  };
  const setClass = (element, className) => {
    if (element.className === className) return;
    beforeWrite();
    element.className = className;
  };
  // A null value takes the attribute away.
  const setAttribute = (element, name, value) => {
    if (element.getAttribute(name) === value) return;
    beforeWrite();
    if (value === null) element.removeAttribute(name);
    else element.setAttribute(name, value);
  };
  const setStyleProperty = (element, name, value) => {
    if (element.style.getPropertyValue(name) === value) return;
    beforeWrite();
    element.style.setProperty(name, value);
  };

  // --- The reader's place ---
  //
  // The window's web view keeps no scroll anchor of its own, so rows that a drawing adds or takes away
  // above what the person reads would move it. A drawing notes the element at the top of the view, and
  // where it stands, just before its first write, and once it is done scrolls by as much as that element
  // moved: the place is kept when something above it changed and the scroll is left alone otherwise. A
  // drawing that writes nothing reads no layout. The place is noted and put back within one task, so a
  // person who scrolls meanwhile keeps the place they scrolled to.

  let drawing = false;
  let pinned = null;
  let noted = null;

  // From the top of the view down: the deepest element of the main column that reaches across the top of
  // the view, or the first one below it; each with where it stands. The floating banner is no place.
  const topOfView = () => {
    const chain = [];
    let box = document.querySelector("main");
    for (;;) {
      let found = null;
      for (const child of box.children) {
        if (child.id === "error" || child.getClientRects().length === 0) continue;
        const edges = child.getBoundingClientRect();
        if (edges.bottom > 0) {
          found = { element: child, top: edges.top };
          break;
        }
      }
      if (!found) break;
      chain.unshift(found);
      if (found.top >= 0) break;
      box = found.element;
    }
    return chain;
  };

  const inView = (edges) => edges.bottom > 0 && edges.top < window.innerHeight;

  // The control the person used is the place while their action's answer is written, so that it stays
  // where it is; the top of the view is the place besides, for when the control goes.
  const notePlace = () => {
    const place = topOfView();
    if (pinned && pinned.isConnected && pinned.getClientRects().length && inView(pinned.getBoundingClientRect())) {
      place.unshift({ element: pinned, top: pinned.getBoundingClientRect().top });
    }
    return place;
  };

  function beforeWrite() {
    if (drawing && !noted) noted = notePlace();
  }

  const putBack = (place) => {
    const kept = place.find(({ element }) => element.isConnected && element.getClientRects().length);
    if (!kept) return;
    const moved = kept.element.getBoundingClientRect().top - kept.top;
    if (Math.abs(moved) >= 0.5) window.scrollBy({ top: moved, behavior: "instant" });
  };

  // Runs draw with the reader's place kept; a drawing inside another keeps the place of the outer one.
  const keepingPlace = (draw, control = null) => {
    if (drawing) return draw();
    drawing = true;
    pinned = control;
    noted = null;
    try {
      return draw();
    } finally {
      drawing = false;
      pinned = null;
      if (noted) putBack(noted);
      noted = null;
    }
  };

  // --- The alert banner ---
  //
  // The banner floats at an edge of the window (style.css), so it is seen wherever the person has
  // scrolled to and its opening moves nothing on the page; it takes the edge away from the control in use,
  // so it never covers it. It is at most a third of the window high and a longer message scrolls inside
  // it. While it shows, the page has room beside it at that edge, as high as the banner reaches into the
  // window, and scrolls keep what they bring into view out of that room: so every part of the page can be
  // scrolled clear of the banner, and the keyboard focus never lands under it. A failed action's message
  // stays until the person starts another action: a poll alone does not take it away, as the person may
  // not have read it yet. A poll's own message (the snapshot's error) shows while no such failure stands.
  let actionFailure = "";
  let pollMessage = "";
  // The room the banner takes at the window's top and bottom edges, in pixels.
  const bannerRoom = { top: 0, bottom: 0 };

  // The room at the banner's edge: its reach into the window and its distance from the edge once more.
  const makeRoomForBanner = () => {
    const banner = byId("error");
    bannerRoom.top = 0;
    bannerRoom.bottom = 0;
    if (!banner.hidden) {
      const edges = banner.getBoundingClientRect();
      if (banner.getAttribute("data-edge") === "top") bannerRoom.top = Math.ceil(edges.bottom + edges.top);
      else bannerRoom.bottom = Math.ceil(2 * window.innerHeight - edges.top - edges.bottom);
      // A message that scrolls inside the banner can be reached by the keyboard to be scrolled.
      setAttribute(banner, "tabindex", banner.scrollHeight > banner.clientHeight ? "0" : null);
    }
    setStyleProperty(document.documentElement, "--banner-room-top", `${bannerRoom.top}px`);
    setStyleProperty(document.documentElement, "--banner-room-bottom", `${bannerRoom.bottom}px`);
  };

  const drawBanner = () => keepingPlace(() => {
    const banner = byId("error");
    const text = actionFailure || pollMessage;
    if (banner.textContent === text && banner.hidden === !text) return;
    setText(banner, text);
    setHidden(banner, !text);
    if (text) {
      const control = document.activeElement;
      const box = control && control !== document.body ? control.getBoundingClientRect() : null;
      setAttribute(banner, "data-edge", box && box.top + box.height / 2 > window.innerHeight / 2 ? "top" : null);
    }
    makeRoomForBanner();
  });

  // The banner's height follows the window's.
  window.addEventListener("resize", () => {
    if (!byId("error").hidden) keepingPlace(makeRoomForBanner);
  });

  // A text box that the keyboard focus reaches is revealed by the web view only as far as its caret's
  // line, which can leave the rest of it under the banner though it would fit beside it: the box is
  // brought into view whole (as far as it fits), clear of the banner's room. A click in the box moves
  // nothing, the person having put the pointer where they want it.
  let keyboardInUse = false;
  document.addEventListener("keydown", () => { keyboardInUse = true; }, true);
  document.addEventListener("pointerdown", () => { keyboardInUse = false; }, true);
  document.addEventListener("focusin", (event) => {
    if (keyboardInUse && event.target.localName === "textarea") {
      event.target.scrollIntoView({ block: "nearest", behavior: "instant" });
    }
  });

  const showError = (message) => {
    pollMessage = message ? String(message) : "";
    drawBanner();
  };

  const showFailure = (message) => {
    actionFailure = String(message);
    drawBanner();
  };

  // The person acts again, so the failure of the action before has had its time; the control used stays
  // where it stands as the banner goes.
  const actingAgain = (control) => keepingPlace(() => {
    actionFailure = "";
    drawBanner();
  }, control);

  // The folder feedback line stands beside the control of the folder action it answers: at the foot of
  // the row whose button was used, or in its own place above "Choose a folder". A list of folders can be
  // longer than the window, and a line below the whole list would be out of sight of a row near its top.
  // The line is the same element wherever it stands, and it goes back to its own place when its row goes.
  const feedbackLine = byId("folder-feedback");

  const placeFeedback = (control) => {
    const row = control ? control.closest("#sources > .source") : null;
    const home = byId("add-folder");
    if (row ? feedbackLine.parentElement === row : feedbackLine.nextElementSibling === home) return;
    beforeWrite();
    if (row) row.append(feedbackLine);
    else home.before(feedbackLine);
  };

  const folderFeedback = (message, failed = false) => {
    setClass(feedbackLine, failed ? "error" : "hint");
    setText(feedbackLine, message);
  };

  // --- Lists ---
  //
  // A list is drawn from parts: a part's `key` tells it from its siblings from one drawing to the next,
  // `tag` and `className` say what it is, and it holds either `text` or its own `parts`; a button part has
  // the `action` that a click on it runs, which the latest drawing sets. `drawParts` keeps each element
  // whose key and tag are drawn again and brings it up to date in place, makes the new ones and removes
  // the rest, so the rows the user is reading, selecting or has opened stay the same elements.

  const partKeys = new WeakMap();
  const buttonActions = new WeakMap();

  // A new part's text, class and attributes are written by drawParts, as for a kept one. A button's action
  // is given the button.
  const makePart = (part) => {
    const element = document.createElement(part.tag);
    partKeys.set(element, part.key);
    if (part.tag === "button") {
      element.type = "button";
      element.addEventListener("click", () => buttonActions.get(element)(element));
    }
    return element;
  };

  // How it walks: it first notes the parent's child elements by key (the first of each key; a second of
  // the same key is left over). Then it takes the parts in order, with a cursor on the parent's children
  // that starts at the first: each part takes the element noted under its key if that has the part's tag,
  // else a new one, and brings it up to date; an element that is the very child at the cursor stays there
  // and moves the cursor on, any other is inserted before the cursor. What is left from the cursor on at
  // the end, every child that no part took, is removed, except the folder feedback line that a row holds.
  // So a list that did not change is walked without one insertion or removal, and no element is moved
  // more than once.
  function drawParts(parent, parts) {
    const drawn = new Map();
    for (const child of parent.children) {
      const key = partKeys.get(child);
      if (key !== undefined && !drawn.has(key)) drawn.set(key, child);
    }
    let next = parent.firstChild;
    for (const part of parts) {
      let element = drawn.get(part.key);
      if (element && element.localName === part.tag) drawn.delete(part.key);
      else element = makePart(part);
      setClass(element, part.className || "");
      if (part.parts) drawParts(element, part.parts);
      else setText(element, part.text);
      // A part of a given key always carries the same attribute names, so none is ever taken away.
      for (const [name, value] of Object.entries(part.attributes || {})) setAttribute(element, name, value);
      if (part.action) buttonActions.set(element, part.action);
      if (element === next) {
        next = next.nextSibling;
      } else {
        beforeWrite();
        parent.insertBefore(element, next);
      }
    }
    while (next) {
      const after = next.nextSibling;
      if (next !== feedbackLine) {
        beforeWrite();
        next.remove();
      }
      next = after;
    }
  }

  const textPart = (key, tag, text, className) => ({ key, tag, text, className });
  const buttonPart = (key, text, className, action, attributes) =>
    ({ key, tag: "button", text, className, action, attributes });
  const actionsPart = (...buttons) => ({ key: "actions", tag: "div", className: "actions", parts: buttons });
  const rowPart = (key, parts) => ({ key: JSON.stringify(key), tag: "div", className: "source", parts });

  const isFailure = (reply) => Boolean(reply && reply.error) && !has(reply, "connected");

  // --- The user's place ---
  //
  // A row that moves in its list is taken out and put back, and an action disables every button while it
  // runs; either drops the keyboard focus on the body. It is put back on the same element.

  const focusPlace = () => document.activeElement;

  // Puts the focus back on place, unless the user has since put it somewhere else.
  const returnFocus = (place) => {
    const current = document.activeElement;
    if (current && current !== document.body) return;
    if (place && place !== document.body && place.isConnected && !place.disabled) place.focus({ preventScroll: true });
  };

  // --- Drawing ---

  const drawAccounting = (value) => {
    const ostrel = value.ostrel || {};
    setText(byId("ostrel-writes"), ostrel.writesEnabled
      ? (ostrel.mode === "simulator" ? "Simulator writes enabled" : "Approved posting enabled")
      : "Writes disabled");
    let status;
    if (!ostrel.configured) status = "No accounting connector configured.";
    else if (ostrel.companyVerified) status = "Accounting company verified.";
    else if (ostrel.code === "live_disabled") status = "Live Tally access disabled.";
    else status = "Tally is not ready. Check the intended company and connection.";
    setText(byId("ostrel-status"), status);
    setText(byId("ostrel-company"), ostrel.company
      ? `Intended company: ${ostrel.company.name} · ${ostrel.company.guid} · Tenant: ${ostrel.tenantId}`
      : "");
    setText(byId("ostrel-sync"), `Last successful accounting sync: ${ostrel.lastSync ? time(ostrel.lastSync) : "Never"}. ${ostrel.paused ? "Future posting paused." : ""}`);
    setText(byId("ostrel-pause"), ostrel.paused ? "Resume future posting" : "Pause future posting");
  };

  const folderParts = (value, connection, business, who) => {
    const parts = [];
    const selected = value.selectedFolders || [];
    for (const folder of selected) {
      const buttons = [];
      if (value.connected) {
        buttons.push(buttonPart("share", business ? `Share with ${who}` : "Share with your administrator", "secondary",
          (control) => run(() => tessway.source({ id: folder.id, action: "share", deviceId: connection.deviceId }),
            "Sharing the folder…", { control }),
          { "aria-describedby": "share-hint" }));
      }
      buttons.push(buttonPart("remove", "Remove folder", "secondary",
        (control) => run(() => tessway.source({ id: folder.id, action: "remove" }), "Removing the folder…", { control })));
      parts.push(rowPart(["selected", folder.id], [
        textPart("name", "strong", folder.name),
        textPart("root", "small", folder.root),
        textPart("where", "small", "Only on this computer"),
        actionsPart(...buttons),
      ]));
    }
    if (selected.length > 0 && !value.connected) {
      parts.push({ key: "connect", tag: "a", text: "Connect this computer to share a folder", attributes: { href: "#connection" } });
    }
    const sources = required(value.sources, "sources");
    for (const source of sources) {
      const observed = source.observed;
      let stateLine;
      if (source.paused) stateLine = "Sharing paused";
      else if (observed && observed.unavailable) stateLine = "Folder unavailable";
      else {
        const files = observed ? required(observed.files, "observed.files").length : 0;
        const skipped = (observed && observed.skipped) || 0;
        stateLine = `${files} available ${files === 1 ? "file" : "files"} · ${skipped} skipped`;
      }
      const lines = [textPart("name", "strong", source.name), textPart("root", "small", source.root), textPart("state", "small", stateLine)];
      if (observed && observed.limited) {
        lines.push(textPart("limit", "small", "Scan limit reached. Choose a smaller folder to include every file."));
      }
      parts.push(rowPart(["shared", source.id], [...lines, actionsPart(
        buttonPart("pause", source.paused ? "Resume folder" : "Pause folder", "secondary",
          (control) => run(() => tessway.source({ id: source.id, action: "pause", paused: !source.paused }),
            "Updating the folder…", { control })),
        buttonPart("remove", "Remove folder", "secondary",
          (control) => run(() => tessway.source({ id: source.id, action: "remove" }), "Updating the folder…", { control })),
      )]));
    }
    if (selected.length === 0 && sources.length === 0) parts.push(textPart("empty", "p", "No folders shared yet.", "empty"));
    return parts;
  };

  const runtimeParts = (value) => {
    const requests = value.runtimeRequests || [];
    const parts = requests.map((request) => {
      const folderScope = request.scope === "folder";
      const source = value.sources.find((candidate) => candidate.id === request.sourceId);
      const folderName = (source && source.name) || "Unavailable folder";
      const lines = [
        textPart("name", "strong", request.runtimeName),
        textPart("company", "small", `Organization: ${request.company}`),
        textPart("target", "small", folderScope ? `Whole folder: ${folderName}` : `${folderName} / ${request.path}`),
      ];
      if (folderScope) {
        lines.push(textPart("note", "p", "This Calvion will be able to list and read every shared file in this folder, now and as files are added or changed. Access is read-only: Tessway never changes, moves or deletes your files.", "hint"));
      }
      const label = request.approved
        ? "Remove runtime access"
        : (folderScope ? "Approve this folder" : "Approve this file");
      return rowPart(["runtime", request.id], [
        ...lines,
        textPart("age", "small", `Maximum source age: ${request.maxAgeMs / 1000} seconds`),
        textPart("consent", "small", request.approved ? "Runtime access allowed" : "Awaiting your consent"),
        { key: "identity", tag: "details", parts: [
          textPart("summary", "summary", "Runtime identity"),
          textPart("target", "small", `Target: ${request.runtimeId}`),
          textPart("key", "small", `Key fingerprint: ${request.publicKeyHash}`),
          textPart("revision", "small", `Binding revision: ${request.revision}`),
        ] },
        actionsPart(buttonPart("consent", label, request.approved ? "secondary" : "primary",
          () => run(() => tessway.runtimeConsent({ id: request.id, digest: request.digest, approved: !request.approved })))),
      ]);
    });
    if (requests.length === 0) {
      parts.push(textPart("none", "p", "No runtime file or folder requests. Prepare a computer source in Deploy to request access."));
    }
    return parts;
  };

  // Activity entries carry no id. A line is keyed by its text and how often that text came before it, so
  // a new request adds one line and the oldest one leaving removes one.
  const activityParts = (value) => {
    const entries = required(value.activity, "activity");
    const seen = new Map();
    const parts = [];
    for (let i = entries.length - 1; i >= 0; i -= 1) {
      const entry = entries[i];
      const text = `${entry.ok ? "File read" : "File unavailable"} · ${time(entry.at)}`;
      const count = seen.get(text) || 0;
      seen.set(text, count + 1);
      parts.push(textPart(`${count} ${text}`, "p", text, "activity-row"));
    }
    if (entries.length === 0) parts.push(textPart("empty", "p", "No file requests yet.", "empty"));
    return parts;
  };

  function render(value) {
    keepingPlace(() => draw(value));
  }

  const drawFolders = (parts) => {
    drawParts(byId("sources"), parts);
    if (!feedbackLine.isConnected) placeFeedback(null);
  };

  function draw(value) {
    if (state && state.connected && value.connected === false) folderFeedback("");
    state = value;
    nextDrawingOfTimes();

    setText(byId("folder-size-limit"), value.connected && value.maxFileBytes
      ? `Up to ${value.maxFileBytes / 1048576} MiB per file on this connection.`
      : "The connected Calvion sets the file size limit.");
    drawAccounting(value);
    setText(byId("app-title"), "Calvion Tessway");
    setText(byId("build-label"), `Personal · v${value.version || "0.2.0"}`);
    setHidden(byId("startup-option"), false);
    setText(byId("mode-help"), "Personal Tessway runs while you are signed in.");
    setText(byId("close-help"), "Closing this window keeps Tessway in your tray. Use Quit to stop it.");
    setText(byId("update-message"), value.updates || "");
    setHidden(byId("browser-pilot"), value.mode !== "personal");
    setHidden(byId("update"), false);
    setHidden(byId("update-message"), false);
    controls();

    const place = focusPlace();
    try {
      if (!has(value, "connected")) {
        setText(byId("status"), "Needs attention");
        setText(byId("share-hint"), "Restart Tessway to open the folder picker.");
        drawFolders([]);
        showError(value.error);
        return;
      }

      const connected = Boolean(value.connected);
      showError(value.error);
      let badge = "Connected";
      if (!connected) badge = "Not connected";
      else if (value.paused) badge = "Sharing paused";
      else if (value.error) badge = "Needs attention";
      setText(byId("status"), badge);
      setHidden(byId("pair-form"), connected);
      setHidden(byId("connected"), !connected);
      setHidden(byId("refresh"), !connected);

      const connection = value.connection || {};
      setText(byId("computer"), connection.name || "");
      const business = connection.scope === "business";
      const who = connection.serverName || "this business";
      setHidden(byId("diagnostics-note"), !business);
      setText(byId("server"), business ? `${who} · ${connection.url}` : (connection.url || ""));
      let shareHint;
      if (!connected) shareHint = "Choose a folder now. After you connect, you decide which folders to share.";
      else if (business) shareHint = `Sharing lets ${who} see file names and details. To read the files, its Owner or admin must connect the folder and you must approve access here.`;
      else shareHint = `Sharing lets your Calvion administrator at ${connection.url} list and read files in the folder. Runtime access needs separate approval.`;
      setText(byId("share-hint"), shareHint);
      setText(byId("last-sync"), value.lastSync ? `Last checked ${time(value.lastSync)}` : "Waiting for the first check");
      setText(byId("pause"), value.paused ? "Resume sharing" : "Pause sharing");
      const startup = byId("startup");
      if (startup.checked !== Boolean(value.startup)) startup.checked = Boolean(value.startup);

      drawFolders(folderParts(value, connection, business, who));
      drawParts(byId("runtime-list"), runtimeParts(value));
      drawParts(byId("activity-list"), activityParts(value));
    } finally {
      returnFocus(place);
    }
    controls();
  }

  // --- Acting ---

  const destinationReady = () =>
    Boolean(byId("pilot-profile").value) && profileBrowser === byId("pilot-browser").value;

  function controls() {
    const available = Boolean(state) && has(state, "connected");
    // Each control gets its final state in one write, so that a drawing that changes nothing writes nothing.
    const rules = new Map([
      [byId("ostrel-pause"), busy || !(state && state.ostrel && state.ostrel.configured)],
      [byId("ostrel-save"), busy || !(state && state.connected)],
      [byId("update"), busy || !available],
      [byId("pilot-start"), busy || !available || !destinationReady() || startingProfile],
    ]);
    for (const element of document.querySelectorAll("button")) {
      setDisabled(element, rules.has(element) ? rules.get(element) : busy || !available);
    }
    setDisabled(byId("startup"), busy || !available || !state.packaged);
  }

  // The line that carries an action's answer, brought into view when it is not, as far as the control
  // the person used (when it is still on the page) stays in view too; nothing moves when the answer is in
  // view already, or when the person has scrolled the control out of view meanwhile. The banner's room
  // counts as out of view.
  const showAnswer = (line, control) => {
    if (!line || !line.textContent || line.getClientRects().length === 0) return;
    const top = bannerRoom.top;
    const bottom = window.innerHeight - bannerRoom.bottom;
    const answer = line.getBoundingClientRect();
    // Whole pixels, out to the answer's edge and in from the control's.
    let by = 0;
    if (answer.bottom > bottom) by = Math.ceil(answer.bottom - bottom);
    else if (answer.top < top) by = Math.floor(answer.top - top);
    const used = control && control.isConnected && control.getClientRects().length ? control.getBoundingClientRect() : null;
    if (used && !inView(used)) return;
    if (used && by > 0) by = Math.max(0, Math.min(by, Math.floor(used.top - top)));
    if (used && by < 0) by = Math.min(0, Math.max(by, Math.ceil(used.bottom - bottom)));
    if (by !== 0) window.scrollBy({ top: by, behavior: "instant" });
  };

  // Writes an action's answer with write, the control the person used staying where it stands, and then
  // shows the line that carries it.
  const answer = (control, line, write) => {
    keepingPlace(() => {
      beforeWrite();
      write();
    }, control);
    showAnswer(line, control);
  };

  // answerLine: where the answer of a successful action shows besides the drawing (the folder actions'
  // answer is the folder feedback line). control: the control used, when the focus may not be on it.
  async function run(operation, folderProgress = "", { answerLine = null, control: used = null } = {}) {
    if (busy) return;
    busy = true;
    // Disabling the buttons drops the focus of the one that started the action; it goes back at the end.
    const place = focusPlace();
    const control = used || (place && place !== document.body ? place : null);
    keepingPlace(() => {
      for (const element of document.querySelectorAll("button")) setDisabled(element, true);
      actingAgain(control);
      if (folderProgress) {
        placeFeedback(control);
        folderFeedback(folderProgress);
      }
    }, control);
    let reply;
    let failure = "";
    try {
      reply = await operation();
    } catch {
      failure = ACTION_FAILED;
    }
    answer(control, folderProgress ? feedbackLine : answerLine, () => {
      try {
        if (!failure && isFailure(reply)) failure = reply.error;
        if (!failure) {
          render(reply);
          if (folderProgress) folderFeedback(reply.folderPickerCancelled ? "No folder selected." : "");
        }
      } catch {
        failure = ACTION_FAILED;
      } finally {
        busy = false;
        controls();
        returnFocus(place);
      }
      // Written once the focus is back, so that the banner keeps clear of the control that was used.
      if (!failure) return;
      if (folderProgress) folderFeedback(failure, true);
      else showFailure(failure);
    });
  }

  // Polls on their way; the window's showing adds none beside them.
  let pollsOut = 0;

  async function refresh() {
    if (busy) return;
    pollsOut += 1;
    try {
      render(await tessway.status());
    } catch {
      showError("Tessway is starting.");
    } finally {
      pollsOut -= 1;
    }
  }

  byId("pair-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const code = byId("code");
    const value = { url: byId("url").value, code: code.value, name: byId("name").value };
    code.value = "";
    run(() => tessway.pair(value));
  });
  byId("add-folder").addEventListener("click", (event) =>
    run(() => tessway.chooseFolder(), "Waiting for your folder choice…", { control: event.currentTarget }));
  byId("pause").addEventListener("click", () => run(() => tessway.pause(!(state && state.paused))));
  byId("disconnect").addEventListener("click", () => run(() => tessway.disconnect()));
  byId("refresh").addEventListener("click", () => run(() => tessway.refresh()));
  byId("startup").addEventListener("change", (event) => {
    const ticked = event.target.checked;
    run(() => tessway.startup(ticked));
  });
  byId("update").addEventListener("click", () => run(() => tessway.update(), "", { answerLine: byId("update-message") }));
  byId("ostrel-pause").addEventListener("click", () =>
    run(() => tessway.ostrelPause(!(state && state.ostrel && state.ostrel.paused))));
  byId("ostrel-form").addEventListener("submit", (event) => {
    event.preventDefault();
    let parsed;
    try {
      parsed = JSON.parse(byId("ostrel-config").value);
    } catch {
      parsed = null;
    }
    // The literal null carries no configuration at all, so it is refused like a text that is not JSON.
    if (parsed === null) {
      showFailure("Use valid configuration JSON.");
      return;
    }
    const value = parsed.config ? parsed : { config: parsed };
    run(() => tessway.ostrelConfigure(value));
  });

  // --- Browser pilot panel ---

  const pilotBrowser = byId("pilot-browser");
  const pilotMode = byId("pilot-mode");
  const pilotProfile = byId("pilot-profile");
  const pilotChannel = byId("pilot-channel");
  const pilotKind = byId("pilot-kind");
  const pilotStart = byId("pilot-start");
  const pilotStatus = byId("pilot-status");

  const listedProfiles = () => {
    const profiles = profileList && profileList.profiles;
    return Array.isArray(profiles) ? profiles : [];
  };

  function updateDestination() {
    const mode = pilotMode.value;
    if (mode === "default") {
      const preferred = profileList ? profileList.defaultProfile : undefined;
      pilotProfile.value = preferred === undefined || preferred === null ? "" : String(preferred);
    }
    const hasProfiles = listedProfiles().length > 0;
    pilotProfile.disabled = !hasProfiles || mode === "default" || startingProfile;
    byId("pilot-remember-label").hidden = mode !== "specific";
    byId("pilot-private-note").hidden = mode !== "incognito";
    const ready = destinationReady();
    pilotStart.disabled = !ready || startingProfile;
    if (!ready) {
      if (!profileList) pilotStatus.textContent = "Choose Show existing profiles to select a destination.";
      else if (!hasProfiles) pilotStatus.textContent = "No existing profiles found. Open this browser once, then refresh the list.";
      else pilotStatus.textContent = "Choose a profile and save it as your default.";
    }
  }

  async function loadProfiles(control) {
    const browser = pilotBrowser.value;
    loadingProfiles += 1;
    const generation = loadingProfiles;
    actingAgain(control);
    const reply = await tessway.browserProfiles(browser);
    if (generation !== loadingProfiles || pilotBrowser.value !== browser) return;
    answer(control, pilotStatus, () => {
      pilotProfile.replaceChildren();
      profileList = reply && reply.profiles ? reply : null;
      profileBrowser = browser;
      for (const profile of listedProfiles()) {
        pilotProfile.add(new Option(`${profile.label} (${profile.key})`, profile.key));
      }
      if (pilotProfile.options.length > 0) pilotProfile.selectedIndex = 0;
      updateDestination();
      if (reply && reply.error) pilotStatus.textContent = reply.error;
      else if (!pilotStart.disabled) pilotStatus.textContent = "Ready to open the selected destination.";
    });
  }

  // Version 4 UUID from the cryptographic random source, in its lower-case 36-character form.
  const newJobId = () => {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  };

  async function queuePilot(inProfile, control) {
    if (startingProfile) return;
    const browser = pilotBrowser.value;
    const mode = pilotMode.value;
    const profile = pilotProfile.value;
    const distribution = pilotChannel.value;
    const remember = byId("pilot-remember").checked;
    const teaching = pilotKind.value === "teach";
    const allowDownload = byId("pilot-download").checked;
    let origin;
    if (!inProfile) origin = FIXTURE_ORIGIN;
    else if (profileList && profileList.origins && has(profileList.origins, distribution)) {
      origin = profileList.origins[distribution];
    }
    if (!origin || (inProfile && profileBrowser !== browser)) {
      updateDestination();
      return;
    }
    // Disabling the start drops its keyboard focus; it goes back at the end.
    const place = focusPlace();
    startingProfile = true;
    pilotStart.disabled = true;
    actingAgain(control);
    // What the status line and the receipt button show once the job is made or has failed.
    let status;
    let receiptHidden;
    try {
      const device = await tessway.browserDevice();
      if (!(device && device.device)) {
        status = (device && device.error) || "";
        return;
      }
      const job = {
        id: newJobId(),
        device: device.device,
        workspace: "synthetic-supplier",
        browser,
        origin,
        recipe: teaching ? "teach-supplier.v1" : "sample-report.v1",
        expires: Date.now() + JOB_LIFETIME_MS,
        scope: teaching ? "teach-draft" : (allowDownload ? "read-and-download" : "read"),
      };
      const reply = inProfile
        ? await tessway.browserProfileStart({ browser, mode, profile, remember, distribution, job })
        : await tessway.browserQueue(job);
      if (reply && reply.error) {
        status = reply.error;
        return;
      }
      if (inProfile && mode === "specific" && remember && profileList && profileBrowser === browser) {
        profileList.defaultProfile = profile;
      }
      pilotId = reply ? reply.id : undefined;
      receiptHidden = teaching;
      const code = reply ? reply.code : undefined;
      status = `Select the sample tab with the extension and pair using ${code}` + (inProfile
        ? ". If the page is unavailable, install the matching extension in that profile and check its private-window permission."
        : ".");
    } finally {
      answer(control, pilotStatus, () => {
        if (receiptHidden !== undefined) byId("pilot-receipt").hidden = receiptHidden;
        if (status !== undefined) pilotStatus.textContent = status;
        startingProfile = false;
        pilotStart.disabled = !profileList || !pilotProfile.value || profileBrowser !== pilotBrowser.value;
        returnFocus(place);
      });
    }
  }

  pilotBrowser.addEventListener("change", () => {
    loadingProfiles += 1;
    profileList = undefined;
    profileBrowser = undefined;
    pilotProfile.replaceChildren();
    const edge = pilotBrowser.value === "edge";
    if (edge) pilotChannel.value = "unpacked";
    for (const option of pilotChannel.options) {
      if (option.value === "store") option.disabled = edge;
    }
    updateDestination();
  });
  pilotMode.addEventListener("change", () => {
    if (pilotMode.value !== "default" && !pilotProfile.value && pilotProfile.options.length > 0) {
      pilotProfile.selectedIndex = 0;
    }
    updateDestination();
  });
  pilotProfile.addEventListener("change", updateDestination);
  pilotKind.addEventListener("change", () => {
    byId("pilot-download-label").hidden = pilotKind.value === "teach";
  });
  byId("pilot-profiles").addEventListener("click", (event) => loadProfiles(event.currentTarget));
  pilotStart.addEventListener("click", (event) => queuePilot(true, event.currentTarget));
  byId("pilot-queue").addEventListener("click", (event) => queuePilot(false, event.currentTarget));
  byId("pilot-revoke").addEventListener("click", async (event) => {
    const control = event.currentTarget;
    actingAgain(control);
    const reply = await tessway.browserRevoke();
    answer(control, pilotStatus, () => {
      pilotStatus.textContent = reply && reply.error ? reply.error : "Request revoked. Queue a new request to continue.";
    });
  });
  byId("pilot-receipt").addEventListener("click", async (event) => {
    const control = event.currentTarget;
    actingAgain(control);
    const reply = await tessway.browserReceipt(pilotId === undefined ? null : pilotId);
    answer(control, pilotStatus, () => {
      if (reply && reply.error) {
        pilotStatus.textContent = reply.error;
      } else if (reply && reply.result) {
        const piece = (value) => (value === undefined || value === null ? "" : String(value));
        pilotStatus.textContent = [reply.result.title, reply.result.date, reply.download].map(piece).join(" · ");
      } else {
        pilotStatus.textContent = "Waiting for a reviewed result.";
      }
    });
  });

  // --- Start ---
  controls();
  refresh();
  setInterval(refresh, REFRESH_INTERVAL_MS);
  // The page of a hidden window polls all the same, yet what it shows can be a poll old by the time the
  // window opens (a start-up that failed in the background shows the window at once): showing the window
  // asks at once.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && pollsOut === 0) refresh();
  });
}
