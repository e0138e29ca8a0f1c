// The setup wizard in Chromium against a fresh kavolind.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  assertClean, call, expectText, launchBrowser, nextDialog, openPage, shot, startServer,
} from "../lib/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withFreshServer(fn) {
  const server = await startServer();
  const page = await openPage(browser, server);
  try {
    await fn(server, page);
  } finally {
    await page.context().close();
    await server.stop();
  }
}

const bars = (page) => page.locator(".steps li").count();
const headline = (page) => page.locator(".wizard-head p").textContent();
const message = (page) => page.locator(".wizard-card .form-msg");

test("a fresh server goes through every wizard step to the login screen", async () => {
  await withFreshServer(async (server, page) => {
    await page.goto(server.base + "/");

    // 1: language and name
    await page.getByRole("heading", { name: "Willkommen" }).waitFor();
    assert.equal(await headline(page), "Ersteinrichtung · Schritt 1 von 6");
    assert.equal(await bars(page), 6);
    assert.equal(await page.locator("[data-act=back]").count(), 0);
    await shot(page, "wizard-1-language");
    await page.fill("input[name=serverName]", "  Wohnzimmer  ");
    await page.getByRole("button", { name: "Weiter", exact: true }).click();

    // 2: legal texts must be agreed to
    await page.getByRole("heading", { name: "Rechtliches" }).waitFor();
    const box = page.locator(".legal-box h3");
    assert.deepEqual(await box.allTextContents(), ["Haftungshinweis", "Nutzungsbedingungen", "Datenschutz"]);
    await page.getByRole("button", { name: "Weiter", exact: true }).click();
    await expectText(message(page), "Bitte den Nutzungsbedingungen zustimmen.");
    await page.check("input[name=legal]");
    await shot(page, "wizard-2-legal");
    await page.getByRole("button", { name: "Weiter", exact: true }).click();

    // 3: the choice of path; six bars until a mode is chosen
    await page.getByRole("heading", { name: "Wie möchtest du starten?" }).waitFor();
    assert.equal(await bars(page), 6);
    assert.equal(await page.locator(".wizard-card button[type=submit]").count(), 0, "no Weiter at step 3");
    await shot(page, "wizard-3-start");

    // The restore path has four steps and a drop zone instead of a Weiter button.
    await page.click(".choice[data-mode=restore]");
    await page.getByRole("heading", { name: "Aus Backup wiederherstellen" }).waitFor();
    assert.equal(await headline(page), "Ersteinrichtung · Schritt 4 von 4");
    assert.equal(await bars(page), 4);
    assert.equal(await page.locator(".wizard-card button[type=submit]").count(), 0);
    await page.getByText(".kvlbackup-Datei hierher ziehen").waitFor();
    await shot(page, "wizard-4-restore");
    await page.click("[data-act=back]");
    await page.getByRole("heading", { name: "Wie möchtest du starten?" }).waitFor();
    assert.equal(await bars(page), 4, "restore mode stays chosen");
    await page.click(".choice[data-mode=new]");

    // 4: the administrator, checked in the browser first
    await page.getByRole("heading", { name: "Admin-Konto anlegen" }).waitFor();
    assert.equal(await headline(page), "Ersteinrichtung · Schritt 4 von 6");
    const cases = [
      ["   ", "", "", "Bitte einen Benutzernamen angeben."],
      ["anna", "kurz", "kurz", "Das Passwort braucht 8 bis 20 Zeichen."],
      ["anna", "geheim-123", "geheim-124", "Die Passwörter stimmen nicht überein."],
    ];
    for (const [name, pw, pw2, want] of cases) {
      await page.fill("input[name=username]", name);
      await page.fill("input[name=password]", pw);
      await page.fill("input[name=password2]", pw2);
      await page.getByRole("button", { name: "Weiter", exact: true }).click();
      await expectText(message(page), want);
    }
    await page.fill("input[name=password2]", "geheim-123");
    await page.getByRole("button", { name: "Weiter", exact: true }).click();
    await page.getByRole("heading", { name: "Speicherort & Fernzugriff" }).waitFor();

    // Back at 4 with an admin stored: the unchanged name and no password pass.
    await page.click("[data-act=back]");
    await page.getByRole("heading", { name: "Admin-Konto anlegen" }).waitFor();
    assert.equal(await page.getAttribute("input[name=password]", "placeholder"), "unverändert");
    assert.equal(await page.inputValue("input[name=username]"), "anna");
    await page.getByRole("button", { name: "Weiter", exact: true }).click();

    // 5: the recordings folder is created
    await page.getByRole("heading", { name: "Speicherort & Fernzugriff" }).waitFor();
    assert.match(await page.inputValue("input[name=recordDir]"), /Kavolin Aufnahmen$/);
    const folder = join(server.home, "Aufnahmen-Test");
    await page.fill("input[name=recordDir]", folder);
    await page.getByRole("button", { name: "Weiter", exact: true }).click();

    // 6: an app asks to connect while the wizard waits
    await page.getByRole("heading", { name: "Mit der Kavolin-App verbinden" }).waitFor();
    assert.ok(existsSync(folder), "recordings folder created");
    await page.getByText("Noch keine Anfrage – warte auf die App …").waitFor();
    assert.equal(await page.locator("text=Einrichtung abschließen").count(), 1);
    assert.equal(await page.locator("text=Überspringen").count(), 1);
    const pairing = await call(server, "POST", "/api/pair", {
      Name: "iPhone von Anna", Platform: "iOS", Profile: "Anna", ProfileID: "p-anna", Avatar: "fuchs", Account: "acc-1",
      Provider: { server: "http://127.0.0.1:9", username: "anna", password: "x", maxConnections: 2 },
    });
    assert.equal(pairing.status, 200, pairing.text);
    const row = page.locator(".pair-row", { hasText: "Anna" });
    await row.getByText("iPhone von Anna · iOS").waitFor();
    await shot(page, "wizard-6-request");
    await row.getByRole("button", { name: "Verbinden" }).click();
    await page.getByText("vorläufig verbunden – endgültig mit „Einrichtung abschließen“").waitFor();
    await shot(page, "wizard-6-paired");

    await page.getByRole("button", { name: "Einrichtung abschließen", exact: true }).click();
    await page.locator(".shell .menu").waitFor();
    assert.equal(new URL(page.url()).hash, "#/");
    assert.equal(await page.locator(".who-name").textContent(), "anna");
    assert.equal(await page.locator(".gate").count(), 0, "the wizard's consent counts");

    const info = (await call(server, "GET", "/api/info")).body;
    assert.equal(info.setupDone, true);
    assert.equal(info.name, "Wohnzimmer");

    await page.click("[data-act=logout]");
    await page.getByText("Wer bist du?").waitFor();
    assert.deepEqual(await page.locator(".tile-name").allTextContents(), ["anna"]);
    await shot(page, "login-after-setup");
    assertClean(assert, page);
  });
});

test("the wizard keeps its place over a reload, and a reset starts it again", async () => {
  await withFreshServer(async (server, page) => {
    await page.goto(server.base + "/");
    await page.getByRole("heading", { name: "Willkommen" }).waitFor();
    await page.fill("input[name=serverName]", "Keller");
    await page.getByRole("button", { name: "Weiter", exact: true }).click();
    await page.getByRole("heading", { name: "Rechtliches" }).waitFor();

    await page.reload();
    await page.getByRole("heading", { name: "Rechtliches" }).waitFor();
    assert.equal(await headline(page), "Ersteinrichtung · Schritt 2 von 6");

    const question = nextDialog(page, false);
    await page.getByRole("button", { name: "Abbrechen / Zurücksetzen", exact: true }).click();
    assert.equal(await question, "Einrichtung abbrechen? Alle Eingaben werden verworfen und vorläufig verbundene Apps getrennt.");
    assert.equal(await headline(page), "Ersteinrichtung · Schritt 2 von 6", "declined: nothing happens");

    const again = nextDialog(page, true);
    await page.getByRole("button", { name: "Abbrechen / Zurücksetzen", exact: true }).click();
    await again;
    await page.getByRole("heading", { name: "Willkommen" }).waitFor();
    assert.equal(await page.inputValue("input[name=serverName]"), "");
    assertClean(assert, page);
  });
});

test("choosing English in the first step switches the page at once", async () => {
  await withFreshServer(async (server, page) => {
    await page.goto(server.base + "/");
    await page.getByRole("heading", { name: "Willkommen" }).waitFor();
    await page.fill("input[name=serverName]", "Den");
    await page.selectOption("select[name=language]", "en");
    await page.getByRole("heading", { name: "Welcome" }).waitFor();
    assert.equal(await headline(page), "Initial setup · step 1 of 6");
    assert.equal(await page.getAttribute("input[name=serverName]", "placeholder"), "e.g. Living-room Mac");
    assert.equal(await page.inputValue("input[name=serverName]"), "Den", "typed name kept");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await shot(page, "wizard-1-english");
    await page.getByRole("button", { name: "Next", exact: true }).click();

    await page.getByRole("heading", { name: "Legal" }).waitFor();
    assert.deepEqual(await page.locator(".legal-box h3").allTextContents(), ["Disclaimer", "Terms of Use", "Privacy"]);
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await expectText(message(page), "Please agree to the terms of use.");
    assert.equal((await call(server, "GET", "/api/info")).body.language, "en", "the draft keeps the language");
    assertClean(assert, page);
  });
});

test("restore: a file that is no backup is refused in the drop zone", async () => {
  await withFreshServer(async (server, page) => {
    for (const body of [{ to: 2, language: "de" }, { to: 3, legal: "x" }, { to: 4, mode: "restore" }]) {
      assert.equal((await call(server, "POST", "/api/setup/step", body)).status, 200);
    }
    await page.goto(server.base + "/");
    await page.getByRole("heading", { name: "Aus Backup wiederherstellen" }).waitFor();
    const input = page.locator(".drop input[type=file]");
    await input.setInputFiles({ name: "notizen.txt", mimeType: "text/plain", buffer: Buffer.from("hallo") });
    await expectText(message(page), "Das ist keine .kvlbackup-Datei");

    // The server's own check refuses what only looks like one.
    await input.setInputFiles({ name: "alt.kvlbackup", mimeType: "application/octet-stream", buffer: Buffer.from("PK kein zip") });
    await page.locator(".drop-title", { hasText: ".kvlbackup-Datei hierher ziehen" }).waitFor();
    await expectText(message(page), "Das ist keine .kvlbackup-Datei");
    assertClean(assert, page);
  });
});
