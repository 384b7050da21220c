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
  const time = (value) => new Date(value).toLocaleString();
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

  // The banner is an alert: every write of its text is announced again, so an unchanged message is left
  // alone rather than rewritten on each poll.
  const showError = (message) => {
    const banner = byId("error");
    const text = message ? String(message) : "";
    if (banner.textContent !== text) banner.textContent = text;
    if (banner.hidden !== !message) banner.hidden = !message;
  };

  const folderFeedback = (message, failed = false) => {
    const feedback = byId("folder-feedback");
    feedback.className = failed ? "error" : "hint";
    feedback.textContent = message;
  };

  const line = (tag, text) => {
    const element = document.createElement(tag);
    element.textContent = text;
    return element;
  };

  // Each control and group of a list row carries a key, its row's kind and id and its part of the row, by
  // which its successor is found in the next drawing (see "The user's place" below).
  const placeKeys = new WeakMap();
  const keyed = (element, key) => {
    placeKeys.set(element, JSON.stringify(key));
    return element;
  };

  const button = (label, className, onClick, key) => {
    const element = line("button", label);
    element.type = "button";
    element.className = className;
    element.addEventListener("click", onClick);
    return key ? keyed(element, key) : element;
  };

  const actionsBox = (...buttons) => {
    const box = document.createElement("div");
    box.className = "actions";
    box.append(...buttons);
    return box;
  };

  const row = () => {
    const element = document.createElement("div");
    element.className = "source";
    return element;
  };

  const isFailure = (reply) => Boolean(reply && reply.error) && !has(reply, "connected");

  // --- The user's place ---
  //
  // Every drawing rebuilds the folder and runtime lists from nothing, and an action disables every button
  // while it runs; either would drop the keyboard focus on the body and close a group the user opened.
  // Both are put back, the rebuilt rows' parts found by their keys.

  const findKeyed = (key) => {
    for (const list of [byId("sources"), byId("runtime-list")]) {
      for (const element of list.querySelectorAll("*")) {
        if (placeKeys.get(element) === key) return element;
      }
    }
    return null;
  };

  const focusPlace = () => {
    const element = document.activeElement;
    return { element, key: element ? placeKeys.get(element) : undefined };
  };

  // Puts the focus back where place says, unless the user has since put it somewhere else.
  const returnFocus = (place) => {
    const current = document.activeElement;
    if (current && current !== document.body) return;
    const target = place.element && place.element.isConnected
      ? place.element
      : (place.key === undefined ? null : findKeyed(place.key));
    if (target && target !== document.body && !target.disabled) target.focus({ preventScroll: true });
  };

  const rebuildKeepingPlace = (draw) => {
    const place = focusPlace();
    const open = new Set();
    for (const group of byId("runtime-list").querySelectorAll("details[open]")) open.add(placeKeys.get(group));
    try {
      draw();
    } finally {
      for (const group of byId("runtime-list").querySelectorAll("details")) {
        if (open.has(placeKeys.get(group))) group.open = true;
      }
      returnFocus(place);
    }
  };

  // --- Drawing ---

  const drawAccounting = (value) => {
    const ostrel = value.ostrel || {};
    byId("ostrel-writes").textContent = ostrel.writesEnabled
      ? (ostrel.mode === "simulator" ? "Simulator writes enabled" : "Approved posting enabled")
      : "Writes disabled";
    let status;
    if (!ostrel.configured) status = "No accounting connector configured.";
    else if (ostrel.companyVerified) status = "Accounting company verified.";
    else if (ostrel.code === "live_disabled") status = "Live Tally access disabled.";
    else status = "Tally is not ready. Check the intended company and connection.";
    byId("ostrel-status").textContent = status;
    byId("ostrel-company").textContent = ostrel.company
      ? `Intended company: ${ostrel.company.name} · ${ostrel.company.guid} · Tenant: ${ostrel.tenantId}`
      : "";
    byId("ostrel-sync").textContent = `Last successful accounting sync: ${ostrel.lastSync ? time(ostrel.lastSync) : "Never"}. ${ostrel.paused ? "Future posting paused." : ""}`;
    byId("ostrel-pause").textContent = ostrel.paused ? "Resume future posting" : "Pause future posting";
  };

  const drawFolders = (value, connection, business, who) => {
    const list = byId("sources");
    list.replaceChildren();
    const selected = value.selectedFolders || [];
    for (const folder of selected) {
      const entry = row();
      entry.append(line("strong", folder.name), line("small", folder.root), line("small", "Only on this computer"));
      const buttons = [];
      if (value.connected) {
        const share = button(business ? `Share with ${who}` : "Share with your administrator", "secondary", () =>
          run(() => tessway.source({ id: folder.id, action: "share", deviceId: connection.deviceId }), "Sharing the folder…"),
        ["selected", folder.id, "share"]);
        share.setAttribute("aria-describedby", "share-hint");
        buttons.push(share);
      }
      buttons.push(button("Remove folder", "secondary", () =>
        run(() => tessway.source({ id: folder.id, action: "remove" }), "Removing the folder…"), ["selected", folder.id, "remove"]));
      entry.append(actionsBox(...buttons));
      list.append(entry);
    }
    if (selected.length > 0 && !value.connected) {
      const link = keyed(line("a", "Connect this computer to share a folder"), ["connect"]);
      link.href = "#connection";
      list.append(link);
    }
    const sources = required(value.sources, "sources");
    for (const source of sources) {
      const entry = row();
      const observed = source.observed;
      let stateLine;
      if (source.paused) stateLine = "Sharing paused";
      else if (observed && observed.unavailable) stateLine = "Folder unavailable";
      else {
        const files = observed ? required(observed.files, "observed.files").length : 0;
        const skipped = (observed && observed.skipped) || 0;
        stateLine = `${files} available ${files === 1 ? "file" : "files"} · ${skipped} skipped`;
      }
      entry.append(line("strong", source.name), line("small", source.root), line("small", stateLine));
      if (observed && observed.limited) {
        entry.append(line("small", "Scan limit reached. Choose a smaller folder to include every file."));
      }
      entry.append(actionsBox(
        button(source.paused ? "Resume folder" : "Pause folder", "secondary", () =>
          run(() => tessway.source({ id: source.id, action: "pause", paused: !source.paused }), "Updating the folder…"),
        ["shared", source.id, "pause"]),
        button("Remove folder", "secondary", () =>
          run(() => tessway.source({ id: source.id, action: "remove" }), "Updating the folder…"), ["shared", source.id, "remove"]),
      ));
      list.append(entry);
    }
    if (selected.length === 0 && sources.length === 0) {
      const empty = line("p", "No folders shared yet.");
      empty.className = "empty";
      list.append(empty);
    }
  };

  const drawRuntime = (value) => {
    const list = byId("runtime-list");
    list.replaceChildren();
    const requests = value.runtimeRequests || [];
    for (const request of requests) {
      const folderScope = request.scope === "folder";
      const source = value.sources.find((candidate) => candidate.id === request.sourceId);
      const folderName = (source && source.name) || "Unavailable folder";
      const entry = row();
      entry.append(
        line("strong", request.runtimeName),
        line("small", `Organization: ${request.company}`),
        line("small", folderScope ? `Whole folder: ${folderName}` : `${folderName} / ${request.path}`),
      );
      if (folderScope) {
        const note = line("p", "This Calvion will be able to list and read every shared file in this folder, now and as files are added or changed. Access is read-only: Tessway never changes, moves or deletes your files.");
        note.className = "hint";
        entry.append(note);
      }
      entry.append(
        line("small", `Maximum source age: ${request.maxAgeMs / 1000} seconds`),
        line("small", request.approved ? "Runtime access allowed" : "Awaiting your consent"),
      );
      const identity = keyed(document.createElement("details"), ["runtime", request.id]);
      identity.append(
        keyed(line("summary", "Runtime identity"), ["runtime", request.id, "identity"]),
        line("small", `Target: ${request.runtimeId}`),
        line("small", `Key fingerprint: ${request.publicKeyHash}`),
        line("small", `Binding revision: ${request.revision}`),
      );
      entry.append(identity);
      const label = request.approved
        ? "Remove runtime access"
        : (folderScope ? "Approve this folder" : "Approve this file");
      entry.append(actionsBox(button(label, request.approved ? "secondary" : "primary", () =>
        run(() => tessway.runtimeConsent({ id: request.id, digest: request.digest, approved: !request.approved })),
      ["runtime", request.id, "consent"])));
      list.append(entry);
    }
    if (requests.length === 0) {
      list.append(line("p", "No runtime file or folder requests. Prepare a computer source in Deploy to request access."));
    }
  };

  const drawActivity = (value) => {
    const list = byId("activity-list");
    const entries = required(value.activity, "activity");
    list.replaceChildren();
    for (let i = entries.length - 1; i >= 0; i -= 1) {
      const entry = entries[i];
      const element = line("p", `${entry.ok ? "File read" : "File unavailable"} · ${time(entry.at)}`);
      element.className = "activity-row";
      list.append(element);
    }
    if (entries.length === 0) {
      const empty = line("p", "No file requests yet.");
      empty.className = "empty";
      list.append(empty);
    }
  };

  function render(value) {
    if (state && state.connected && value.connected === false) folderFeedback("");
    state = value;

    byId("folder-size-limit").textContent = value.connected && value.maxFileBytes
      ? `Up to ${value.maxFileBytes / 1048576} MiB per file on this connection.`
      : "The connected Calvion sets the file size limit.";
    drawAccounting(value);
    byId("app-title").textContent = "Calvion Tessway";
    byId("build-label").textContent = `Personal · v${value.version || "0.2.0"}`;
    byId("startup-option").hidden = false;
    byId("mode-help").textContent = "Personal Tessway runs while you are signed in.";
    byId("close-help").textContent = "Closing this window keeps Tessway in your tray. Use Quit to stop it.";
    byId("update-message").textContent = value.updates || "";
    byId("browser-pilot").hidden = value.mode !== "personal";
    byId("update").hidden = false;
    byId("update-message").hidden = false;
    controls();

    if (!has(value, "connected")) {
      byId("status").textContent = "Needs attention";
      byId("share-hint").textContent = "Restart Tessway to open the folder picker.";
      byId("sources").replaceChildren();
      showError(value.error);
      return;
    }

    const connected = Boolean(value.connected);
    showError(value.error);
    let badge = "Connected";
    if (!connected) badge = "Not connected";
    else if (value.paused) badge = "Sharing paused";
    else if (value.error) badge = "Needs attention";
    byId("status").textContent = badge;
    byId("pair-form").hidden = connected;
    byId("connected").hidden = !connected;
    byId("refresh").hidden = !connected;

    const connection = value.connection || {};
    byId("computer").textContent = connection.name || "";
    const business = connection.scope === "business";
    const who = connection.serverName || "this business";
    byId("diagnostics-note").hidden = !business;
    byId("server").textContent = business ? `${who} · ${connection.url}` : (connection.url || "");
    let shareHint;
    if (!connected) shareHint = "Choose a folder now. After you connect, you decide which folders to share.";
    else if (business) shareHint = `Sharing lets ${who} see file names and details. To read the files, its Owner or admin must connect the folder and you must approve access here.`;
    else shareHint = `Sharing lets your Calvion administrator at ${connection.url} list and read files in the folder. Runtime access needs separate approval.`;
    byId("share-hint").textContent = shareHint;
    byId("last-sync").textContent = value.lastSync ? `Last checked ${time(value.lastSync)}` : "Waiting for the first check";
    byId("pause").textContent = value.paused ? "Resume sharing" : "Pause sharing";
    byId("startup").checked = Boolean(value.startup);
    byId("update-message").textContent = value.updates || "";

    rebuildKeepingPlace(() => {
      drawFolders(value, connection, business, who);
      drawRuntime(value);
      drawActivity(value);
    });
    controls();
  }

  // --- Acting ---

  const destinationReady = () =>
    Boolean(byId("pilot-profile").value) && profileBrowser === byId("pilot-browser").value;

  function controls() {
    const available = Boolean(state) && has(state, "connected");
    for (const element of document.querySelectorAll("button")) element.disabled = busy || !available;
    byId("ostrel-pause").disabled = busy || !(state && state.ostrel && state.ostrel.configured);
    byId("ostrel-save").disabled = busy || !(state && state.connected);
    byId("startup").disabled = busy || !available || !state.packaged;
    byId("update").disabled = busy || !available;
    const pilotStart = byId("pilot-start");
    pilotStart.disabled = pilotStart.disabled || !destinationReady() || startingProfile;
  }

  async function run(operation, folderProgress = "") {
    if (busy) return;
    busy = true;
    // Disabling the buttons drops the focus of the one that started the action; it goes back at the end.
    const place = focusPlace();
    for (const element of document.querySelectorAll("button")) element.disabled = true;
    const fail = folderProgress ? (message) => folderFeedback(message, true) : showError;
    try {
      if (folderProgress) folderFeedback(folderProgress);
      const reply = await operation();
      if (isFailure(reply)) {
        fail(reply.error);
      } else {
        render(reply);
        if (folderProgress) folderFeedback(reply.folderPickerCancelled ? "No folder selected." : "");
      }
    } catch {
      fail(ACTION_FAILED);
    } finally {
      busy = false;
      controls();
      returnFocus(place);
    }
  }

  async function refresh() {
    if (busy) return;
    try {
      render(await tessway.status());
    } catch {
      showError("Tessway is starting.");
    }
  }

  byId("pair-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const code = byId("code");
    const value = { url: byId("url").value, code: code.value, name: byId("name").value };
    code.value = "";
    run(() => tessway.pair(value));
  });
  byId("add-folder").addEventListener("click", () =>
    run(() => tessway.chooseFolder(), "Waiting for your folder choice…"));
  byId("pause").addEventListener("click", () => run(() => tessway.pause(!(state && state.paused))));
  byId("disconnect").addEventListener("click", () => run(() => tessway.disconnect()));
  byId("refresh").addEventListener("click", () => run(() => tessway.refresh()));
  byId("startup").addEventListener("change", (event) => {
    const ticked = event.target.checked;
    run(() => tessway.startup(ticked));
  });
  byId("update").addEventListener("click", () => run(() => tessway.update()));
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
      showError("Use valid configuration JSON.");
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

  async function loadProfiles() {
    const browser = pilotBrowser.value;
    loadingProfiles += 1;
    const generation = loadingProfiles;
    const reply = await tessway.browserProfiles(browser);
    if (generation !== loadingProfiles || pilotBrowser.value !== browser) return;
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
  }

  // Version 4 UUID from the cryptographic random source, in its lower-case 36-character form.
  const newJobId = () => {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  };

  async function queuePilot(inProfile) {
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
    startingProfile = true;
    pilotStart.disabled = true;
    try {
      const device = await tessway.browserDevice();
      if (!(device && device.device)) {
        pilotStatus.textContent = (device && device.error) || "";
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
        pilotStatus.textContent = reply.error;
        return;
      }
      if (inProfile && mode === "specific" && remember && profileList && profileBrowser === browser) {
        profileList.defaultProfile = profile;
      }
      pilotId = reply ? reply.id : undefined;
      byId("pilot-receipt").hidden = teaching;
      const code = reply ? reply.code : undefined;
      pilotStatus.textContent = `Select the sample tab with the extension and pair using ${code}` + (inProfile
        ? ". If the page is unavailable, install the matching extension in that profile and check its private-window permission."
        : ".");
    } finally {
      startingProfile = false;
      pilotStart.disabled = !profileList || !pilotProfile.value || profileBrowser !== pilotBrowser.value;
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
  byId("pilot-profiles").addEventListener("click", loadProfiles);
  pilotStart.addEventListener("click", () => queuePilot(true));
  byId("pilot-queue").addEventListener("click", () => queuePilot(false));
  byId("pilot-revoke").addEventListener("click", async () => {
    const reply = await tessway.browserRevoke();
    pilotStatus.textContent = reply && reply.error ? reply.error : "Request revoked. Queue a new request to continue.";
  });
  byId("pilot-receipt").addEventListener("click", async () => {
    const reply = await tessway.browserReceipt(pilotId === undefined ? null : pilotId);
    if (reply && reply.error) {
      pilotStatus.textContent = reply.error;
    } else if (reply && reply.result) {
      const piece = (value) => (value === undefined || value === null ? "" : String(value));
      pilotStatus.textContent = [reply.result.title, reply.result.date, reply.download].map(piece).join(" · ");
    } else {
      pilotStatus.textContent = "Waiting for a reviewed result.";
    }
  });

  // --- Start ---
  controls();
  refresh();
  setInterval(refresh, REFRESH_INTERVAL_MS);
}
