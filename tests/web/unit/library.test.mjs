// The recordings pages' rules, run in node: quality badge, series grouping,
// sorting, filtering and the watch-progress share (web/app/library_model.js).

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const file = join(dirname(fileURLToPath(import.meta.url)), "../../../web/app/library_model.js");
const context = vm.createContext({ window: {} });
vm.runInContext(readFileSync(file, "utf8"), context, { filename: file });
const K = context.window.KVL;
// Arrays made inside the context are of its realm; compare them as plain values.
const eq = (actual, want, msg) => assert.deepEqual(JSON.parse(JSON.stringify(actual)), want, msg);

let n = 0;
function rec(fields) {
  n++;
  return { id: "r" + n, title: "T" + n, channelName: "Das Erste", kind: "other", status: "done", start: "2026-12-01T20:00:00+01:00", ...fields };
}

test("quality rank: markers count only as words of their own", () => {
  const cases = [
    ["ProSieben UHD", 4],
    ["RTL 4K", 4],
    ["arte 2160p", 4],
    ["ZDF FHD", 3],
    ["Sat.1 Full-HD", 2], // "FULL HD" is two words, neither a marker
    ["Sat.1 FullHD", 3],
    ["kabel1 1080", 3],
    ["VOX SD", 1],
    ["n-tv 576p", 1],
    ["RTL HD", 2],
    ["Das Erste", 2],
    ["ARD1080P", 2], // glued to letters: no word of its own
    ["DE: ZDF|FHD|", 3],
    ["", 2],
    [undefined, 2],
  ];
  for (const [name, want] of cases) assert.equal(K.qualityRank(name), want, String(name));
});

test("series: two recordings of one show from different channels form one tile; a film stays single", () => {
  const a = rec({ title: "Tatort", channelName: "Das Erste HD" });
  const b = rec({ title: "tatort ", channelName: "ONE" });
  const film = rec({ title: "Casablanca", kind: "movie" });
  const ep = rec({ title: "Pilot", series: "Lost", episode: 1, season: 1 });
  const lib = K.library([a, b, film, ep, rec({ title: "Plan", status: "scheduled" })]);
  assert.equal(lib.all.length, 4, "scheduled plans are not in the library");
  const tiles = K.tiles(lib, lib.all);
  eq(
    tiles.map((t) => (t.rec ? "film:" + t.rec.title : "series:" + t.title + ":" + t.members.length)),
    ["film:Casablanca", "series:Lost:1", "series:Tatort:2"]
  );
});

test("sorting: leading articles are skipped, German order ignores case and accents", () => {
  const titles = ["Die Ärzte live", "the Wall", "Zoo", "Das   Boot", "apfel", "Der Ölprinz", "Diebe"];
  const lib = K.library(titles.map((title) => rec({ title, kind: "movie" })));
  const order = K.tiles(lib, lib.all).map((t) => t.rec.title);
  eq(order, ["apfel", "Die Ärzte live", "Das   Boot", "Diebe", "Der Ölprinz", "the Wall", "Zoo"]);
});

test("filters: kind, profile and search over title and channel", () => {
  const lib = K.library([
    rec({ title: "Krimi", kind: "series", profile: "Anna", channelName: "ZDF" }),
    rec({ title: "Film", kind: "movie", profile: "Ben", channelName: "arte" }),
    rec({ title: "Doku", kind: "other", profile: "Anna", channelName: "ARTE HD" }),
  ]);
  eq({ ...lib.kindCount }, { "": 3, series: 1, movie: 1, other: 1 });
  eq([...lib.profiles], ["Anna", "Ben"]);
  const titles = (kind, profile, q) => K.visible(lib, kind, profile, q).map((r) => r.title);
  eq(titles("", "", ""), ["Krimi", "Film", "Doku"]);
  eq(titles("movie", "", ""), ["Film"]);
  eq(titles("", "Anna", ""), ["Krimi", "Doku"]);
  eq(titles("", "", "arte"), ["Film", "Doku"]);
  eq(titles("", "Anna", "ARTE"), ["Doku"]);
  eq(titles("", "", "krimi zdf"), ["Krimi"], "title, a blank and the channel");
});

test("opened series: members by season, episode and start; sections for extras and replaced ones", () => {
  const m = [
    rec({ show: "Tatort", title: "Folge B", season: 2, episode: 1 }),
    rec({ show: "Tatort", title: "Folge A", season: 1, episode: 2 }),
    rec({ show: "Tatort", title: "Making-of", extra: "Hinter den Kulissen" }),
    rec({ show: "Tatort", title: "Alt", season: 1, episode: 1, replacedBy: "x" }),
    rec({ show: "Tatort", title: "Audio", extra: "Audiodeskription" }),
  ];
  const lib = K.library(m);
  const members = K.seriesMembers(lib, "tatort");
  eq(members.map((r) => r.title), ["Making-of", "Audio", "Alt", "Folge A", "Folge B"]);
  const s = K.seriesSections(members);
  eq(s.plain.map((r) => r.title), ["Folge A", "Folge B"]);
  eq(s.extras.map((x) => x.name), ["Audiodeskription", "Hinter den Kulissen"]);
  eq(s.replaced.map((r) => r.title), ["Alt"]);
  assert.equal(K.episodeCount(members), 4);
});

test("series badge: best member not replaced; all replaced show their own rank and 0 episodes", () => {
  const mixed = [rec({ channelName: "ZDF UHD", replacedBy: "y" }), rec({ channelName: "ZDF FHD" }), rec({ channelName: "ZDF SD" })];
  assert.equal(K.seriesRank(mixed), 3);
  const gone = [rec({ channelName: "RTL SD", replacedBy: "a" }), rec({ channelName: "RTL HD", replacedBy: "b" })];
  assert.equal(K.seriesRank(gone), 2);
  assert.equal(K.episodeCount(gone), 0);
});

test("watch share: done is full, else position over duration capped at 1", () => {
  const cases = [
    [undefined, 0],
    [{ pos: 30, dur: 0 }, 0],
    [{ pos: 30, dur: 120 }, 0.25],
    [{ pos: 500, dur: 120 }, 1],
    [{ pos: 0, dur: 120, done: true }, 1],
  ];
  for (const [p, want] of cases) assert.equal(K.watchShare(p), want, JSON.stringify(p));
});
