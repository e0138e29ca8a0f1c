// Test harness: the real kavolind on a throw-away data folder, and Debian's
// Chromium driven by playwright-core, with a guard that fails a test when
// the page talks to any host but the server.

import { spawn } from "node:child_process";
import { pbkdf2Sync } from "node:crypto";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../..");

export const KAVOLIND = process.env.KVL_KAVOLIND || join(repo, "build/test/server/kavolind");
export const CHROMIUM = process.env.KVL_CHROMIUM || "/usr/bin/chromium";
export const OUT = process.env.KVL_WEB_OUT || join(repo, "build/test/web-test-output");
export const FAKE_CLOUD = process.env.KVL_FAKE_CLOUD || join(repo, "build/test/tools/fake-cloud/fake-cloud");

// How long a browser action may wait for the page; the sanitizer build on a
// busy two-core machine is slow, a broken page fails anyway.
export const WAIT = 20000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether a server may listen on `port` on every address, as kavolind does.
function bindable(port) {
  return new Promise((ok) => {
    const srv = createServer();
    srv.unref();
    srv.once("error", () => ok(false));
    srv.listen(port, () => srv.close(() => ok(true)));
  });
}

// A port below the kernel's range for outgoing connections (32768 and up):
// one from that range, free a moment ago, can become the local end of any
// client's connection before the server under test binds it.
export async function freePort() {
  for (let i = 0; i < 200; i++) {
    const port = 20000 + Math.floor(Math.random() * 12768);
    if (await bindable(port)) return port;
  }
  throw new Error("no free port below 32768");
}

function canConnect(port) {
  return new Promise((ok) => {
    const s = connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      ok(true);
    });
    s.once("error", () => ok(false));
  });
}

// ---- State ----

const SALT = "0123456789abcdef0123456789abcdef";
const hashCache = new Map();

function passwordHash(password) {
  if (!hashCache.has(password)) {
    hashCache.set(password, pbkdf2Sync(password, SALT, 210000, 32, "sha256").toString("hex"));
  }
  return hashCache.get(password);
}

// A web user as stored in data.json.
export function user({ id, name, password, admin = false, mustChange = false, legal = "", photo = 0 }) {
  const u = {
    id, name, hash: passwordHash(password), salt: SALT, admin, mustChange,
    createdBy: "", created: "2026-01-01T00:00:00Z", lastSeen: "0001-01-01T00:00:00Z",
  };
  if (photo) u.photo = photo;
  if (legal) u.legalAccepted = legal;
  return u;
}

// The version of the legal texts the build carries: users who accepted it
// meet no consent gate.
export const LEGAL = "2026-11-13.1";

// The two people of most tests: anna, the administrator, and ben, a plain
// user; `fields` change what a test needs otherwise.
export function admin(fields = {}) {
  return user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: LEGAL, ...fields });
}
export function member(fields = {}) {
  return user({ id: "b2", name: "ben", password: "ben-pass-12", legal: LEGAL, ...fields });
}

// A finished setup with the given users.
export function setUpState(users, settings = {}) {
  return {
    settings: { setupDone: true, language: "de", serverName: "Wohnzimmer", recordDir: "", maxParallel: 1, padBefore: 120, padAfter: 600, ...settings },
    users,
  };
}

// A finished setup with anna as its only user.
export const adminOnly = (settings = {}) => setUpState([admin()], settings);

// ---- Server ----

export async function startServer({ state, env = {} } = {}) {
  const dir = await mkdtemp(join(tmpdir(), "kvl-web-"));
  const data = join(dir, "data");
  const home = join(dir, "home");
  await mkdir(data, { recursive: true });
  await mkdir(home, { recursive: true });
  if (state) await writeFile(join(data, "data.json"), JSON.stringify(state, null, 2), { mode: 0o600 });
  const port = await freePort();
  const child = spawn(KAVOLIND, ["-port", String(port), "-data", data], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: "", ASAN_OPTIONS: "detect_leaks=0", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (b) => (out += b));
  child.stderr.on("data", (b) => (err += b));
  const exited = new Promise((r) => child.once("exit", r));

  const server = {
    base: `http://127.0.0.1:${port}`,
    port,
    data,
    home,
    child,
    log: () => err,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const done = await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]);
        if (!done) child.kill("SIGKILL");
      }
      await rm(dir, { recursive: true, force: true });
    },
  };

  const deadline = Date.now() + 30000;
  while (!out.includes("KVL_READY")) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await server.stop();
      throw new Error("kavolind did not start:\n" + err);
    }
    await sleep(20);
  }
  // The ready line comes just before the web port is bound.
  while (!(await canConnect(port))) {
    if (Date.now() > deadline) {
      await server.stop();
      throw new Error("kavolind does not listen:\n" + err);
    }
    await sleep(20);
  }
  return server;
}

// One of the fakes from tools/ with a configuration on a free port; answers
// { base, control(patch), stop() }. Without `dir` it gets a throw-away folder
// of its own, removed at stop().
export async function startFake(program, readyWord, what, config = {}, dir = null) {
  const own = !dir;
  if (own) dir = await mkdtemp(join(tmpdir(), "kvl-fake-"));
  else await mkdir(dir, { recursive: true });
  const file = join(dir, "config.json");
  await writeFile(file, JSON.stringify({ port: 0, bind: "127.0.0.1", ...config }));
  const child = spawn(program, ["--config", file], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (b) => (out += b));
  child.stderr.on("data", (b) => (err += b));
  const exited = new Promise((r) => child.once("exit", r));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await Promise.race([exited, sleep(5000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    if (own) await rm(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 20000;
  const ready = new RegExp(readyWord + " (http:\\/\\/\\S+)");
  let m;
  while (!(m = ready.exec(out))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error(what + " did not start:\n" + err);
    }
    await sleep(20);
  }
  const base = m[1];
  return {
    base,
    async control(patch) {
      const res = await fetch(base + "/_control", { method: "POST", body: JSON.stringify(patch) });
      if (!res.ok) throw new Error(what + " control: " + (await res.text()));
    },
    stop,
  };
}

// tools/fake-cloud (vendor cloud, IPv4 echo, RDAP, update feed).
export function startFakeCloud(config = {}) {
  return startFake(FAKE_CLOUD, "FAKE_CLOUD_READY", "fake cloud", config);
}

// A JSON call to the server outside the browser; answers { status, body, cookie }.
export async function call(server, method, path, body, cookie) {
  const headers = { "Content-Type": "application/json" };
  if (cookie) headers.Cookie = "kvl_session=" + cookie;
  const res = await fetch(server.base + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    redirect: "manual",
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    json = null;
  }
  const set = setCookies(res.headers).find((c) => c.startsWith("kvl_session="));
  return { status: res.status, body: json, text, cookie: set ? set.slice(12, set.indexOf(";")) : "" };
}

// Each Set-Cookie header on its own. Node 18 (Debian 12's) has no
// getSetCookie() and joins them with ", "; a new cookie starts at a name
// followed by "=", which the comma in an Expires date never is.
function setCookies(headers) {
  if (typeof headers.getSetCookie === "function") return headers.getSetCookie();
  const joined = headers.get("set-cookie");
  return joined ? joined.split(/,\s*(?=[^;,=\s]+=)/) : [];
}

export async function loginCookie(server, username, password) {
  const r = await call(server, "POST", "/api/login", { username, password, remember: true });
  if (r.status !== 200) throw new Error(`login of ${username} failed: ${r.status} ${r.text}`);
  return r.cookie;
}

// ---- Browser ----

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// playwright-core starts every browser with a fresh --user-data-dir of its own.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, timeout: 60000 });
}

// A page in a fresh context that records every request to another origin
// and every script error.
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({ locale: "de-DE", timezoneId: "Europe/Berlin", ...options });
  context.setDefaultTimeout(WAIT);
  const page = await context.newPage();
  const foreign = [];
  const errors = [];
  context.on("request", (req) => {
    const url = req.url();
    if (url.startsWith("data:") || url.startsWith("blob:")) return;
    if (new URL(url).origin !== server.base) foreign.push(url);
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  page.foreign = foreign;
  page.errors = errors;
  return page;
}

// Every page ends its test with this: nothing went to another host and no
// script failed.
export function assertClean(assert, page) {
  assert.deepEqual(page.foreign, [], "requests to other hosts");
  assert.deepEqual(page.errors, [], "script errors");
}

export async function shot(page, name) {
  await mkdir(OUT, { recursive: true });
  await page.screenshot({ path: join(OUT, name + ".png"), fullPage: true });
}

// Accepts (or dismisses) the next browser dialog and answers its message.
export function nextDialog(page, accept = true) {
  return new Promise((ok) => {
    page.once("dialog", async (d) => {
      const msg = d.message();
      if (accept) await d.accept();
      else await d.dismiss();
      ok(msg);
    });
  });
}

// Polls fn until it answers something true and answers that; fails naming `what`.
export async function until(what, fn, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

// Waits until the element's text is `want` (trimmed); fails with the last text seen.
export async function expectText(locator, want, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = ((await locator.textContent({ timeout })) ?? "").trim();
    if (last === want) return;
    if (Date.now() > deadline) throw new Error(`expected text ${JSON.stringify(want)}, saw ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

// ---- Flows shared by the page tests ----

// Runs fn(server, open) against a fresh server started on `state`; open()
// makes pages whose contexts are closed, with the server, afterwards.
export async function withServer(browser, state, fn, env = {}) {
  const server = await startServer({ state, env });
  const pages = [];
  const open = async (options) => {
    const p = await openPage(browser, server, options);
    pages.push(p);
    return p;
  };
  try {
    await fn(server, open);
  } finally {
    for (const p of pages) await p.context().close();
    await server.stop();
  }
}

// The page heading, once it reads `text`.
export const heading = (page, text) => expectText(page.locator(".page-head h1"), text);

// ---- Signing in ----

// Signs in through the login tiles and waits for the menu.
export async function signIn(page, server, name, password) {
  await page.goto(server.base + "/#/login");
  await page.locator(".tile", { hasText: name }).click();
  await page.fill("input[name=password]", password);
  await page.click("button[type=submit]");
  await page.locator(".shell .menu").waitFor();
}

// The page's session cookie, for checks through the API.
export async function sessionOf(page) {
  return (await page.context().cookies()).find((c) => c.name === "kvl_session").value;
}

// Gives the page's context a session of `name` through the API, as a signed-in
// browser has it; the page is not loaded.
export async function addSession(page, server, name = "anna", password = "anna-pass-1") {
  const cookie = await loginCookie(server, name, password);
  await page.context().addCookies([{ name: "kvl_session", value: cookie, url: server.base }]);
}

// Runs fn(page, server, open) against a fresh server started on `state`, with
// a page signed in as anna showing the frame. The login screen has tests of
// its own; here the session comes from the API, which spares each test the
// welcome screen. `options` go to the page's context, `env` to the server.
export async function signedIn(browser, state, fn, { env = {}, options } = {}) {
  await withServer(browser, state, async (server, open) => {
    const page = await open(options);
    await addSession(page, server);
    await page.goto(server.base + "/");
    await page.locator(".shell .menu").waitFor();
    await fn(page, server, open);
  }, env);
}
