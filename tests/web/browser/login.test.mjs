// Login, the menu frame and its rules, in Chromium against kavolind.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  LEGAL, admin, adminOnly, assertClean, call, expectText, launchBrowser, member, openPage, setUpState, shot, startServer, user,
} from "../lib/harness.mjs";

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer({
    state: setUpState([
      admin(),
      member(),
      user({ id: "c3", name: "carl", password: "carl-pass-1", mustChange: true, legal: LEGAL }),
    ]),
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function page(options) {
  return openPage(browser, server, options);
}

async function signIn(p, name, password) {
  await p.goto(server.base + "/");
  await p.locator(".tile", { hasText: name }).click();
  await p.fill("input[name=password]", password);
  await p.click("button[type=submit]");
}

test("login with tiles: wrong password shows the server's message, the right one the welcome and the frame", async () => {
  const p = await page();
  await p.goto(server.base + "/");
  await p.getByText("Wer bist du?").waitFor();
  assert.deepEqual(await p.locator(".tile-name").allTextContents(), ["anna", "ben", "carl"]);
  assert.equal(await p.locator(".login-head h1").textContent(), "Wohnzimmer");
  await shot(p, "login-tiles");

  await p.locator(".tile", { hasText: "anna" }).click();
  assert.equal(await p.locator(".picked-name").textContent(), "anna");
  assert.equal(await p.evaluate(() => document.activeElement.name), "password", "password field has the focus");
  assert.equal(await p.isChecked("input[name=remember]"), true);
  await p.fill("input[name=password]", "falsch-falsch");
  await p.click("button[type=submit]");
  await expectText(p.locator(".form-msg"), "Benutzername oder Passwort falsch");
  assert.equal(new URL(p.url()).hash, "", "a refused login stays on the form");
  await shot(p, "login-wrong");

  await p.fill("input[name=password]", "anna-pass-1");
  await p.click("button[type=submit]");
  await p.getByText("Hallo").waitFor();
  await shot(p, "login-welcome");
  await p.locator(".shell .menu").waitFor();
  assert.equal(new URL(p.url()).hash, "#/");
  const menu = await p.locator(".side .menu > .menu-item").allTextContents();
  assert.deepEqual(menu, [
    "Übersicht", "Aufnahmen", "Programm planen", "Geplant", "Verbundene Profile", "Benutzer", "Einstellungen", "Protokoll", "Hilfe",
  ]);
  assert.equal(await p.locator(".side .menu-item.on").textContent(), "Übersicht");
  assert.equal(await p.locator(".side .role").textContent(), "ADMIN");
  await shot(p, "frame-admin");

  // Staying signed in is a 90-day cookie.
  const [cookie] = await p.context().cookies();
  assert.equal(cookie.name, "kvl_session");
  assert.ok(cookie.expires * 1000 > Date.now() + 80 * 86400e3);

  // The settings page opens with its tab list under the menu entry.
  await p.click(".side >> text=Einstellungen");
  await p.locator(".submenu").waitFor();
  assert.deepEqual(await p.locator(".submenu .menu-item").allTextContents(), [
    "Allgemein", "Aufnahmen", "Fernzugriff", "Konto", "System & Sicherung", "Updates",
  ]);
  await p.click(".submenu >> text=Updates");
  await expectText(p.locator(".submenu .menu-item.on"), "Updates");

  await p.click("[data-act=logout]");
  await p.getByText("Wer bist du?").waitFor();
  assert.equal(new URL(p.url()).hash, "#/login");
  assert.equal((await call(server, "GET", "/api/me")).status, 401);
  assertClean(assert, p);
  await p.context().close();
});

test("login by typing the name, without staying signed in", async () => {
  const p = await page();
  await p.goto(server.base + "/#/login");
  await p.getByRole("button", { name: "Mit Benutzernamen anmelden", exact: true }).click();
  await p.locator("button", { hasText: "Zurück zur Auswahl" }).waitFor();
  await p.fill("input[name=username]", "  BEN ");
  await p.fill("input[name=password]", "ben-pass-12");
  await p.uncheck("input[name=remember]");
  await shot(p, "login-form");
  await p.click("button[type=submit]");
  await p.locator(".shell .menu").waitFor();
  const [cookie] = await p.context().cookies();
  assert.equal(cookie.expires, -1, "a browser-session cookie");

  // A user sees neither users nor settings, and is sent home from them.
  const menu = await p.locator(".side .menu > .menu-item").allTextContents();
  assert.ok(!menu.includes("Benutzer") && !menu.includes("Einstellungen"), menu.join());
  assert.equal(await p.locator(".side .role").textContent(), "BENUTZER");
  await p.goto(server.base + "/#/einstellungen/konto");
  await p.waitForURL((u) => u.hash === "#/");
  assertClean(assert, p);
  await p.context().close();
});

test("a user who must change the password is held on #/passwort until it is changed", async () => {
  const p = await page();
  await signIn(p, "carl", "carl-pass-1");
  await p.waitForURL((u) => u.hash === "#/passwort");
  await p.getByRole("heading", { name: "Mein Konto" }).waitFor();
  await p.goto(server.base + "/#/aufnahmen");
  await p.waitForURL((u) => u.hash === "#/passwort");

  await p.fill("input[name=old]", "carl-pass-1");
  await p.fill("input[name=new1]", "carl-neu-123");
  await p.fill("input[name=new2]", "carl-neu-123");
  await p.getByRole("button", { name: "Passwort ändern", exact: true }).click();
  await expectText(p.locator(".pw-msg"), "Passwort geändert.");
  await p.click(".side >> text=Aufnahmen");
  await p.waitForURL((u) => u.hash === "#/aufnahmen");
  await expectText(p.locator(".side .menu-item.on"), "Aufnahmen");
  assertClean(assert, p);
  await p.context().close();
});

test("the frame's rules: late pages are dropped, null lists are empty, a 401 returns to the login", async () => {
  const p = await page();
  await signIn(p, "ben", "ben-pass-12");
  await p.locator(".shell .menu").waitFor();

  // A page drawn for a hash the user has left is refused as stale.
  assert.equal(await p.evaluate(() => { try { KVL.shell("rec", "<p>alt</p>"); return "drawn"; } catch (e) { return e.message; } }), "stale");
  // The same markup twice is drawn once.
  assert.deepEqual(await p.evaluate(() => [KVL.shell("home", "<p>x</p>"), KVL.shell("home", "<p>x</p>")]), [true, false]);

  await p.route("**/api/status", (r) => r.fulfill({ status: 200, contentType: "application/json", body: "null\n" }));
  assert.deepEqual(await p.evaluate(() => KVL.api("GET", "/api/status")), []);
  await p.route("**/api/devices", (r) => r.fulfill({ status: 503, contentType: "text/plain", body: "busy" }));
  assert.equal(await p.evaluate(() => KVL.api("GET", "/api/devices").catch((e) => e.message)), "Fehler 503");
  await p.route("**/api/settings", (r) => r.fulfill({ status: 403, contentType: "application/json", body: '{"error":"Nur für Admins"}' }));
  assert.equal(await p.evaluate(() => KVL.api("GET", "/api/settings").catch((e) => e.message)), "Nur für Admins");

  // The session ends on the server; the next request leads to the login.
  const cookie = (await p.context().cookies())[0].value;
  assert.equal((await call(server, "POST", "/api/logout", undefined, cookie)).status, 200);
  assert.equal(await p.evaluate(() => KVL.api("GET", "/api/me").catch((e) => e.message)), "401");
  await p.getByText("Wer bist du?").waitFor();
  assert.equal(new URL(p.url()).hash, "#/login");
  assertClean(assert, p);
  await p.context().close();
});

test("refreshes run while nobody is busy with the page and stop when it is left", async () => {
  const p = await page();
  await p.clock.install();
  await signIn(p, "anna", "anna-pass-1");
  await p.locator(".shell .menu").waitFor();
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
  const count = (name) => p.evaluate((n) => window.draws[n], name);

  // Two pages as the page files register them: one refreshed every 5 s, one quietly every 4 s.
  await p.evaluate(() => {
    window.draws = { home: 0, log: 0 };
    KVL.definePage("overview", async () => { window.draws.home++; KVL.shell("home", "<p>x</p>"); }, { every: 5000 });
    KVL.definePage("log", async () => { window.draws.log++; KVL.shell("log", '<input id="q">'); }, { live: 4000 });
    KVL.route();
  });
  assert.equal(await count("home"), 1);
  await p.clock.runFor(5000);
  assert.equal(await count("home"), 2);
  await p.evaluate(() => KVL.modal("<p>Dialog</p>", "test-modal"));
  await p.clock.runFor(10000);
  assert.equal(await count("home"), 2, "paused under a modal");
  await p.evaluate(() => document.querySelector(".test-modal").close());
  await p.clock.runFor(5000);
  assert.equal(await count("home"), 3);

  await p.evaluate(() => KVL.go("#/protokoll"));
  await p.waitForURL((u) => u.hash === "#/protokoll");
  assert.equal(await count("log"), 1);
  await p.clock.runFor(4000);
  assert.equal(await count("log"), 2);
  const busy = [
    ["an input has the focus", () => document.getElementById("q").focus(), () => document.getElementById("q").blur()],
    ["a video is on the page", () => document.querySelector(".main").append(document.createElement("video")), () => document.querySelector("video").remove()],
    ["a modal is open", () => KVL.modal("<p>x</p>", "test-modal"), () => document.querySelector(".test-modal").close()],
  ];
  let want = 2;
  for (const [why, on, off] of busy) {
    await p.evaluate(on);
    await p.clock.runFor(8000);
    assert.equal(await count("log"), want, why);
    await p.evaluate(off);
    await p.clock.runFor(4000);
    assert.equal(await count("log"), ++want, "after " + why);
  }
  await p.evaluate(() => KVL.go("#/konto"));
  await p.getByRole("heading", { name: "Mein Konto" }).waitFor();
  const left = { home: await count("home"), log: await count("log") };
  await p.clock.runFor(20000);
  assert.deepEqual({ home: await count("home"), log: await count("log") }, left, "no timer survives the page");
  assertClean(assert, p);
  await p.context().close();
});

test("the reachability pill shows the three states of GET /api/reach", async () => {
  const p = await page();
  await signIn(p, "ben", "ben-pass-12");
  await p.locator(".shell .menu").waitFor();
  // A page without a pill of its own and without a refresh that would redraw it.
  await p.evaluate(() => KVL.go("#/konto"));
  await p.getByRole("heading", { name: "Mein Konto" }).waitFor();
  await p.evaluate(() => document.querySelector(".main").insertAdjacentHTML("beforeend", KVL.reachPill() + KVL.reachPill()));
  const cases = [
    [{ remoteOn: true, reachable: true }, "Online · im Heimnetz und unterwegs", "Der Media Server ist im Heimnetz und von unterwegs erreichbar", "green"],
    [{ remoteOn: true, reachable: false }, "Online · nur im Heimnetz ⚠", "Media Server ist von außen nicht erreichbar", "orange"],
    [{ remoteOn: false, reachable: false }, "Online · nur im Heimnetz", "Fernzugriff ist aus – der Media Server ist nur im Heimnetz erreichbar", "green"],
  ];
  for (const [answer, text, title, colour] of cases) {
    await p.route("**/api/reach", (r) => r.fulfill({ json: answer }));
    await p.evaluate(() => KVL.checkReach());
    const pills = await p.evaluate(() => [...document.querySelectorAll(".reach-pill")].map((e) => [e.textContent, e.title]));
    assert.deepEqual(pills, [[text, title], [text, title]]);
    assert.ok(await p.evaluate((c) => document.querySelector(".reach-pill").classList.contains(c), colour));
    await p.unroute("**/api/reach");
  }
  // A failed check keeps the last state.
  await p.route("**/api/reach", (r) => r.fulfill({ status: 500, json: { error: "kaputt" } }));
  await p.evaluate(() => KVL.checkReach());
  assert.equal(await p.locator(".reach-pill").first().textContent(), "Online · nur im Heimnetz");
  assertClean(assert, p);
  await p.context().close();
});

test("phones get the top bar and a sliding menu", async () => {
  const p = await page({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await signIn(p, "anna", "anna-pass-1");
  await p.locator(".topbar").waitFor();
  const offScreen = () => p.evaluate(() => document.querySelector(".side").getBoundingClientRect().right <= 0);
  assert.equal(await offScreen(), true, "menu hidden");
  assert.equal(await p.getAttribute(".menu-btn", "aria-label"), "Menü öffnen");
  assert.equal(await p.evaluate(() => document.querySelector(".topbar .pic").getBoundingClientRect().width), 34);
  await shot(p, "phone-frame");

  await p.click(".menu-btn");
  await p.waitForFunction(() => document.querySelector(".side").getBoundingClientRect().left >= 0);
  await p.waitForTimeout(300);
  await shot(p, "phone-menu");
  // A redraw keeps the opened menu open.
  await p.evaluate(() => KVL.shell("home", "<p>neu</p>"));
  assert.equal(await p.evaluate(() => document.body.classList.contains("menu-open")), true);
  await p.mouse.click(380, 400); // the dimmed backdrop
  assert.equal(await p.evaluate(() => document.body.classList.contains("menu-open")), false);

  await p.click(".menu-btn");
  await p.click(".side >> text=Protokoll");
  await p.waitForURL((u) => u.hash === "#/protokoll");
  assert.equal(await p.evaluate(() => document.body.classList.contains("menu-open")), false);
  assertClean(assert, p);
  await p.context().close();
});

test("help opens without login in the reduced frame", async () => {
  const p = await page();
  await p.goto(server.base + "/");
  await p.getByRole("link", { name: "Hilfe und häufige Fragen" }).click();
  await p.waitForURL((u) => u.hash === "#/hilfe");
  await p.locator(".shell.bare").waitFor();
  assert.equal(await p.locator(".side").count(), 0);
  await p.click(".bare-head >> text=Zur Anmeldung");
  await p.getByText("Wer bist du?").waitFor();
  assertClean(assert, p);
  await p.context().close();
});

test("five wrong passwords lock the address; the page shows the server's lockout text", async () => {
  const locked = await startServer({ state: adminOnly() });
  const p = await openPage(browser, locked);
  try {
    await p.goto(locked.base + "/");
    await p.locator(".tile", { hasText: "anna" }).click();
    for (let i = 0; i < 5; i++) {
      await p.fill("input[name=password]", "falsch-" + i);
      await p.click("button[type=submit]");
      await expectText(p.locator(".form-msg"), "Benutzername oder Passwort falsch");
      await p.evaluate(() => (document.querySelector(".form-msg").textContent = ""));
    }
    await p.fill("input[name=password]", "anna-pass-1");
    await p.click("button[type=submit]");
    await expectText(p.locator(".form-msg"), "Zu viele Fehlversuche – noch 15 Min gesperrt");
    await shot(p, "login-locked");
    assert.equal((await call(locked, "GET", "/api/me")).status, 401);
    assertClean(assert, p);
  } finally {
    await p.context().close();
    await locked.stop();
  }
});
