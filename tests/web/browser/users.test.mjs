// User administration, event log, help and legal pages in Chromium against
// kavolind.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  assertClean, call, expectText, launchBrowser, loginCookie, nextDialog, setUpState, shot, user,
  withServer, signIn, sessionOf, startFakeCloud,
} from "../lib/harness.mjs";

const LEGAL = "2026-11-13.1";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const ANNA = () => user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: LEGAL });

const heading = (page, text) => expectText(page.locator(".page-head h1"), text);
const row = (page, name) => page.locator(".user-row", { has: page.locator(".user-name", { hasText: new RegExp(`^${name}$`) }) });

test("users: create one, who then logs in elsewhere; rights, remote flag, password; deleting ends the session", async () => {
  await withServer(browser, setUpState([ANNA()]), async (server, open) => {
    const page = await open();
    await signIn(page, server, "anna", "anna-pass-1");
    const cookie = await sessionOf(page);
    await page.click(".menu-item:has-text('Benutzer')");
    await heading(page, "Benutzer");
    await expectText(page.locator(".main h2").first(), "Alle Benutzer · 1");
    // The own row: no delete, no admin change, "du".
    const own = row(page, "anna");
    assert.equal(await own.locator("[data-act=delete], [data-act=admin]").count(), 0);
    assert.equal(await own.locator(".pill.self").textContent(), "du");

    // Browser checks, then the server's answers.
    const form = page.locator(".new-user");
    const cases = [
      ["ben", "kurz", "kurz", "Das Passwort braucht 8 bis 20 Zeichen."],
      ["ben", "ben-pass-12", "ben-pass-13", "Die Passwörter stimmen nicht überein."],
      ["ANNA", "ben-pass-12", "ben-pass-12", "Diesen Benutzernamen gibt es schon"],
      ["   ", "ben-pass-12", "ben-pass-12", "Benutzername angeben. Das Passwort braucht 8 bis 20 Zeichen"],
    ];
    for (const [name, p1, p2, want] of cases) {
      await form.locator("[name=username]").fill(name);
      await form.locator("[name=password]").fill(p1);
      await form.locator("[name=password2]").fill(p2);
      await form.locator("button[type=submit]").click();
      await expectText(form.locator(".form-msg"), want);
    }
    await form.locator("[name=username]").fill("ben");
    await form.locator("[name=password]").fill("ben-pass-12");
    await form.locator("[name=password2]").fill("ben-pass-12");
    await form.locator("button[type=submit]").click();
    await expectText(page.locator(".main h2").first(), "Alle Benutzer · 2");
    await expectText(row(page, "ben").locator("small.dim"), "angelegt von anna · nie");
    assert.equal(await row(page, "ben").locator(".role").textContent(), "BENUTZER");

    // Ben signs in in a second browser.
    const other = await open();
    await signIn(other, server, "ben", "ben-pass-12");
    assert.equal(await other.locator(".menu-item:has-text('Einstellungen')").count(), 0, "no settings for a plain user");

    // Rights and the remote flag.
    await row(page, "ben").locator("button:has-text('Zum Admin machen')").click();
    await row(page, "ben").locator("button:has-text('Admin entziehen')").waitFor();
    await row(page, "ben").locator("[data-act=remote]").check();
    await row(page, "ben").locator("[data-act=remote]:checked").waitFor();
    let list = (await call(server, "GET", "/api/users", undefined, cookie)).body;
    assert.deepEqual(list.map((u) => [u.Name, u.Admin, u.Remote]), [["anna", true, false], ["ben", true, true]]);
    assert.match(server.log(), /anna: Zugriff von unterwegs für „ben“ erlaubt/);

    // A new password through the dialog.
    await row(page, "ben").locator("button:has-text('Passwort ändern')").click();
    const dlg = page.locator(".modal");
    await expectText(dlg.locator("h2"), "Passwort für „ben“ ändern");
    await dlg.locator("[name=password]").fill("neu-ben-123");
    await dlg.locator("[name=password2]").fill("neu-ben-124");
    await dlg.locator("button[type=submit]").click();
    await expectText(dlg.locator(".form-msg"), "Die Passwörter stimmen nicht überein.");
    await dlg.locator("[name=password2]").fill("neu-ben-123");
    await dlg.locator("button[type=submit]").click();
    await dlg.waitFor({ state: "detached" });
    assert.ok(await loginCookie(server, "ben", "neu-ben-123"));
    await shot(page, "users");

    // Deleting asks first and ends ben's session.
    const q1 = nextDialog(page, false);
    await row(page, "ben").locator("[data-act=delete]").click();
    assert.equal(await q1, "Benutzer löschen?");
    assert.equal(await row(page, "ben").count(), 1);
    const q2 = nextDialog(page, true);
    await row(page, "ben").locator("[data-act=delete]").click();
    await q2;
    await expectText(page.locator(".main h2").first(), "Alle Benutzer · 1");
    // Ben's next request (the log page; his consent gate stays over the
    // page, so the hash is set directly) finds his session gone.
    await other.evaluate(() => (location.hash = "#/protokoll"));
    await other.getByText("Wer bist du?").waitFor();
    list = (await call(server, "GET", "/api/users", undefined, cookie)).body;
    assert.deepEqual(list.map((u) => u.Name), ["anna"]);
    assertClean(assert, page);
    assertClean(assert, other);
  });
});

test("log: events and the version history with the running version marked", async () => {
  await withServer(browser, setUpState([ANNA()]), async (server, open) => {
    const page = await open();
    await signIn(page, server, "anna", "anna-pass-1");
    const cookie = await sessionOf(page);
    await call(server, "PUT", "/api/settings", { serverName: "Keller<b>", language: "de" }, cookie);
    await page.click(".menu-item:has-text('Protokoll')");
    await heading(page, "Protokoll");
    await expectText(page.locator(".page-head p"), "Was passiert ist – Aufnahmen mit Profil, Kopplungen, Einstellungen");
    const line = page.locator(".log-list li", { hasText: "Einstellungen von anna" });
    await expectText(line.locator(".log-msg"), "Einstellungen von anna: Name „Wohnzimmer“ → „Keller<b>“");
    assert.match(await line.locator(".log-time").textContent(), /^\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d$/);
    await shot(page, "log-events");

    await page.click(".chip:has-text('Änderungen am Server')");
    await expectText(page.locator(".page-head p"), "Was sich am Media Server geändert hat");
    assert.deepEqual(await page.locator(".version h2").allTextContents(), ["Version 0.5", "Version 0.4", "Version 0.3", "Version 0.2", "Version 0.1"]);
    assert.equal(await page.locator(".version .badge.current").count(), 1);
    assert.equal(await page.locator(".version").first().locator(".badge.current").textContent(), "AKTUELL");
    assert.equal(await page.locator(".version").first().locator(".card-head .dim").textContent(), "13.11.2026");
    assert.equal(await page.locator(".version").nth(2).locator(".changes li").count(), 41);
    await shot(page, "log-changes");
    assertClean(assert, page);
  });
});

test("help and legal texts without login: questions, no report form, back to the login", async () => {
  await withServer(browser, setUpState([ANNA()]), async (server, open) => {
    const page = await open();
    await page.goto(server.base + "/#/login");
    await page.click("text=Hilfe und häufige Fragen");
    await heading(page, "Hilfe");
    await expectText(page.locator(".page-head p"), "Häufige Fragen");
    assert.deepEqual(await page.locator(".faq h2").allTextContents(), [
      "Erste Schritte", "Anmelden & Benutzer", "Aufnahmen", "Unterwegs (Fernzugriff)", "Datensicherung", "Datenschutz & Rechtliches",
    ]);
    assert.equal(await page.locator(".faq-entry").count(), 26);
    assert.equal(await page.locator(".report-form").count(), 0);
    await expectText(page.locator(".report p"), "Einen Diagnose-Bericht an den Entwickler kannst du nach dem Anmelden hier senden.");
    await page.click(".chip:has-text('Datensicherung')");
    assert.deepEqual(await page.locator(".faq h2").allTextContents(), ["Datensicherung"]);
    await page.click(".faq-entry summary:has-text('Werden meine Aufnahmen mitgesichert?')");
    assert.ok(await page.locator(".faq-entry[open] p").isVisible());
    await shot(page, "help-logged-out");

    await page.click("a:has-text('Ansehen')");
    await heading(page, "Rechtliches");
    await expectText(page.locator(".legal-stand"), "Stand " + LEGAL);
    assert.deepEqual(await page.locator(".legal-page h3").allTextContents(), ["Haftungshinweis", "Nutzungsbedingungen", "Datenschutz"]);
    await shot(page, "legal-logged-out");
    await page.click("a:has-text('← Hilfe')");
    await heading(page, "Hilfe");
    await page.click("a:has-text('Zur Anmeldung')");
    await page.getByText("Wer bist du?").waitFor();
    assertClean(assert, page);
  });
});

test("help logged in: a blank report is not sent; a report shows its number", async () => {
  const cloud = await startFakeCloud();
  try {
    await withServer(browser, setUpState([ANNA()]), async (server, open) => {
      const page = await open();
      await signIn(page, server, "anna", "anna-pass-1");
      await page.click(".menu-item:has-text('Hilfe')");
      await heading(page, "Hilfe");
      await expectText(page.locator(".page-head p"), "Häufige Fragen und Kontakt zum Entwickler");
      assert.equal(await page.isChecked("[name=includeLog]"), true);
      assert.equal(await page.getAttribute("[name=message]", "maxlength"), "4000");
      assert.equal(await page.getAttribute("[name=contact]", "maxlength"), "200");
      let sent = 0;
      page.on("request", (r) => {
        if (r.url().endsWith("/api/diagnostics")) sent++;
      });
      await page.fill("[name=message]", "   \n  ");
      await page.click("button:has-text('Bericht senden')");
      await expectText(page.locator(".report .form-msg"), "Beschreibe bitte kurz, was nicht klappt.");
      assert.equal(sent, 0);
      await shot(page, "help");

      await page.click(".report a:has-text('Datenschutz')");
      await heading(page, "Rechtliches");
      await expectText(page.locator(".legal-stand"), "Zugestimmt: Stand " + LEGAL);
      await page.goBack();
      await heading(page, "Hilfe");

      // The cloud refuses once: its message shows and the form stays.
      await cloud.control({ routes: { diagnostics: { status: 403, body: '{"ok":false,"error":"Server unbekannt"}', first: 1 } } });
      await page.fill("[name=message]", "Die Aufnahme startet nicht.");
      await page.fill("[name=contact]", "anna@example.org");
      await page.click("button:has-text('Bericht senden')");
      await expectText(page.locator(".report .form-msg"), "Server unbekannt");
      assert.equal(await page.isEnabled("button:has-text('Bericht senden')"), true);

      await page.click("button:has-text('Bericht senden')");
      await expectText(page.locator(".report h2"), "Danke – Bericht gesendet");
      await shot(page, "help-sent");
      // The report went with the log lines and the message as typed, and
      // the page shows the number the cloud gave it.
      const state = await (await fetch(cloud.base + "/_state")).json();
      const report = state.diagnostics.at(-1);
      assert.ok(report.code);
      assert.equal(await page.locator(".report-code").textContent(), String(report.code));
      assert.equal(report.message, "Die Aufnahme startet nicht.");
      assert.equal(report.contact, "anna@example.org");
      assert.equal(typeof report.report.log, "string");
      assertClean(assert, page);
    }, { KVL_CLOUD_URL: cloud.base, KVL_CLOUD_KEY: "" });
  } finally {
    await cloud.stop();
  }
});

