// Test support for the page tests: a static loopback server for web/, headless Chromium, and a
// recording stand-in for the application bridge (window.__VARNHOLD__).
import { createRequire } from "node:module";
import { after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(process.env.WEB_TEST_PREFIX || here, "package.json"));
const { chromium } = require("playwright-core");

export const WEB_DIR = path.resolve(process.env.VARNHOLD_WEB_DIR || path.join(here, "..", "..", "web"));
export const ARTIFACTS = process.env.WEB_TEST_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "varnhold-web-"));
fs.mkdirSync(ARTIFACTS, { recursive: true });

// The policy the desktop host puts in place of the page skeleton's placeholder.
export const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; font-src data:; img-src data: 'self'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".yml": "text/yaml; charset=utf-8",
  ".svg": "image/svg+xml",
};

/** Serves web/ on 127.0.0.1 with the single-page fallback: paths without an extension get the skeleton. */
function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let file;
    try {
      file = path.resolve(WEB_DIR, "." + decodeURIComponent(url.pathname));
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (!file.startsWith(WEB_DIR + path.sep) && file !== WEB_DIR) {
      res.writeHead(403).end();
      return;
    }
    let isFile = false;
    try {
      isFile = fs.statSync(file).isFile();
    } catch {
      isFile = false;
    }
    if (!isFile) {
      if (path.extname(url.pathname) !== "") {
        res.writeHead(404, { "content-type": "text/plain" }).end("not found");
        return;
      }
      file = path.join(WEB_DIR, "index.html");
    }
    let body = fs.readFileSync(file);
    const headers = { "content-type": TYPES[path.extname(file)] || "application/octet-stream", "cache-control": "no-store" };
    if (file.endsWith("index.html")) {
      body = Buffer.from(body.toString("utf8").replace("__VARNHOLD_CSP__", CSP));
      headers["content-security-policy"] = CSP;
    }
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

/**
 * Runs in the page before its script: the bridge stand-in. Answers are {ok}, {err}, {pending} or a
 * list of them used in turn (the last one repeats); every call is recorded in window.__mock.calls.
 */
function installBridgeMock(scenario) {
  const answers = JSON.parse(JSON.stringify(scenario.answers || {}));
  const calls = [];
  const listeners = {};
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const next = (command) => {
    const answer = answers[command];
    if (Array.isArray(answer)) return answer.length > 1 ? answer.shift() : answer[0];
    return answer;
  };
  window.__mock = {
    calls,
    set(command, answer) {
      answers[command] = answer;
    },
    emit(event, payload) {
      for (const callback of listeners[event] || []) callback({ event, payload });
    },
  };
  window.__VARNHOLD__ = {
    invoke(command, args) {
      calls.push({ command, args: copy(args) });
      const answer = next(command);
      if (answer === undefined) return Promise.reject(`command ${command} not found`);
      if (answer.pending) return new Promise(() => {});
      return new Promise((resolve, reject) =>
        setTimeout(() => ("err" in answer ? reject(copy(answer.err)) : resolve(copy(answer.ok))), answer.delay || 0),
      );
    },
    listen(event, callback) {
      calls.push({ command: "@listen", args: { event } });
      (listeners[event] ||= []).push(callback);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((c) => c !== callback);
      });
    },
    appVersion: () => Promise.resolve("0.2.4"),
    openUrl(url) {
      calls.push({ command: "@openUrl", args: { url } });
      return Promise.resolve();
    },
    notify(title, body) {
      calls.push({ command: "@notify", args: { title, body } });
      return Promise.resolve();
    },
  };
}

/** An AggregateConfig as get_app_config answers it. */
export function appConfig({ profiles = {}, mostRecentProfile = null, autoLoginToRecentProfile = false, runtime = {} } = {}) {
  return {
    runtime: {
      hasWrittenProfileToQelConfig: false,
      configFilePath: "/home/user/.config/varnhold/settings.json",
      connectionState: "Disconnected",
      profileName: "",
      useAsDefaultTessaryProfile: null,
      defaultTessaryProfile: null,
      logFilePath: "/home/user/.config/varnhold/logs/run.log",
      autologinProfileName: autoLoginToRecentProfile ? mostRecentProfile : null,
      shouldMinimizeAfterLogin: false,
      isDev: false,
      startUrl: null,
      features: ["jobdownload", "jobdownload-overwrite", "settingsv1", "download"],
      useSystemBrowserForLogin: true,
      desktopBaseUrl: "varnhold://localhost/",
      pkceCodeVerifier: null,
      telemetryUserType: "customers",
      caCertsExist: true,
      tessaryConfig: { exist: false, version: null },
      isSnapDefaultBrowser: false,
      profileIsLocal: false,
      ...runtime,
    },
    disk: {
      profiles,
      mostRecentProfile,
      autoLoginToRecentProfile,
      appInstanceId: "0b7d2b52-2f35-4c38-9a43-3c1c3bb0b1a4",
      enableTelemetry: true,
      enableUpdates: true,
      enableJobdownloadOverwriteFiles: true,
      validDomains: null,
    },
  };
}

/** Answers for a home page with the given portal profiles ({name: {url, name, region}}). */
export function withProfiles(list, options = {}) {
  const profiles = {};
  const qel = [];
  for (const [name, p] of Object.entries(list)) {
    if (!p.local) profiles[name] = { url: p.url, name: p.name ?? new URL(p.url).host };
    qel.push({ name, region: p.region ?? null, userId: p.local ? null : `user-${name}` });
  }
  return {
    get_app_config: { ok: appConfig({ profiles, ...options }) },
    get_qel_profiles: { ok: { profiles: qel } },
    reset_ui: { ok: null },
    launch_portal: { ok: null },
    is_url_trusted: { ok: null },
    validate_portal: { ok: true },
    update_profile_settings: { ok: null },
    delete_profile: { ok: null },
    open_qel_config: { ok: null },
    check_network_status: { ok: { status: "offline", url: "" } },
    get_tessary_cli_version: { ok: { exist: true, version: "1.4.2" } },
  };
}

let server;
let browser;
export let origin;

/** Starts the server and the browser once per test file. */
export function setupBrowser() {
  before(async () => {
    server = await startServer();
    origin = `http://127.0.0.1:${server.address().port}`;
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  });
  after(async () => {
    await browser?.close();
    await new Promise((resolve) => server?.close(resolve));
  });
}

/**
 * Opens a page of web/ in a fresh browser context with the bridge stand-in, waits until the script is
 * ready and returns helpers. close() fails the test on any script error or policy violation.
 */
export async function openPage(pathname, answers, { viewport = { width: 1100, height: 780 } } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion: "reduce" });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(`policy: ${message.text()}`);
  });
  await page.addInitScript(installBridgeMock, { answers });
  await page.goto(origin + pathname);
  await page.waitForSelector("body[data-ready='true']");
  return {
    page,
    problems,
    calls: (command) => page.evaluate((c) => window.__mock.calls.filter((x) => !c || x.command === c), command),
    byTestId: (id) => page.locator(`[data-test-id="${id}"]`),
    shot: (name) => page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true }),
    async close() {
      await context.close();
      assert.deepEqual(problems, []);
    },
  };
}

/** Waits until the page has recorded a call of the command, then returns all such calls. */
export async function waitForCall(p, command, count = 1) {
  await p.page.waitForFunction(([c, n]) => window.__mock.calls.filter((x) => x.command === c).length >= n, [command, count]);
  return p.calls(command);
}

const POLL_MS = 25;

/** Asks `condition` (may be async) until it answers a true value, and returns it; fails after `timeout` ms. */
export async function waitUntil(condition, timeout, what = "the condition") {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

/** Fails as soon as `condition` (may be async) answers a true value within `period` ms: for what must not happen. */
export async function staysFalse(condition, period, what = "the condition") {
  const deadline = Date.now() + period;
  while (Date.now() < deadline) {
    if (await condition()) throw new Error(`${what} happened`);
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

/**
 * Records, from now on, every state the element at `selector` shows: its text, preceded by the labels of
 * labelled elements inside it ("[Saving]" for a labelled spinner). A state shown only briefly is kept, so a
 * test asserts the whole sequence once the element is at rest instead of racing to see it.
 * Returns a function that answers the states recorded so far.
 */
export async function recordStates(p, selector) {
  const key = await p.page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error(`no element matches ${sel}`);
    const describe = () =>
      [...el.querySelectorAll("[aria-label]")].map((x) => `[${x.getAttribute("aria-label")}]`).join("") + el.textContent.trim();
    const seen = [];
    new MutationObserver(() => {
      const state = describe();
      if (seen[seen.length - 1] !== state) seen.push(state);
    }).observe(el, { childList: true, subtree: true, characterData: true, attributes: true });
    window.__recordedStates = window.__recordedStates || [];
    window.__recordedStates.push(seen);
    return window.__recordedStates.length - 1;
  }, selector);
  return () => p.page.evaluate((k) => [...window.__recordedStates[k]], key);
}
