// The settings tabs and cards of network status, outside test, backups,
// updates and consents: flows against the real routes, and the page's
// drawing of answers the test server cannot give (routers, carrier NAT,
// rate limits) with answers handed to the browser directly.

import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  admin, adminOnly, assertClean, call, expectText, freePort, heading, launchBrowser, loginCookie, member, nextDialog,
  openPage, sessionOf, setUpState, shot, signedIn, startFakeCloud, startServer,
} from "../lib/harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Today as the page writes a date ("16.12.2026").
const germanToday = () => new Intl.DateTimeFormat("de-DE", { day: "2-digit", month: "2-digit", year: "numeric" }).format(new Date());

// Answers a route in the browser with the given JSON, counting the calls.
async function answer(page, pattern, json, status = 200) {
  const seen = { calls: 0 };
  await page.route(pattern, (route) => {
    seen.calls++;
    return route.fulfill({ status, json: typeof json === "function" ? json(route.request()) : json });
  });
  return seen;
}

test("remote access: an answer that is not JSON shows a failure, not an empty success", async () => {
  await signedIn(browser, adminOnly(), async (page, server) => {
    // A server without these routes answers with its web page.
    await page.route(/\/api\/(netstatus|porttest)(\?|$)/, (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>Kavolin</title>" }));
    await page.goto(server.base + "/#/einstellungen/fernzugriff");
    await heading(page, "Fernzugriff");
    await expectText(page.locator(".net-box .error"), "Keine gültige Antwort vom Server");
    await expectText(page.locator(".porttest-box .error"), "Keine gültige Antwort vom Server");
    assert.ok(await page.locator(".guide-box").isHidden());
    assertClean(assert, page);
  });
});

test("remote access: the guide fits the router, and the outside test shows its result per address", async () => {
  await signedIn(browser, adminOnly(), async (page, server) => {
    const net = {
      net: { publicV4: "203.0.113.7", mapped: false, cgnat: false, unsure: false, router: "FRITZ!Box 7590", isp: "Telekom", v6: "2001:db8::5", v6All: ["2001:db8::5", "2001:db8::6"], upnpError: "UPnP ist im Router aus" },
      endpoints: null, port: 8443, lanIp: "192.168.178.20", lanMac: "aa:bb:cc:dd:ee:ff", privateMac: true,
    };
    const netCalls = await answer(page, "**/api/netstatus*", net);
    const results = [
      { family: "IPv4", host: "203.0.113.7", ok: false, reason: "timeout", detail: "" },
      { family: "IPv6", host: "[2001:db8::5]", ok: true, reason: "", detail: "" },
      { family: "IPv6", host: "[2001:db8::6]", ok: false, reason: "brandneu", detail: "Eigenartige Antwort" },
    ];
    let porttest = { results, port: 8443 };
    await answer(page, "**/api/porttest", () => porttest);
    await page.goto(server.base + "/#/einstellungen/fernzugriff");
    await heading(page, "Fernzugriff");
    await expectText(page.locator(".porttest-head"), "✓ Von außen erreichbar – schalte jetzt den Fernzugriff ein");
    assert.ok(netCalls.calls >= 1);
    assert.deepEqual(await page.locator(".net-box .mark").allTextContents(), ["✓ IPv6 vorhanden", "✕ IPv4 Port nicht geöffnet"]);
    await page.click(".porttest-box summary");
    const rows = await page.locator(".porttest-row").allInnerTexts();
    assert.deepEqual(rows.map((r) => r.replace(/\s+/g, " ").trim()), [
      "IPv4 203.0.113.7:8443 – nicht erreichbar Keine Antwort – die Portfreigabe fehlt oder kommt nicht durch (z. B. Kabelmodem davor, DS-Lite bei IPv4, IPv6-Firewall).",
      "IPv6 [2001:db8::5]:8443 – von außen erreichbar",
      "IPv6 [2001:db8::6]:8443 – nicht erreichbar Eigenartige Antwort",
    ]);
    const guide = await page.locator(".guide-box").innerText();
    assert.match(guide, /Erkannt: Anbieter: Telekom · Router: FRITZ!Box 7590/);
    assert.match(guide, /Schalte oben „Fernzugriff erlauben“ ein/);
    assert.match(guide, /FRITZ!Box: Internet → Freigaben → Portfreigaben → dieses Gerät → „Selbstständige Portfreigaben/);
    assert.match(guide, /private \(zufällige\) Adresse/);
    assert.match(guide, /FRITZ!Box: in der Portfreigabe den Haken „IPv6“ setzen/);
    assert.match(guide, /aa:bb:cc:dd:ee:ff/);
    await page.click(".net-box summary");
    assert.match(await page.locator(".net-box").innerText(), /Adressen: 2001:db8::5, 2001:db8::6[\s\S]*Adresse: 203\.0\.113\.7[\s\S]*UPnP ist im Router aus/);
    await shot(page, "settings-remote");

    // Every result refused for the limit: the calm notice.
    porttest = { results: results.map((r) => ({ ...r, ok: false, reason: "limit" })), port: 8443 };
    await page.click("button:has-text('Neu prüfen')");
    await expectText(page.locator(".porttest-box .note"), "Gerade wurde oft geprüft – die nächste Prüfung von außen ist in Kürze wieder möglich. Das ist kein Fehler deines Servers.");

    // A Vodafone cable router with a working port: only the "done" line.
    net.net = { ...net.net, router: "CGA6444VF", mapped: true, v6: "" };
    net.endpoints = ["203.0.113.7:8443"];
    net.privateMac = false;
    porttest = { results: [results[0]], port: 8443 };
    await page.check("[name=remoteOn]");
    await expectText(page.locator(".porttest-head"), "✕ Von außen nicht erreichbar");
    const done = await page.locator(".guide-box").innerText();
    assert.match(done, /Router: CGA6444VF \(Vodafone Station\)/);
    assert.match(done, /Fertig – der Port ist offen\./);
    assert.doesNotMatch(done, /feste IP-Adresse/);
    assertClean(assert, page);
  });
});

test("remote access: the real outside test through the cloud service", async () => {
  // The fake cloud plays the IPv4 echo (it sees 127.0.0.1) and the check
  // service, which dials the server's remote port and checks the probe. The
  // sanitizer build on a busy machine answers the probe slowly: the check
  // waits as long as the server waits for the check (8 s) allows.
  const cloud = await startFakeCloud({ port_check: { dial_timeout_ms: 4000, answer_timeout_ms: 3900 } });
  const remotePort = await freePort();
  const env = { KVL_CLOUD_URL: cloud.base, KVL_CLOUD_KEY: "k", KVL_IPV4_ECHO_URL: cloud.base + "/", KVL_RDAP_URL: cloud.base, KVL_IPV6_DIAL: "" };
  try {
    await signedIn(browser, adminOnly({ remoteOn: true, remotePort }), async (page, server) => {
      await page.goto(server.base + "/#/einstellungen/fernzugriff");
      await heading(page, "Fernzugriff");
      await expectText(page.locator(".porttest-head"), "✓ Von außen erreichbar", 40000);
      await page.click(".porttest-box summary");
      const rows = await page.locator(".porttest-row").allInnerTexts();
      assert.deepEqual(rows.map((r) => r.replace(/\s+/g, " ").trim()), [`IPv4 127.0.0.1:${remotePort} – von außen erreichbar`]);
      await shot(page, "settings-remote-real");
      assertClean(assert, page);
    }, { env });
  } finally {
    await cloud.stop();
  }
});

test("updates: state, notes and the install choice while recording", async () => {
  await signedIn(browser, adminOnly(), async (page, server) => {
    let state = { current: "0.5", checked: "0001-01-01T00:00:00Z", state: "idle", latest: "0.6", available: true, installable: true, notes: "Schneller.\nSchöner.", error: "", recording: ["Tatort"] };
    await answer(page, "**/api/update/check", { error: "Update-Server nicht erreichbar" }, 502);
    await answer(page, "**/api/update", () => state);
    let mode = null;
    await answer(page, "**/api/update/install", (req) => {
      mode = req.postDataJSON().mode;
      return { ...state, state: "waiting" };
    });
    await page.goto(server.base + "/#/einstellungen/updates");
    await heading(page, "Updates");
    await expectText(page.locator(".update-head"), "Installiert: Version 0.5 · zuletzt geprüft: noch nie");
    await expectText(page.locator(".update-box .error"), "Update-Server nicht erreichbar");
    assert.equal(await page.locator(".update-box .notes").textContent(), "Schneller.\nSchöner.");
    await page.click("button:has-text('Jetzt installieren')");
    await expectText(page.locator(".modal h2"), "Gerade läuft eine Aufnahme");
    assert.match(await page.locator(".modal p").textContent(), /^„Tatort“ wird gerade aufgenommen\./);
    await shot(page, "settings-update-choice");
    state = { ...state, state: "waiting" };
    await page.click("button:has-text('Nach der Aufnahme automatisch installieren')");
    await expectText(page.locator(".update-box b"), "Wird nach der laufenden Aufnahme installiert");
    assert.equal(mode, "after");
    assert.equal(await page.locator(".modal").count(), 0);
    assertClean(assert, page);
  });
});

test("updates: the real check against a feed; a server outside an app bundle offers no install", async () => {
  const cloud = await startFakeCloud();
  const releases = await mkdtemp(join(tmpdir(), "kvl-releases-"));
  try {
    await writeFile(join(releases, "r06.json"), JSON.stringify({
      version: "0.6", url: "https://downloads.example/kavolin-0.6.zip", notes: "Schneller.\nSchöner.", date: "2026-12-01",
    }));
    await cloud.control({ releases_dir: releases });
    await signedIn(browser, adminOnly(), async (page, server) => {
      await page.goto(server.base + "/#/einstellungen/updates");
      await heading(page, "Updates");
      await expectText(page.locator(".update-box b"), "Version 0.6 ist verfügbar");
      assert.equal(await page.locator(".update-box .notes").textContent(), "Schneller.\nSchöner.");
      await expectText(page.locator(".update-box p.dim"), "Installieren geht nur in der installierten Mac-App.");
      assert.doesNotMatch(await page.locator(".update-head").textContent(), /noch nie/);
      const cookie = await sessionOf(page);
      const install = await call(server, "POST", "/api/update/install", { mode: "now" }, cookie);
      assert.equal(install.status, 400);
      assert.equal(install.body.error, "Updates lassen sich nur in der installierten Mac-App einspielen");

      // The feed goes away: the check says so and the page keeps what it knew.
      await cloud.control({ routes: { feed: { drop: true } } });
      await page.click("button:has-text('Nach Updates suchen')");
      await expectText(page.locator(".update-box .error"), "Update-Dienst nicht erreichbar");
      await expectText(page.locator(".update-box b"), "Version 0.6 ist verfügbar");
      await shot(page, "settings-update-real");
      assertClean(assert, page);
    }, { env: { KVL_UPDATE_FEED: cloud.base + "/feed" } });
  } finally {
    await cloud.stop();
    await rm(releases, { recursive: true, force: true });
  }
});

test("users: the consent card shows each user's latest decision and every entry", async () => {
  await signedIn(browser, setUpState([admin(), member()]), async (page, server) => {
    const entries = [
      { userId: "a1", userName: "anna", version: "2025-01-01.1", action: "accepted", time: "2026-01-02T10:00:05+01:00", ip: "192.168.1.4", remote: false, isp: "", userAgent: "Chrome · Linux" },
      { userId: "b2", userName: "ben", version: "2025-01-01.1", action: "declined", time: "2026-01-03T11:00:00+01:00", ip: "", remote: true, isp: "Telekom", userAgent: "Safari · iOS" },
      { userId: "a1", userName: "anna", version: "2025-01-01.1", action: "accepted", time: "2026-01-04T12:30:45+01:00", ip: "192.168.1.4", remote: false, isp: "", userAgent: "Firefox · macOS" },
    ];
    await answer(page, "**/api/consents", entries);
    await page.goto(server.base + "/#/benutzer");
    await page.reload();
    await page.locator(".consent-row").first().waitFor();
    const lines = await page.locator(".consent-row small").allInnerTexts();
    assert.deepEqual(lines, [
      "zugestimmt · Stand 2025-01-01.1 · 04.01.26 12:30:45 · 192.168.1.4 · Heimnetz · Firefox · macOS · ältere Fassung",
      "abgelehnt · Stand 2025-01-01.1 · 03.01.26 11:00:00 · – · unterwegs · Telekom · Safari · iOS",
    ]);
    await page.click("summary:has-text('Alle Einträge (3)')");
    const all = await page.locator(".consent-log li").allInnerTexts();
    assert.equal(all.length, 3);
    assert.match(all[0], /^04\.01\.26 12:30:45 anna · zugestimmt/);
    assert.match(all[2], /^02\.01\.26 10:00:05 anna/);
    await shot(page, "users-consents");
    assertClean(assert, page);
  });
});

test("backups: download a .kvlbackup from the page and restore it into a fresh server through its wizard", async () => {
  await signedIn(browser, adminOnly(), async (page, server) => {
    await page.goto(server.base + "/#/einstellungen/system");
    await heading(page, "System & Sicherung");
    // The daily backup of the start is the last one.
    await expectText(page.locator(".last-backup"), germanToday());
    await shot(page, "settings-backup");
    const downloading = page.waitForEvent("download");
    await page.click("a:has-text('Vollständige Sicherung herunterladen (.kvlbackup)')");
    const file = await (await downloading).path();
    const bytes = await readFile(file);
    assert.equal(bytes.readUInt32LE(0), 0x04034b50, "a zip archive");

    // A second, fresh server takes it in its wizard.
    const fresh = await startServer();
    try {
      const p2 = await openPage(browser, fresh);
      await p2.goto(fresh.base + "/");
      await p2.locator(".wizard").waitFor();
      await p2.click("button[type=submit]");
      await p2.check("input[name=legal]");
      await p2.click("button[type=submit]");
      await p2.click("[data-mode=restore]");
      await p2.setInputFiles(".drop input[type=file]", { name: "sicherung.kvlbackup", mimeType: "application/zip", buffer: bytes });
      await p2.fill("[name=rusername]", "anna");
      await p2.fill("[name=rpassword]", "anna-pass-1");
      const back = p2.waitForEvent("load", { timeout: 90000 });
      await p2.click("button:has-text('Wiederherstellen')");
      await back;
      await p2.getByText("Wer bist du?").waitFor({ timeout: 30000 });
      assert.ok(await p2.locator(".tile", { hasText: "anna" }).count());
      assertClean(assert, p2);
      await p2.context().close();
    } finally {
      await fresh.stop();
    }

    // Its own backup restores on this server after one confirmation.
    const asked = nextDialog(page);
    const reloaded = page.waitForEvent("load", { timeout: 90000 });
    await page.setInputFiles(".backup-box .drop input[type=file]", { name: "eigene.kvlbackup", mimeType: "application/zip", buffer: bytes });
    assert.equal(await asked, "Backup wirklich wiederherstellen? Aktuelle Einstellungen werden überschrieben.");
    await reloaded;
    assertClean(assert, page);
  }, { options: { acceptDownloads: true } });
});

test("backups: a backup of another server asks for an administrator of that backup", async () => {
  await signedIn(browser, adminOnly(), async (page, server) => {
    // A second server's archive, taken from its export route.
    const other = await startServer({ state: setUpState([admin({ id: "b1", name: "bert", password: "bert-pass-1" })]) });
    let bytes;
    try {
      const cookie = await loginCookie(other, "bert", "bert-pass-1");
      const res = await fetch(other.base + "/api/backup/export", { headers: { Cookie: "kvl_session=" + cookie } });
      assert.equal(res.status, 200);
      bytes = Buffer.from(await res.arrayBuffer());
    } finally {
      await other.stop();
    }
    await page.goto(server.base + "/#/einstellungen/system");
    await page.locator(".last-backup").waitFor();
    await page.setInputFiles(".backup-box .drop input[type=file]", { name: "fremd.kvlbackup", mimeType: "application/zip", buffer: bytes });
    const dialog = page.locator(".modal form.restore-admin");
    await dialog.waitFor();
    await dialog.locator("[name=username]").fill("anna");
    await dialog.locator("[name=password]").fill("anna-pass-1");
    await dialog.locator("button[type=submit]").click();
    await expectText(dialog.locator(".form-msg"), "Benutzername oder Passwort falsch");
    await shot(page, "settings-restore-admin");
    const reloaded = page.waitForEvent("load", { timeout: 90000 });
    await dialog.locator("[name=username]").fill(" BERT ");
    await dialog.locator("[name=password]").fill("bert-pass-1");
    await dialog.locator("button[type=submit]").click();
    await reloaded;
    assertClean(assert, page);
  });
});
