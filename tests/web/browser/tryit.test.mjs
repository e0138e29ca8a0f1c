// The README's "Try it" walk, as a newcomer does it: a fresh server, the fake
// provider with its example configuration, the wizard with a stand-in app's
// pairing request, a programme planned from the guide that is on now, and the
// player while it records.

import assert from "node:assert/strict";
import { readFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { assertClean, launchBrowser, openPage, shot, startServer } from "../lib/harness.mjs";
import { startFakeProvider } from "../lib/media.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
let browser;
let server;
let provider;
let dir;

before(async () => {
  dir = await mkdtemp(join(tmpdir(), "kvl-tryit-"));
  const example = JSON.parse(await readFile(join(repo, "tools/fake-provider/example.json"), "utf8"));
  // Any free port and no request log in the repository; the rest as written,
  // except that the news channel gets one long programme: the generated guide
  // changes programme on the half hour, and a walk across that moment would
  // find the programme it clicked already over.
  const guide = { ...example.guide,
    "101": [{ title: "Nachrichten am Stück", start_in_minutes: -5, duration_minutes: 180 }] };
  provider = await startFakeProvider(dir, { ...example, guide, port: 0, log_file: "" });
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await provider?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("try it: wizard with a stand-in app, plan what is on now, watch it while it records", async () => {
  const page = await openPage(browser, server);
  await page.goto(server.base + "/");
  const next = () => page.getByRole("button", { name: "Weiter", exact: true }).click();
  await page.fill("input[name=serverName]", "Probe");
  await next();
  await page.check("input[name=legal]");
  await next();
  await page.click(".choice[data-mode=new]");
  await page.fill("input[name=username]", "admin");
  await page.fill("input[name=password]", "admin-pass-1");
  await page.fill("input[name=password2]", "admin-pass-1");
  await next();
  await page.fill("input[name=recordDir]", join(dir, "Aufnahmen"));
  await next();
  await page.locator("text=Noch keine Anfrage – warte auf die App …").waitFor();

  // The request of the README, with the provider's address of this run.
  const res = await fetch(server.base + "/api/pair", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      name: "Mein Telefon", platform: "iOS", profile: "Ich", avatar: "fuchs",
      provider: { server: provider.base, username: "demo", password: "demo", maxConnections: 2 },
    }),
  });
  assert.equal(res.status, 200);
  await page.getByRole("button", { name: "Verbinden" }).click();
  await page.locator("text=vorläufig verbunden").waitFor();
  await page.getByRole("button", { name: "Einrichtung abschließen", exact: true }).click();
  await page.locator(".shell .menu").waitFor();

  await page.locator(".menu-item", { hasText: "Programm planen" }).click();
  await page.locator(".dev-chip.on", { hasText: "Ich" }).waitFor();
  assert.equal((await page.locator(".prog-tabs .chip.on").textContent()).trim(), "Alle");
  await page.locator(".ch-row", { hasText: "Nachrichten24" }).click();
  const now = page.locator(".epg-row", { has: page.locator(".live-tag") });
  await now.getByRole("button", { name: "Aufnehmen", exact: true }).click();
  await now.locator("text=Schon geplant").waitFor();
  await shot(page, "tryit-programme");

  await page.locator(".menu-item", { hasText: "Aufnahmen" }).click();
  const tile = page.locator(".rtile", { has: page.locator(".stag.live") });
  await tile.waitFor({ timeout: 40000 });
  // The page refreshes itself; the file appears once the recorder wrote to it.
  await tile.getByRole("button", { name: "Abspielen" }).waitFor({ timeout: 40000 });
  // How much was recorded when the player opened: it must play on past that,
  // with what the recorder writes while the player watches.
  const recorded = await page.evaluate(async () => {
    const [r] = await (await fetch("/api/recordings")).json();
    return (await (await fetch(`/api/recordings/${r.id}/info`)).json()).duration;
  });
  await tile.getByRole("button", { name: "Abspielen" }).click();
  await page.locator("video.video[data-source=mpegts]").waitFor();
  // Generous: on a busy machine (a build beside the tests) a live stream starts slowly.
  await page.waitForFunction((t) => document.querySelector("video").currentTime > t, recorded + 5, { timeout: 120000 });
  await shot(page, "tryit-player");
  assertClean(assert, page);
  await page.context().close();
});
