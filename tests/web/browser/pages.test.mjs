// Overview, recordings library, player, scheduled list, programme planning
// and connected profiles, in Chromium against kavolind and the fake
// provider, on a state seeded with users, profiles and recordings whose
// files ffmpeg made. The tests share one server and run in order.

import assert from "node:assert/strict";
import { mkdtemp, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  addSession, admin, assertClean, call, expectText, launchBrowser, loginCookie, member, nextDialog, openPage, setUpState, shot,
  startServer, until,
} from "../lib/harness.mjs";
import { device, recording, startFakeProvider, tsFile } from "../lib/media.mjs";

let browser;
let server;
let provider;
let expiredProvider;
let dir;
let adminCookie; // session cookie of the administrator, for checks outside the browser

const R = {}; // seeded recordings by name

const ago = (min) => new Date(Date.now() - min * 60000);

before(async () => {
  dir = await mkdtemp(join(tmpdir(), "kvl-pages-"));
  const rec = join(dir, "Aufnahmen");
  provider = await startFakeProvider(join(dir, "p1"), {
    user_info: { status: "Active", exp_date: "0", max_connections: "2" },
    active_cons_from_streams: true,
    categories: [
      { category_id: "1", category_name: "Krimi", parent_id: 0 },
      { category_id: "2", category_name: "Live", parent_id: 0 },
    ],
    channels: [
      { stream_id: 201, name: "Krimi HD", category_id: "1" },
      { stream_id: 202, name: "Krimi SD", category_id: "1" },
      { stream_id: 203, name: "Live Welt", category_id: "2" },
      { stream_id: 204, name: "Archiv TV", category_id: "2", tv_archive: 1, tv_archive_duration: 3 },
    ],
    guide: {
      201: [{ title: "Krimiabend", description: "Der Fall am Fluss.", plain: true, start_in_minutes: 60, duration_minutes: 60 }],
      202: [{ title: "Krimiabend", description: "Der Fall am Fluss.", plain: true, start_in_minutes: 60, duration_minutes: 60 }],
      203: [{ title: "Jetzt live", description: "Läuft gerade.", plain: true, start_in_minutes: -2, duration_minutes: 30 }],
      204: [
        { title: "Gestern Abend", description: "Schon gelaufen.", plain: true, start_in_minutes: -180, duration_minutes: 60 },
        { title: "Morgen früh", description: "Kommt noch.", plain: true, start_in_minutes: 600, duration_minutes: 30 },
      ],
    },
    generated_guide: { enabled: false },
    streams: { "*": { rate: "realtime" } },
  });
  expiredProvider = await startFakeProvider(join(dir, "p2"), {
    username: "kids", password: "kids", user_info: { status: "Expired", active_cons: "0", max_connections: "1" },
  });

  const files = {};
  for (const name of ["casablanca", "metropolis", "maus", "tatort1", "tatort1sd", "tatort2", "teilweise"]) {
    files[name] = join(rec, name + ".ts");
  }
  const sizes = {};
  // Long enough that a position in the middle is not within the last 30 s,
  // which the server counts as watched to the end.
  sizes.metropolis = await tsFile(files.metropolis, 80, "320x180");
  for (const name of ["casablanca", "maus", "tatort1", "tatort1sd", "tatort2", "teilweise"]) sizes[name] = await tsFile(files[name], 20);

  const anna = { profile: "Anna", deviceId: "d100000000000001", requester: "Annas iPhone" };
  const done = (name, fields) => (R[name] = recording({ status: "done", file: files[name], size: sizes[name], ...anna, ...fields }));
  const recs = [
    done("casablanca", { title: "Casablanca", kind: "movie", channelName: "arte FHD", description: "Ein Klassiker." }),
    done("metropolis", { title: "Metropolis", kind: "movie", channelName: "3sat UHD" }),
    done("maus", { title: "Die Sendung mit der Maus", kind: "other", channelName: "KiKA SD", profile: "Kinder", deviceId: "d200000000000002", requester: "TV" }),
    done("tatort1", { title: "Tatort: Mord am Fluss", series: "Tatort", kind: "series", season: 1, episode: 1, channelName: "Das Erste HD" }),
    done("tatort1sd", { title: "Tatort: Mord am Fluss", series: "Tatort", kind: "series", season: 1, episode: 1, channelName: "Das Erste SD" }),
    done("tatort2", { title: "Tatort: Die Brücke", series: "Tatort", kind: "series", season: 1, episode: 2, channelName: "ONE" }),
    (R.teilweise = recording({ title: "Halbe Sache", kind: "other", status: "partial", file: files.teilweise, size: sizes.teilweise, error: "Verbindung abgebrochen" })),
    (R.kaputt = recording({ title: "Kaputt", kind: "other", status: "failed", error: "Anbieter nicht erreichbar" })),
    (R.tagesschau = recording({ title: "Tagesschau", kind: "series", series: "Tagesschau", status: "scheduled", seriesRule: true, channelName: "Das Erste HD", start: new Date(Date.now() + 2 * 3600e3), end: new Date(Date.now() + 2.25 * 3600e3), ...anna })),
    (R.wetter = recording({ title: "Wetter", kind: "other", status: "scheduled", channelName: "Krimi HD", channelId: "201", start: new Date(Date.now() + 3 * 3600e3), end: new Date(Date.now() + 3.1 * 3600e3), error: "Wartet auf eine freie Verbindung", ...anna })),
  ];
  R.tatort1sd.replacedBy = R.tatort1.id;

  const state = setUpState(
    [
      admin(),
      member({ id: "b1" }),
    ],
    { recordDir: rec, padBefore: 0, padAfter: 0, padSet: true }
  );
  state.devices = [
    {
      ...device({ id: "d100000000000001", name: "Annas iPhone", profile: "Anna", avatar: "fuchs", lastSeen: ago(10).toISOString(), provider: { server: provider.base, username: "demo", password: "demo", maxConnections: 2 } }),
      liveCats: [{ id: "1", name: "Krimi" }, { id: "2", name: "Live" }],
      liveFavs: ["201"],
    },
    device({ id: "d200000000000002", name: "TV", profile: "Kinder", avatar: "baer", platform: "tvOS", provider: { server: expiredProvider.base, username: "kids", password: "kids", maxConnections: 1 } }),
  ];
  state.recordings = recs;
  const at = new Date().toISOString();
  state.progress = {
    "u:a1": {
      [R.casablanca.id]: { pos: 6, dur: 20, at },
      [R.maus.id]: { pos: 20, dur: 20, at, done: true },
      [R.tatort2.id]: { pos: 4.5, dur: 20, at },
    },
  };
  // Covers would be looked up at a picture service; none is reachable here.
  server = await startServer({ state, env: { KVL_TMDB_API: "http://127.0.0.1:9", KVL_TMDB_IMAGES: "http://127.0.0.1:9" } });
  adminCookie = await loginCookie(server, "anna", "anna-pass-1");
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await provider?.stop();
  await expiredProvider?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function signedIn(name = "anna", password = "anna-pass-1", options) {
  const page = await openPage(browser, server, options);
  await addSession(page, server, name, password);
  return page;
}

async function recordings() {
  return (await call(server, "GET", "/api/recordings", undefined, adminCookie)).body || [];
}

test("overview: figures, what comes next, profiles with their connections", async () => {
  const page = await signedIn();
  await page.goto(server.base + "/#/");
  await page.getByRole("heading", { name: "Übersicht" }).waitFor();
  const st = (await call(server, "GET", "/api/status", undefined, adminCookie)).body;
  const head = await page.locator(".page-head .dim").textContent();
  assert.match(head, /^Wohnzimmer · läuft seit \d+ Std \d+ Min · keine Cloud – alles bleibt bei dir$/);
  await expectText(page.locator(".figure .addr"), st.address);
  assert.equal((await page.locator(".figure").nth(2).locator("b").textContent()).trim(), `${st.done} fertig · ${st.planned} geplant`);
  assert.match(await page.locator(".figure").nth(1).textContent(), /ca\. [\d.]+ Std in HD.*oder ca\. [\d.]+ Std in 4K · .* frei.*Platte zu \d+ % belegt · Aufnahmen: /s);
  // What comes next, soonest first, with who planned it.
  const next = page.locator(".next-list li");
  assert.equal(await next.count(), 2);
  assert.match(await next.nth(0).textContent(), /Tagesschau.*Das Erste HD.*Geplant von Anna/s);
  assert.match(await next.nth(1).textContent(), /Wetter/);
  // The profile list replaces the counts once the devices answered; the
  // connection accounting reaches the fake provider within seconds.
  await page.locator(".ov-profiles li", { hasText: "Anna" }).locator("text=/0\\/2 Verb\\. · zuletzt vor 1\\d Min/").waitFor({ timeout: 30000 });
  assert.equal(await page.locator(".ov-profiles li", { hasText: "Kinder" }).locator(".av-expired").count(), 1);
  assert.equal(await page.locator(".card", { hasText: "Noch keine Kavolin-App verbunden." }).count(), 0, "the profiles brought a provider");
  await shot(page, "overview");
  assertClean(assert, page);
  await page.context().close();
});

test("recordings: filters, search, series tiles, watch progress; the opened series and deleting", async () => {
  const page = await signedIn();
  await page.goto(server.base + "/#/aufnahmen");
  await page.locator(".rgrid").waitFor();
  const lib = (await recordings()).filter((r) => ["done", "partial", "recording", "failed"].includes(r.status));
  const total = lib.reduce((s, r) => s + (r.size || 0), 0);
  assert.match(await page.locator(".page-head .dim").textContent(), new RegExp(`^${lib.length} Aufnahmen · .+ · nach Titel sortiert$`));
  assert.ok(total > 0);
  const chipText = (await page.locator(".chips .chip").allTextContents()).map((t) => t.replace(/\s+/g, " ").trim());
  assert.deepEqual(chipText, [`Alle ${lib.length}`, "Serien 3", "Filme 2", "Sonstiges 3"]);
  // Sorted by title without the article; the Tatort episodes share one tile.
  const titles = async () => (await page.locator(".rtile .rtitle").allTextContents()).map((t) => t.trim());
  assert.deepEqual(await titles(), ["Casablanca", "Halbe Sache", "Kaputt", "Metropolis", "Die Sendung mit der Maus", "Tatort"]);
  const tile = (t) => page.locator(".rtile", { has: page.locator(".rtitle", { hasText: t }) });
  assert.equal((await tile("Casablanca").locator(".qbadge").textContent()).trim(), "FHD");
  assert.equal((await tile("Metropolis").locator(".qbadge").textContent()).trim(), "4K");
  assert.equal((await tile("Maus").locator(".qbadge").textContent()).trim(), "SD");
  assert.equal((await tile("Tatort").locator(".qbadge").textContent()).trim(), "HD");
  assert.match(await tile("Tatort").textContent(), /2 Folgen/);
  assert.equal(await tile("Casablanca").locator(".watch i").getAttribute("style"), "width:30.0%");
  assert.equal((await tile("Maus").locator(".seen").textContent()).trim(), "✓ gesehen");
  assert.equal((await tile("Halbe Sache").locator(".stag").textContent()).trim(), "teilweise");
  assert.equal((await tile("Kaputt").locator(".stag").textContent()).trim(), "fehlgeschlagen");
  assert.match(await tile("Kaputt").textContent(), /0 MB · Anbieter nicht erreichbar/);
  assert.equal(await tile("Kaputt").locator("text=Abspielen").count(), 0, "nothing to play without a file");
  await shot(page, "recordings");

  // Kind and profile filters, then the search (250 ms after the last key, the caret stays at the end).
  await page.locator(".chip", { hasText: "Filme" }).click();
  await until("films only", async () => (await titles()).join() === "Casablanca,Metropolis");
  await page.locator(".chip", { hasText: "Alle" }).click();
  await page.selectOption(".prof-select", "Kinder");
  await until("profile Kinder", async () => (await titles()).join() === "Die Sendung mit der Maus");
  await page.selectOption(".prof-select", "");
  await page.locator(".rec-search").pressSequentially("ONE");
  await until("search", async () => (await titles()).join() === "Tatort");
  assert.equal(await page.evaluate(() => [document.activeElement.className, document.activeElement.selectionStart].join()), "search rec-search,3");
  await page.fill(".rec-search", "");
  await until("search cleared", async () => (await titles()).length === 6);

  // The opened series: episodes in order, the replaced one in its own section.
  await tile("Tatort").getByRole("button", { name: "Folgen ansehen" }).click();
  await page.getByRole("heading", { name: "Tatort" }).waitFor();
  assert.match(await page.locator(".page-head .dim").textContent(), /^2 Folgen · /);
  const sections = await page.locator(".rsection").evaluateAll((els) =>
    els.map((el) => [el.querySelector("h2")?.textContent || "", [...el.querySelectorAll(".rtitle")].map((t) => t.textContent.trim())])
  );
  assert.deepEqual(sections, [
    ["", ["S1 E1 · Tatort", "S1 E2 · Tatort"]],
    ["Ersetzt durch bessere Qualität", ["S1 E1 · Tatort"]],
  ]);
  const replaced = page.locator(".rsection", { hasText: "Ersetzt durch bessere Qualität" });
  assert.equal(await replaced.locator(".rtile").count(), 1);
  assert.equal((await replaced.locator(".stag").textContent()).trim(), "ersetzt");
  await shot(page, "recordings-series");
  await page.getByRole("button", { name: "← Alle Aufnahmen" }).click();
  await page.locator(".chips").waitFor();

  // Deleting asks first; the failed recording goes.
  await tile("Kaputt").locator("[data-act=delete]").click();
  const modal = page.locator(".modal.confirm-delete");
  await expectText(modal.locator("h2"), "„Kaputt“ endgültig löschen?");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Abbrechen");
  await modal.getByRole("button", { name: "Abbrechen" }).click();
  assert.ok((await recordings()).some((r) => r.id === R.kaputt.id));
  await tile("Halbe Sache").locator("[data-act=delete]").click();
  assert.match(await modal.locator("p.dim").textContent(), /^Die Datei \(\d+ MB\) wird vom Speicher entfernt/);
  await modal.getByRole("button", { name: "Abbrechen" }).click();
  await tile("Kaputt").locator("[data-act=delete]").click();
  await modal.getByRole("button", { name: "Löschen" }).click();
  await until("deleted", async () => (await titles()).join() === "Casablanca,Halbe Sache,Metropolis,Die Sendung mit der Maus,Tatort");
  assert.ok(!(await recordings()).some((r) => r.id === R.kaputt.id));
  assertClean(assert, page);
  await page.context().close();

  // Users who are not administrators see no delete buttons.
  const ben = await signedIn("ben", "ben-pass-12");
  await ben.goto(server.base + "/#/aufnahmen");
  await ben.locator(".rgrid").waitFor();
  assert.equal(await ben.locator("[data-act=delete]").count(), 0);
  await ben.context().close();
});

test("player: a finished recording plays through HLS, seeks to the middle, and keeps its position", async () => {
  const page = await signedIn();
  await page.goto(server.base + "/#/play/" + R.metropolis.id);
  const video = page.locator("video.video");
  await video.waitFor();
  assert.notEqual(await video.getAttribute("data-source"), "mpegts");
  assert.match(await page.locator(".player-page p.dim").textContent(), /^3sat UHD · .+ · \d+ MB · Profil Anna · geplant von „Annas iPhone“$/);
  await page.waitForFunction(() => document.querySelector("video").currentTime > 2, null, { timeout: 40000 });
  const duration = await page.evaluate(() => document.querySelector("video").duration);
  assert.ok(duration > 78 && duration < 82, "duration " + duration);
  await page.evaluate((t) => (document.querySelector("video").currentTime = t), duration / 2);
  await page.waitForFunction((t) => document.querySelector("video").currentTime > t + 1.5, duration / 2, { timeout: 40000 });
  await shot(page, "player");
  await page.evaluate(() => document.querySelector("video").pause());
  // Leaving saves the position.
  await page.click(".back");
  await page.locator(".rgrid").waitFor();
  const p = await until("saved position", async () => {
    const prog = (await call(server, "GET", "/api/progress", undefined, adminCookie)).body;
    return prog[R.metropolis.id];
  });
  assert.ok(p.pos > duration / 2 + 1, "pos " + p.pos);
  assert.ok(Math.abs(p.dur - duration) < 1, "dur " + p.dur);
  assertClean(assert, page);

  // A saved position above 5 s resumes there; 5 s or less starts from the beginning.
  for (const [r, from] of [[R.casablanca, 6], [R.tatort2, 0]]) {
    await page.goto(server.base + "/#/play/" + r.id);
    const sel = `video[data-id="${r.id}"]`;
    await page.waitForFunction((s) => document.querySelector(s)?.readyState >= 1, sel, { timeout: 40000 });
    const t = await page.evaluate((s) => document.querySelector(s).currentTime, sel);
    assert.ok(t >= from && t < from + 1, `${r.title}: starts at ${t}`);
  }
  // An unknown recording leads back to the library.
  await page.goto(server.base + "/#/play/ffffffffffffffff");
  await page.waitForURL(/#\/aufnahmen$/);
  await page.context().close();
});

test("a running recording plays as a growing file through mpegts.js; the overview shows it and stops it", async () => {
  const now = Date.now();
  const planned = await call(server, "POST", "/api/recordings?dev=d100000000000001", {
    channelId: "203", channelName: "Live Welt", title: "Jetzt live",
    start: new Date(now - 60000).toISOString(), end: new Date(now + 10 * 60000).toISOString(),
  }, adminCookie);
  assert.equal(planned.status, 200, planned.text);
  const id = planned.body.id;
  const running = await until("recording with a few seconds of data", async () => {
    const r = (await recordings()).find((x) => x.id === id);
    if (!r || r.status !== "recording" || !r.file) return null;
    try {
      return (await stat(r.file)).size > 700000 ? r : null;
    } catch {
      return null;
    }
  }, 60000);

  const page = await signedIn();
  await page.goto(server.base + "/#/play/" + running.id);
  const video = page.locator("video.video");
  await video.waitFor();
  assert.equal(await video.getAttribute("data-source"), "mpegts");
  assert.equal(await page.locator(".player-page [data-act=delete]").count(), 0, "no delete while recording");
  await page.waitForFunction(() => document.querySelector("video").currentTime > 2, null, { timeout: 40000 });
  await shot(page, "player-running");
  assertClean(assert, page);

  await page.goto(server.base + "/#/");
  const card = page.locator(".live-card");
  await card.waitFor();
  assert.match(await card.textContent(), /AUFNAHME LÄUFT.*Jetzt live.*Live Welt · \d\d:\d\d–\d\d:\d\d · Profil Anna · geplant von „anna“/s);
  await card.locator("svg.rate-chart, .rate-wait").first().waitFor();
  await page.locator(".live-card svg.rate-chart").waitFor({ timeout: 40000 });
  assert.match(await card.locator(".live-figures").textContent(), /MB · \d+,\d Mbit\/s · (Signal stabil|\d+ Unterbrechungen)/);
  await shot(page, "overview-running");
  const question = nextDialog(page);
  await card.getByRole("button", { name: "■ Aufnahme stoppen" }).click();
  assert.equal(await question, "Aufnahme jetzt stoppen? Das bisher Aufgenommene bleibt erhalten.");
  await until("stopped", async () => (await recordings()).find((r) => r.id === id).status !== "recording");
  await page.locator(".live-card").waitFor({ state: "detached" });
  assertClean(assert, page);
  await page.context().close();
});

test("scheduled: plans by start with the series mark and waiting reason; removing one", async () => {
  const page = await signedIn();
  await page.goto(server.base + "/#/geplant");
  await page.locator(".sched-list").waitFor();
  assert.equal(await page.locator(".page-head .dim").textContent(), "2 geplante Aufnahmen · Planen geht in den Kavolin-Apps im Live-TV");
  const rows = page.locator(".sched-row");
  assert.match(await rows.nth(0).textContent(), /Tagesschau\s*ALLE FOLGEN.*Das Erste HD · .+–\d\d:\d\d.*Geplant von Anna/s);
  assert.match(await rows.nth(1).textContent(), /Wetter.*Wartet auf eine freie Verbindung/s);
  await shot(page, "scheduled");
  await rows.nth(1).getByRole("button", { name: "Entfernen" }).click();
  await expectText(page.locator(".modal p.dim"), "Die geplante Aufnahme wird entfernt.");
  await page.locator(".modal").getByRole("button", { name: "Löschen" }).click();
  await until("one left", async () => (await rows.count()) === 1);
  assert.ok(!(await recordings()).some((r) => r.id === R.wetter.id));
  assertClean(assert, page);
  await page.context().close();
});

test("programme planning: favourites first, search, guide; planning creates the recording and a duplicate is refused", async () => {
  const page = await signedIn();
  await page.goto(server.base + "/#/programm");
  await page.getByRole("heading", { name: "Programm planen" }).waitFor();
  assert.deepEqual((await page.locator(".dev-chip > span:last-child").allTextContents()).map((t) => t.trim()), ["Anna", "Kinder"]);
  assert.equal(await page.locator(".dev-chip", { hasText: "Kinder" }).locator(".av-expired").count(), 1);
  assert.deepEqual((await page.locator(".prog-tabs .chip").allTextContents()).map((t) => t.trim()), ["Alle", "♥ Favoriten", "Krimi", "Live"]);
  assert.equal((await page.locator(".prog-tabs .chip.on").textContent()).trim(), "♥ Favoriten");
  const channels = async () => (await page.locator(".ch-row .grow").allTextContents()).map((t) => t.trim());
  await until("favourites", async () => (await channels()).join() === "Krimi HD");
  await page.locator(".prog-tabs .chip", { hasText: "Alle" }).click();
  await until("all channels", async () => (await channels()).length === 4);
  assert.ok((await channels()).includes("Archiv TV↺ Archiv 3 Tage"));
  await page.fill(".ch-search", "welt");
  await until("search", async () => (await channels()).join() === "Live Welt");
  await page.fill(".ch-search", "");
  await until("all again", async () => (await channels()).length === 4);

  // Planning from the guide.
  await page.locator(".ch-row", { hasText: "Krimi HD" }).click();
  const entry = page.locator(".epg-row", { hasText: "Krimiabend" });
  await entry.waitFor();
  assert.match(await entry.textContent(), /Krimiabend.*\w\w\.? \d\d\.\d\d\. \d\d:\d\d–\d\d:\d\d.*Der Fall am Fluss/s);
  await entry.getByRole("button", { name: "Aufnehmen", exact: true }).click();
  await page.locator(".epg-row", { hasText: "Krimiabend" }).locator("text=Schon geplant").waitFor();
  const made = (await recordings()).find((r) => r.title === "Krimiabend");
  assert.ok(made, "the recording exists");
  assert.equal(made.status, "scheduled");
  assert.equal(made.channelId, "201");
  assert.equal(made.profile, "Anna");
  assert.equal(made.description, "Der Fall am Fluss.");
  await shot(page, "programme");

  // The same programme on the worse channel: the server refuses, the page says why.
  await page.locator(".ch-row", { hasText: "Krimi SD" }).click();
  const sd = page.locator(".epg-row", { hasText: "Krimiabend" });
  await sd.getByRole("button", { name: "Aufnehmen", exact: true }).waitFor();
  const refusal = nextDialog(page);
  await sd.getByRole("button", { name: "Aufnehmen", exact: true }).click();
  assert.match(await refusal, /^„Krimiabend“ schon geplant von Profil „Anna“ \(Krimi HD, \d\d\.\d\d\. \d\d:\d\d\)\.$/);
  assert.equal(await sd.getByRole("button", { name: "Aufnehmen", exact: true }).isEnabled(), true);
  assert.equal((await recordings()).filter((r) => r.title === "Krimiabend").length, 1);

  // Archive entries are recorded afterwards; running ones carry the mark.
  await page.locator(".ch-row", { hasText: "Archiv TV" }).click();
  const old = page.locator(".epg-row", { hasText: "Gestern Abend" });
  await old.waitFor();
  assert.match(await old.textContent(), /↺ Gestern Abend.*· im Archiv/s);
  assert.equal(await old.getByRole("button", { name: "Nachträglich aufnehmen" }).count(), 1);
  await page.locator(".ch-row", { hasText: "Live Welt" }).click();
  await page.locator(".epg-row", { hasText: "Jetzt live" }).locator(".live-tag").waitFor();

  // Another profile: the channel and tab are forgotten; without categories the note shows.
  await page.locator(".dev-chip", { hasText: "Kinder" }).click();
  await page.locator("text=Kategorien erscheinen, sobald die App dieses Profils Live-TV einmal geöffnet hat.").waitFor();
  await expectText(page.locator(".prog-guide"), "Sender links wählen");
  assertClean(assert, page);
  await page.context().close();
});

test("connected profiles: a pairing request approved on the page completes the app's pairing; expired access; unlinking", async () => {
  const started = await call(server, "POST", "/api/pair", {
    Name: "Pixel 8", Platform: "Android", Profile: "Ben", ProfileID: "ben-1", Avatar: "wolf",
    Provider: { server: provider.base, username: "demo", password: "demo", maxConnections: 2 },
  });
  assert.equal(started.status, 200, started.text);
  const { id, code } = started.body;

  const page = await signedIn();
  // The overview points to the request, the menu counts it.
  await page.goto(server.base + "/#/");
  await expectText(page.locator(".pair-hint b"), "„Pixel 8“ möchte sich verbinden");
  assert.equal((await page.locator(".pair-hint span").textContent()).trim(), `Code ${code} · jetzt bestätigen`);
  assert.equal((await page.locator(".menu-item", { hasText: "Verbundene Profile" }).locator(".badge").textContent()).trim(), "1");

  await page.goto(server.base + "/#/geraete");
  const card = page.locator(".pair-card");
  await card.waitFor();
  assert.equal((await card.locator("h2").textContent()).trim(), "Profil „Ben“ möchte diesen Server nutzen");
  assert.match(await card.locator("p.dim").textContent(), /^von „Pixel 8“ \(Android\) · .+ · gerade aktiv$/);
  assert.equal((await card.locator(".pair-code").textContent()).trim(), `${code.slice(0, 3)} · ${code.slice(3)}`);
  const expired = page.locator(".dev-row", { hasText: "Kinder" });
  await expired.locator("text=Verbindungen: 0/0 belegt · Zugang abgelaufen").waitFor({ timeout: 30000 });
  assert.equal(await expired.locator(".av-expired[title='Zugang abgelaufen']").count(), 1);
  await page.locator(".dev-row", { hasText: "Anna" }).locator("text=/Verbindungen: 0\\/2 belegt · 2 frei/").waitFor({ timeout: 30000 });
  await shot(page, "devices-request");

  // A user who is not an administrator only reads.
  const ben = await signedIn("ben", "ben-pass-12");
  await ben.goto(server.base + "/#/geraete");
  await ben.locator(".pair-card", { hasText: "Nur Admins können bestätigen." }).waitFor();
  assert.equal(await ben.locator("[data-act=unlink]").count(), 0);
  await ben.context().close();

  await card.getByRole("button", { name: "Bestätigen" }).click();
  const poll = await until("approved", async () => {
    const r = await call(server, "GET", "/api/pair/" + id);
    return r.body.status === "approved" ? r.body : null;
  });
  assert.match(poll.token, /^[0-9a-f]{64}$/);
  await page.locator(".dev-row", { hasText: "Ben" }).waitFor();
  await card.waitFor({ state: "detached" });
  await shot(page, "devices");

  // Unlinking asks in a modal and removes the profile.
  await page.locator(".dev-row", { hasText: "Ben" }).getByRole("button", { name: "Trennen" }).click();
  await expectText(page.locator(".modal h2"), "Profil „Ben“ trennen?");
  await page.locator(".modal").getByRole("button", { name: "Trennen" }).click();
  await page.locator(".dev-row", { hasText: "Ben" }).waitFor({ state: "detached" });
  const devices = (await call(server, "GET", "/api/devices", undefined, adminCookie)).body;
  assert.ok(!devices.some((d) => d.ID === poll.deviceId && !d.Unlinked), "the profile is gone");
  assertClean(assert, page);
  await page.context().close();
});
