// A library larger than the first screen of tiles: the rest follows a frame
// later, in order, and refreshes and filters neither lose nor repeat tiles.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addSession, adminOnly, assertClean, launchBrowser, openPage, startServer } from "../lib/harness.mjs";
import { recording } from "../lib/media.mjs";

const N = 130;
let browser;
let server;

before(async () => {
  const state = adminOnly();
  // Titles whose sorted order differs from the stored one.
  state.recordings = Array.from({ length: N }, (_, i) =>
    recording({ title: `Film ${String((i * 37) % N).padStart(3, "0")}`, kind: i % 2 ? "movie" : "other", size: 1e9 })
  );
  server = await startServer({ state });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("recordings: every tile of a large library is drawn once, in order, across refreshes and filters", async () => {
  const page = await openPage(browser, server);
  await addSession(page, server);
  await page.goto(server.base + "/#/aufnahmen");
  const titles = () => page.locator(".rgrid .rtitle").allTextContents();
  const want = Array.from({ length: N }, (_, i) => `Film ${String(i).padStart(3, "0")}`);
  await page.waitForFunction((n) => document.querySelectorAll(".rgrid .rtile").length === n, N);
  assert.deepEqual(await titles(), want);

  // A quiet refresh with nothing changed leaves the tiles as they are.
  await page.evaluate(() => document.querySelectorAll(".rgrid .rtile").forEach((t) => (t.dataset.seen = "1")));
  await page.waitForTimeout(4600);
  assert.equal(await page.locator(".rgrid .rtile").count(), N);
  assert.equal(await page.locator(".rgrid .rtile[data-seen]").count(), N, "nothing redrawn");

  await page.locator(".chip", { hasText: "Filme" }).click();
  await page.waitForFunction((n) => document.querySelectorAll(".rgrid .rtile").length === n, N / 2);
  const films = await titles();
  assert.equal(new Set(films).size, N / 2);
  assert.deepEqual(films, [...films].sort());
  await page.locator(".chip", { hasText: "Alle" }).click();
  await page.waitForFunction((n) => document.querySelectorAll(".rgrid .rtile").length === n, N);
  assert.deepEqual(await titles(), want);

  // A tile of the later part is deleted like any other.
  const last = page.locator(".rtile", { has: page.locator(".rtitle", { hasText: want[N - 1] }) });
  await last.locator("[data-act=delete]").click();
  await page.locator(".modal").getByRole("button", { name: "Löschen" }).click();
  await page.waitForFunction((n) => document.querySelectorAll(".rgrid .rtile").length === n, N - 1);
  assert.deepEqual(await titles(), want.slice(0, N - 1));
  assertClean(assert, page);
  await page.context().close();
});
