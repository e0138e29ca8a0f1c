// Settings pages in Chromium against kavolind: autosave without a save
// button, the server's messages, the port question, the language reload, and
// the tabs whose routes come with later server parts.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  addSession, adminOnly, assertClean, call, expectText, heading, launchBrowser, nextDialog, sessionOf, shot, signedIn, until,
} from "../lib/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function settingsNow(server, cookie) {
  const r = await call(server, "GET", "/api/settings", undefined, cookie);
  assert.equal(r.status, 200, r.text);
  return r.body;
}

test("settings: typed changes save themselves, paddings are minutes, a wrong value shows the server's message", async () => {
  await signedIn(browser, adminOnly(), async (page, server) => {
    const cookie = await sessionOf(page);
    await page.click(".menu-item:has-text('Einstellungen')");
    await heading(page, "Allgemein");
    assert.deepEqual(await page.locator(".submenu .menu-item").allTextContents(), [
      "Allgemein", "Aufnahmen", "Fernzugriff", "Konto", "System & Sicherung", "Updates",
    ]);
    assert.equal(await page.locator(".main button:has-text('Speichern')").count(), 0, "no save button");
    assert.equal(await page.inputValue("[name=serverName]"), "Wohnzimmer");

    // Typing alone saves, shortly after the last key.
    await page.locator("[name=serverName]").fill("");
    await page.locator("[name=serverName]").pressSequentially("Keller");
    await expectText(page.locator(".save-line[data-save=allgemein]"), "✓ Gespeichert");
    assert.equal((await settingsNow(server, cookie)).serverName, "Keller");
    await expectText(page.locator(".side .brand-text small"), "Keller");
    await page.fill("[name=tmdbKey]", "  abc123  ");
    await page.locator("[name=tmdbKey]").blur();
    await until("the cover key", async () => (await settingsNow(server, cookie)).tmdbKey === "abc123");
    await shot(page, "settings-general");

    // Paddings in minutes with a decimal comma; unreadable and negative send 0.
    await page.click(".submenu .menu-item:has-text('Aufnahmen')");
    await heading(page, "Aufnahmen");
    assert.equal(await page.inputValue("[name=padBefore]"), "2");
    assert.equal(await page.inputValue("[name=padAfter]"), "10");
    for (const [typed, want] of [["1,5", 90], ["abc", 0], ["-3", 0], ["0,25", 15]]) {
      await page.fill("[name=padBefore]", typed);
      await page.locator("[name=padBefore]").blur();
      await until(`padBefore ${typed} → ${want}`, async () => (await settingsNow(server, cookie)).padBefore === want);
    }
    assert.equal(await page.locator(".folder-row").count(), 1, "the folder row shows on a desktop");
    await shot(page, "settings-recordings");

    // A wrong value: the server's message, the typed value stays.
    await page.goto(server.base + "/#/einstellungen/fernzugriff");
    await heading(page, "Fernzugriff");
    await page.click("summary:has-text('Eigene Domain')");
    await page.fill("[name=remoteUrl]", "http://nas.example");
    await page.locator("[name=remoteUrl]").blur();
    await expectText(page.locator(".save-line[data-save=fernzugriff]"), "Nicht gespeichert: Die externe Adresse muss mit https:// beginnen");
    assert.equal(await page.inputValue("[name=remoteUrl]"), "http://nas.example");
    assert.equal((await settingsNow(server, cookie)).remoteUrl ?? "", "");
    await shot(page, "settings-remote-error");

    // The log tells who changed what.
    assert.match(server.log(), /Einstellungen von anna: Name „Wohnzimmer“ → „Keller“/);
    assertClean(assert, page);
  });
});

test("settings: declining the port question puts the old port back and saves nothing; the language reloads the page", async () => {
  await signedIn(browser, adminOnly(), async (page, server) => {
    const cookie = await sessionOf(page);
    await page.goto(server.base + "/#/einstellungen/fernzugriff");
    await heading(page, "Fernzugriff");
    assert.equal(await page.inputValue("[name=remotePort]"), "8443");
    await page.check("[name=remoteOn]");
    await expectText(page.locator(".save-line[data-save=fernzugriff]"), "✓ Gespeichert");
    assert.equal((await settingsNow(server, cookie)).remoteOn, true);

    await page.fill("[name=remotePort]", "9443");
    const question = nextDialog(page, false);
    await page.locator("[name=remotePort]").blur();
    assert.equal(await question, "Port für unterwegs auf 9443 ändern? Der Server startet dafür kurz neu.");
    await until("the old port back", async () => (await page.inputValue("[name=remotePort]")) === "8443");
    assert.equal((await settingsNow(server, cookie)).remotePort ?? 0, 0);

    // The language switches the whole page after a reload.
    await page.goto(server.base + "/#/einstellungen");
    await heading(page, "Allgemein");
    const reloaded = page.waitForEvent("load");
    await page.selectOption("[name=language]", "en");
    await reloaded;
    await heading(page, "General");
    assert.equal((await settingsNow(server, cookie)).language, "en");
    await expectText(page.locator(".save-line[data-save=allgemein]"), "Changes are saved automatically.");
    await page.fill("[name=serverName]", "Cellar");
    await page.locator("[name=serverName]").blur();
    await expectText(page.locator(".save-line[data-save=allgemein]"), "✓ Saved");
    await shot(page, "settings-english");
    assertClean(assert, page);
  });
});

test("settings: account and system tabs", async () => {
  await signedIn(browser, adminOnly(), async (page, server, open) => {
    await page.goto(server.base + "/#/einstellungen/konto");
    await heading(page, "Konto");
    await expectText(
      page.locator(".account-box p"),
      "Noch mit keinem Konto verbunden. Das erste Konto, das sich im Heimnetz verbindet, besitzt den Server (bis zu 5 Profile)."
    );
    await shot(page, "settings-account");

    await page.click(".submenu .menu-item:has-text('System & Sicherung')");
    await heading(page, "System & Sicherung");
    const home = await page.locator(".settings-tab[data-tab=system] a.mono").textContent();
    assert.match(home, /^http:\/\/kavolin\.local(:\d+)?$/);
    const dialog = nextDialog(page, false);
    await page.click("button:has-text('Server neu starten')");
    assert.equal(await dialog, "Server jetzt neu starten? Laufende Aufnahmen gehen danach weiter.");
    assert.equal(await page.locator(".modal").count(), 0, "declined: no wait");
    await shot(page, "settings-system");
    assertClean(assert, page);

    // On a phone the recording folder, which lies on the server computer, is
    // not offered; the paddings stay editable.
    const phone = await open({
      viewport: { width: 390, height: 844 },
      userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
    });
    await addSession(phone, server);
    await phone.goto(server.base + "/#/einstellungen/aufnahmen");
    await heading(phone, "Aufnahmen");
    assert.equal(await phone.locator(".folder-row").count(), 0);
    const cookie = await sessionOf(phone);
    const folder = (await settingsNow(server, cookie)).recordDir;
    assert.ok(folder, "the server has a recording folder");
    await phone.fill("[name=padAfter]", "5");
    await phone.locator("[name=padAfter]").blur();
    await expectText(phone.locator(".save-line[data-save=aufnahmen]"), "✓ Gespeichert");
    const s = await settingsNow(server, cookie);
    assert.equal(s.padAfter, 300);
    assert.equal(s.recordDir, folder, "the folder is left alone");
    await shot(phone, "settings-recordings-phone");
    assertClean(assert, phone);
  });
});
