// Recordings page with 2,000 recordings against the same page with 20: time
// from opening #/aufnahmen to the first paint of the tiles, in Debian's
// Chromium against kavolind. Prints both medians and their ratio (goal ≤ 10).
//
//   node bench/web_library.mjs            (kavolind from build/test, or KVL_KAVOLIND)
//   KVL_BENCH_ROUNDS=9 node bench/web_library.mjs

import { launchBrowser, loginCookie, openPage, setUpState, startServer, user } from "../tests/web/lib/harness.mjs";
import { recording } from "../tests/web/lib/media.mjs";

const ROUNDS = Number(process.env.KVL_BENCH_ROUNDS) || 7;
const SHOWS = ["Tatort", "Polizeiruf", "Die Küstenwache", "Der Alte", "Wetter", "Sport", "Doku", "Tagesschau"];
const CHANNELS = ["Das Erste HD", "ZDF FHD", "arte", "3sat UHD", "KiKA SD"];

// A library of n recordings: films, series episodes and other programmes,
// as a real one has them.
function library(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const kind = ["movie", "series", "other"][i % 3];
    const show = SHOWS[i % SHOWS.length];
    out.push(
      recording({
        title: kind === "series" ? `${show}: Folge ${i}` : `${kind === "movie" ? "Film" : "Sendung"} ${i}`,
        kind,
        series: kind === "series" ? show : undefined,
        season: kind === "series" ? 1 + (i % 4) : undefined,
        episode: kind === "series" ? 1 + (i % 40) : undefined,
        channelName: CHANNELS[i % CHANNELS.length],
        status: i % 50 === 0 ? "partial" : "done",
        size: 1e9 + i * 1e6,
        profile: i % 2 ? "Anna" : "Kinder",
        start: new Date(Date.UTC(2026, 0, 1) + i * 3600e3).toISOString(),
        end: new Date(Date.UTC(2026, 0, 1) + i * 3600e3 + 2700e3).toISOString(),
      })
    );
  }
  return out;
}

async function measure(browser, n) {
  const state = setUpState([user({ id: "a1", name: "anna", password: "anna-pass-1", admin: true, legal: "2026-11-13.1" })]);
  state.recordings = library(n);
  const server = await startServer({ state });
  try {
    const page = await openPage(browser, server);
    const cookie = await loginCookie(server, "anna", "anna-pass-1");
    await page.context().addCookies([{ name: "kvl_session", value: cookie, url: server.base }]);
    await page.goto(server.base + "/#/geplant");
    await page.locator(".page-head").waitFor();
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const ms = await page.evaluate(
        () =>
          new Promise((done) => {
            const t0 = performance.now();
            const seen = () => {
              if (!document.querySelector(".rgrid .rtile")) return false;
              // The frame after the tiles were put in is their first paint.
              requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
              return true;
            };
            const obs = new MutationObserver(() => seen() && obs.disconnect());
            obs.observe(document.getElementById("app"), { childList: true, subtree: true });
            location.hash = "#/aufnahmen";
          })
      );
      times.push(ms);
      await page.evaluate(() => (location.hash = "#/geplant"));
      await page.locator(".page-head h1", { hasText: "Geplant" }).waitFor();
    }
    await page.evaluate(() => (location.hash = "#/aufnahmen"));
    await page.locator(".rgrid .rtile").first().waitFor();
    await page.waitForTimeout(1000); // the tiles after the first screen follow a frame later
    const tiles = await page.locator(".rgrid .rtile").count();
    await page.context().close();
    times.sort((a, b) => a - b);
    return { n, tiles, median: times[Math.floor(times.length / 2)], all: times };
  } finally {
    await server.stop();
  }
}

const browser = await launchBrowser();
try {
  const small = await measure(browser, 20);
  const large = await measure(browser, 2000);
  for (const r of [small, large]) {
    console.log(`${r.n} recordings (${r.tiles} tiles): median ${r.median.toFixed(1)} ms  [${r.all.map((t) => t.toFixed(0)).join(" ")}]`);
  }
  console.log(`ratio 2000/20: ${(large.median / small.median).toFixed(2)} (goal ≤ 10)`);
} finally {
  await browser.close();
}
