// Own account, consent gate, English, restart wait, version watch and the
// embedded players, in Chromium against kavolind.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  assertClean, call, expectText, launchBrowser, loginCookie, nextDialog, openPage, setUpState, shot, startServer,
  user,
} from "../lib/harness.mjs";

const LEGAL = "2026-11-13.1";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withServer(users, settings, fn) {
  const server = await startServer({ state: setUpState(users, settings) });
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

async function signIn(page, server, name, password) {
  await page.goto(server.base + "/#/login");
  await page.locator(".tile", { hasText: name }).click();
  await page.fill("input[name=password]", password);
  await page.click("button[type=submit]");
  await page.locator(".shell .menu").waitFor();
}

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(buf) {
  assert.equal(buf.readUInt16BE(0), 0xffd8, "JPEG");
  for (let i = 2; i < buf.length; ) {
    const marker = buf.readUInt16BE(i);
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xffc0 && marker <= 0xffc2) return [buf.readUInt16BE(i + 7), buf.readUInt16BE(i + 5)];
    i += 2 + len;
  }
  throw new Error("no frame header");
}

test("own account: a picture is cut square in the browser and uploaded as JPEG; the password changes", async () => {
  await withServer([user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: LEGAL })], {}, async (server, open) => {
    const page = await open();
    await signIn(page, server, "anna", "anna-pass-1");
    await page.click(".who-name");
    await page.getByRole("heading", { name: "Mein Konto" }).waitFor();
    assert.equal(await page.locator(".main .pic-initial").textContent(), "A");
    assert.equal(await page.locator("text=Entfernen").count(), 0);
    await shot(page, "account");

    // A wide picture: the embedded fox, 320 × 320, placed on a 640 × 320 canvas.
    const wide = await page.evaluate(async () => {
      const img = new Image();
      img.src = "/avatars/fuchs.png";
      await img.decode();
      const c = document.createElement("canvas");
      c.width = 640;
      c.height = 320;
      c.getContext("2d").drawImage(img, 160, 0, 320, 320);
      return c.toDataURL("image/png").split(",")[1];
    });
    await page.setInputFiles("input[data-act=photo-pick]", { name: "fuchs.png", mimeType: "image/png", buffer: Buffer.from(wide, "base64") });
    await page.locator(".main img.pic").waitFor();
    assert.match(await page.getAttribute(".main img.pic", "src"), /^\/api\/users\/a1\/photo\?v=[1-9]\d*$/);
    assert.match(await page.getAttribute(".side img.pic", "src"), /\?v=[1-9]/, "the menu shows it too");
    const cookie = (await page.context().cookies())[0].value;
    const me = (await call(server, "GET", "/api/me", undefined, cookie)).body;
    assert.ok(me.photo > 0);
    const res = await fetch(`${server.base}/api/users/a1/photo?v=${me.photo}`, { headers: { Cookie: "kvl_session=" + cookie } });
    const jpeg = Buffer.from(await res.arrayBuffer());
    assert.deepEqual(jpegSize(jpeg), [320, 320]);
    await shot(page, "account-photo");

    // A file that is no picture is refused in the browser.
    await page.setInputFiles("input[data-act=photo-pick]", { name: "brief.txt", mimeType: "text/plain", buffer: Buffer.from("kein Bild") });
    await expectText(page.locator(".photo-msg"), "Bild konnte nicht übernommen werden: Die Datei ist kein lesbares Bild");

    await page.getByRole("button", { name: "Entfernen", exact: true }).click();
    await page.locator(".main .pic-initial").waitFor();
    assert.equal((await call(server, "GET", "/api/me", undefined, cookie)).body.photo, 0);

    // Password: checks in the browser, then the server's answer.
    const form = [
      ["anna-pass-1", "kurz", "kurz", "Das Passwort braucht 8 bis 20 Zeichen."],
      ["anna-pass-1", "anna-neu-123", "anna-neu-124", "Die neuen Passwörter stimmen nicht überein."],
      ["falsch-falsch", "anna-neu-123", "anna-neu-123", "Das aktuelle Passwort stimmt nicht"],
    ];
    for (const [old, n1, n2, want] of form) {
      await page.fill("input[name=old]", old);
      await page.fill("input[name=new1]", n1);
      await page.fill("input[name=new2]", n2);
      await page.click("button:has-text('Passwort ändern')");
      await expectText(page.locator(".pw-msg"), want);
    }
    assert.equal(await page.getAttribute("input[name=new1]", "maxlength"), "20");
    await page.fill("input[name=old]", "anna-pass-1");
    await page.fill("input[name=new1]", "anna-neu-123");
    await page.fill("input[name=new2]", "anna-neu-123");
    await page.click("button:has-text('Passwort ändern')");
    await expectText(page.locator(".pw-msg"), "Passwort geändert.");
    assert.equal(await page.inputValue("input[name=old]"), "", "fields emptied");
    assert.ok(await loginCookie(server, "anna", "anna-neu-123"));
    assertClean(assert, page);
  });
});

test("consent gate: shown when the accepted version is not the current one, and it insists on the box", async () => {
  const users = [
    user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: "2025-01-01.1" }),
    user({ id: "b2", name: "ben", password: "ben-pass-12" }),
  ];
  await withServer(users, {}, async (server, open) => {
    const page = await open();
    await signIn(page, server, "ben", "ben-pass-12");
    await page.locator(".gate").waitFor();
    assert.equal(await page.locator(".gate h2").textContent(), "Bitte einmal bestätigen");
    assert.doesNotMatch(await page.locator(".gate p").first().textContent(), /geändert/);
    assert.deepEqual(await page.locator(".gate .legal-box h3").allTextContents(), ["Haftungshinweis", "Nutzungsbedingungen", "Datenschutz"]);
    await page.click(".gate >> text=Zustimmen");
    await expectText(page.locator(".gate .form-msg"), "Bitte zuerst das Kästchen ankreuzen.");
    // Navigating keeps one gate over the new page.
    await page.goto(server.base + "/#/konto");
    await page.getByRole("heading", { name: "Mein Konto" }).waitFor();
    assert.equal(await page.locator(".gate").count(), 1);
    await shot(page, "consent-first");

    const other = await open();
    await signIn(other, server, "anna", "anna-pass-1");
    await other.locator(".gate").waitFor();
    assert.equal(await other.locator(".gate h2").textContent(), "Neue Nutzungsbedingungen und Datenschutzhinweise");
    assert.match(await other.locator(".gate p").first().textContent(), / – sie wurden geändert\.$/);
    await shot(other, "consent-changed");
    assertClean(assert, page);
    assertClean(assert, other);

    const cookie = (await page.context().cookies())[0].value;
    await page.check(".gate input[name=agree]");
    await page.click(".gate >> text=Zustimmen");
    await page.locator(".gate").waitFor({ state: "detached" });
    assert.equal((await call(server, "GET", "/api/me", undefined, cookie)).body.legal, LEGAL);

    await other.click(".gate >> text=Ablehnen und abmelden");
    await other.getByText("Wer bist du?").waitFor();
    await signIn(other, server, "anna", "anna-pass-1");
    await other.locator(".gate").waitFor();
    // Both decisions are on record, with the browser named.
    const admin = await loginCookie(server, "anna", "anna-pass-1");
    const records = (await call(server, "GET", "/api/consents", undefined, admin)).body;
    assert.deepEqual(records.map((e) => [e.userName, e.action, e.version, e.userAgent]), [
      ["ben", "accepted", LEGAL, "Chrome auf Linux"],
      ["anna", "declined", LEGAL, "Chrome auf Linux"],
    ]);
    assertClean(assert, page);
    assertClean(assert, other);
  });
});

test("English: the server's language turns the whole page English, confirmations included", async () => {
  const users = [user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: LEGAL })];
  await withServer(users, {}, async (server, open) => {
    const page = await open();
    await signIn(page, server, "anna", "anna-pass-1");
    await expectText(page.locator(".side .menu-item.on"), "Übersicht");

    // The language is a setting; the page speaks it after a reload.
    const cookie = (await page.context().cookies())[0].value;
    const put = await call(server, "PUT", "/api/settings", { language: "en", serverName: "Wohnzimmer" }, cookie);
    assert.equal(put.status, 200, put.text);
    await page.reload();
    await page.locator(".shell .menu").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await expectText(page.locator(".side .menu-item.on"), "Overview");
    assert.deepEqual(await page.locator(".side .menu > .menu-item").allTextContents(), [
      "Overview", "Recordings", "Plan programmes", "Scheduled", "Connected profiles", "Users", "Settings", "Log", "Help",
    ]);
    assert.equal(await page.getAttribute("[data-act=logout]", "title"), "Sign out");
    await shot(page, "frame-english");

    // Texts drawn later are translated as they appear, and stay translated.
    await page.evaluate(() => {
      const p = document.createElement("p");
      p.id = "later";
      p.innerHTML = "<span>Profil</span> · <span>zuletzt vor 5 Min</span> · <span>Eine unbekannte Meldung</span>";
      document.querySelector(".main").appendChild(p);
    });
    await expectText(page.locator("#later"), "Profile · last 5 min ago · Eine unbekannte Meldung");
    await page.waitForTimeout(200);
    await expectText(page.locator("#later"), "Profile · last 5 min ago · Eine unbekannte Meldung");

    const dialog = nextDialog(page, false);
    await page.evaluate(() => confirm("Einrichtung abbrechen? Alle Eingaben werden verworfen und vorläufig verbundene Apps getrennt."));
    assert.equal(await dialog, "Cancel the setup? All entries are discarded and provisionally connected apps are disconnected.");

    await page.click(".who-name");
    await page.getByRole("heading", { name: "My account" }).waitFor();
    await page.fill("input[name=old]", "falsch-falsch");
    await page.fill("input[name=new1]", "anna-neu-123");
    await page.fill("input[name=new2]", "anna-neu-123");
    await page.click("button:has-text('Change password')");
    await expectText(page.locator(".pw-msg"), "The current password is wrong");
    await shot(page, "account-english");

    // The login screen too.
    await page.click("[data-act=logout]");
    await page.getByText("Who are you?").waitFor();
    assert.equal(await page.locator(".login-head p").textContent(), "Sign in");
    assertClean(assert, page);
  });
});

test("restart: the page waits for the server and reloads itself when it is back", async () => {
  const users = [user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: LEGAL })];
  await withServer(users, {}, async (server, open) => {
    const page = await open();
    await signIn(page, server, "anna", "anna-pass-1");
    await page.evaluate(() => (window.beforeRestart = true));

    const question = nextDialog(page, true);
    const loaded = page.waitForEvent("load", { timeout: 70000 });
    await page.evaluate(() => { KVL.restartServer(); });
    assert.equal(await question, "Server jetzt neu starten? Laufende Aufnahmen gehen danach weiter.");
    await page.locator(".modal", { hasText: "Server startet neu …" }).waitFor();
    await expectText(page.locator(".restart-sub"), "Gleich wieder da – die Seite lädt sich selbst neu.");
    await shot(page, "restart-wait");
    await loaded;
    await page.locator(".shell .menu").waitFor();
    assert.equal(await page.evaluate(() => window.beforeRestart), undefined, "the page was reloaded");
    assert.match(server.log(), /Server wird neu gestartet/);
    assertClean(assert, page);
  });
});

test("version watch: a new server version reloads the page, unless a video is on it", async () => {
  const users = [user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: LEGAL })];
  await withServer(users, {}, async (server, open) => {
    const page = await open();
    await page.clock.install();
    await signIn(page, server, "anna", "anna-pass-1");
    let version = "0.5";
    await page.route("**/api/info", async (route) => {
      const res = await route.fetch();
      const info = await res.json();
      await route.fulfill({ response: res, json: { ...info, version } });
    });

    await page.evaluate(() => {
      window.marker = 1;
      document.querySelector(".main").appendChild(document.createElement("video"));
    });
    version = "0.6";
    await page.clock.runFor(16000);
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => window.marker), 1, "no reload while a video is on the page");

    await page.evaluate(() => document.querySelector("video").remove());
    const reloaded = page.waitForEvent("load");
    await page.clock.runFor(16000);
    await reloaded;
    assert.equal(await page.evaluate(() => window.marker), undefined);
    assertClean(assert, page);
  });
});

test("the player libraries come from the server itself, with their licences", async () => {
  const users = [user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: LEGAL })];
  await withServer(users, {}, async (server, open) => {
    const page = await open();
    await page.goto(server.base + "/");
    await page.getByText("Wer bist du?").waitFor();
    const players = await page.evaluate(() => [typeof Hls, Hls.version, typeof mpegts, mpegts.version]);
    assert.deepEqual(players, ["function", "1.5.13", "object", "1.7.3"]);
    const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.getAttribute("src")));
    assert.deepEqual(scripts.map((s) => s.replace(/\?v=[0-9a-z]+$/, "")), ["vendor/mpegts.js", "vendor/hls.min.js", "legal.js", "i18n.js", "app.js"]);
    assert.ok(scripts.slice(2).every((s) => /\?v=[0-9a-z]+$/.test(s)), "own scripts carry the start stamp");
    for (const [file, words] of [["hls.js.LICENSE.txt", "Apache License"], ["mpegts.js.LICENSE.txt", "es6-promise"]]) {
      const res = await fetch(`${server.base}/vendor/${file}`);
      assert.equal(res.status, 200);
      assert.match(await res.text(), new RegExp(words));
    }
    const avatars = ["adler", "affe", "baer", "eule", "fuchs", "katze", "leopard", "loewe", "reh", "tiger", "wolf"];
    for (const id of avatars) {
      const res = await fetch(`${server.base}/avatars/${id}.png`);
      assert.equal(res.headers.get("content-type"), "image/png", id);
      const png = Buffer.from(await res.arrayBuffer());
      assert.equal(png.readUInt32BE(16), 320, id);
    }
    assertClean(assert, page);
  });
});
