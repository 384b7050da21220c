"use strict";

// Theme: follow the system's light or dark appearance, also when it changes while the window is open.
const appearance = window.matchMedia("(prefers-color-scheme: dark)");
const applyTheme = () => {
  document.documentElement.setAttribute("data-theme", appearance.matches ? "dark" : "light");
};
appearance.addEventListener("change", applyTheme);
applyTheme();

// The page's only road to the native side. It never throws and never rejects: a failure comes back as
// {error: text}, the command's own message when it sent one.
const call = async (method, value) => {
  try {
    return await window.__shell__.core.invoke("tessway_call", {
      method,
      value: value === undefined ? null : value,
    });
  } catch (failure) {
    return { error: typeof failure === "string" ? failure : "Tessway could not finish this action." };
  }
};

window.tessway = Object.freeze({
  ostrelConfigure: (value) => call("ostrelConfigure", value),
  ostrelPause: (value) => call("ostrelPause", value),
  browserProfiles: (browser) => call("browserProfiles", browser),
  browserProfileStart: (request) => call("browserProfileStart", request),
  browserDevice: () => call("browserDevice"),
  browserQueue: (job) => call("browserQueue", job),
  browserRevoke: () => call("browserRevoke"),
  browserReceipt: (id) => call("browserReceipt", id),
  status: () => call("status"),
  pair: (value) => call("pair", value),
  chooseFolder: () => call("chooseFolder"),
  pause: (value) => call("pause", value),
  source: (value) => call("source", value),
  disconnect: () => call("disconnect"),
  runtimeConsent: (value) => call("runtimeConsent", value),
  officeUpdateSettings: (value) => call("officeUpdateSettings", value),
  refresh: () => call("refresh"),
  startup: (value) => call("startup", value),
  update: () => call("update"),
});
