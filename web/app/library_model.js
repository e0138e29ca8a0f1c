// The rules the recordings pages draw by: quality badge, series grouping,
// sorting and filtering. Pure functions over the server's recording records:
// no state, no DOM (the unit tests load this file alone).
(function (K) {
  "use strict";

  // Quality rank from the channel name, the same words the server ranks by:
  // 4 = 4K, 3 = FHD, 2 = HD, 1 = SD. A marker counts only as a word of its own.
  function qualityRank(channelName) {
    const words = " " + String(channelName || "").toUpperCase().replace(/[^A-Z0-9]+/g, " ") + " ";
    const has = (list) => list.some((w) => words.includes(" " + w + " "));
    if (has(["4K", "UHD", "2160", "2160P"])) return 4;
    if (has(["FHD", "FULLHD", "1080", "1080P"])) return 3;
    if (has(["SD", "576P", "480P"])) return 1;
    return 2;
  }
  const QUALITY_LABEL = { 4: "4K", 3: "FHD", 2: "HD", 1: "SD" };

  const LIBRARY_STATUS = new Set(["done", "partial", "recording", "failed"]);
  const inLibrary = (r) => LIBRARY_STATUS.has(r.status);

  const seriesKey = (r) => String(r.show || r.series || r.title || "").trim().toLowerCase();
  const displayTitle = (r) => r.show || r.series || r.title || "";

  // Titles sort without a leading article, in German order ignoring case and accents.
  const collator = new Intl.Collator("de", { sensitivity: "base" });
  const sortTitle = (t) => String(t || "").replace(/^(der|die|das|the)\s+/i, "");

  const KINDS = [
    ["", "Alle"],
    ["series", "Serien"],
    ["movie", "Filme"],
    ["other", "Sonstiges"],
  ];

  function searchText(r) {
    return (String(r.title || "") + " " + String(r.channelName || "")).toLowerCase();
  }

  // The library with the counts and keys every view needs, worked out once
  // per answer: `all` (library recordings), `keyCount` (recordings per
  // series key), `kindCount`, `profiles` (names in order of first sight),
  // `total` (bytes).
  function library(recordings) {
    const all = (recordings || []).filter(inLibrary);
    const keyCount = new Map();
    const kindCount = { "": all.length, series: 0, movie: 0, other: 0 };
    const profiles = [];
    const seenProfile = new Set();
    let total = 0;
    for (const r of all) {
      const k = seriesKey(r);
      keyCount.set(k, (keyCount.get(k) || 0) + 1);
      if (r.kind in kindCount && r.kind !== "") kindCount[r.kind]++;
      if (r.profile && !seenProfile.has(r.profile)) {
        seenProfile.add(r.profile);
        profiles.push(r.profile);
      }
      total += Number(r.size) || 0;
    }
    return { all, keyCount, kindCount, profiles, total };
  }

  function inSeries(lib, r) {
    return r.kind === "series" || Number(r.episode) > 0 || !!r.series || (lib.keyCount.get(seriesKey(r)) || 0) > 1;
  }

  // The visible recordings for a kind, a profile and a search text.
  function visible(lib, kind, profile, search) {
    const q = String(search || "").trim().toLowerCase();
    return lib.all.filter(
      (r) => (!kind || r.kind === kind) && (!profile || r.profile === profile) && (!q || searchText(r).includes(q))
    );
  }

  // Tiles of the list view: { rec } for a single recording, { key, title,
  // members } for a series, sorted by display title.
  function tiles(lib, list) {
    const out = [];
    const series = new Map();
    for (const r of list) {
      if (!inSeries(lib, r)) {
        out.push({ rec: r, title: r.series || r.title || "" });
        continue;
      }
      const k = seriesKey(r);
      let t = series.get(k);
      if (!t) {
        t = { key: k, title: displayTitle(r), members: [] };
        series.set(k, t);
        out.push(t);
      }
      t.members.push(r);
    }
    const keyed = out.map((t) => [sortTitle(t.rec ? displayTitle(t.rec) : t.title), t]);
    keyed.sort((a, b) => collator.compare(a[0], b[0]));
    return keyed.map((x) => x[1]);
  }

  // The library members of one series, sorted by season, episode and start.
  function seriesMembers(lib, key) {
    const time = (r) => Date.parse(r.start) || 0;
    return lib.all
      .filter((r) => seriesKey(r) === key)
      .sort((a, b) => (Number(a.season) || 0) - (Number(b.season) || 0) || (Number(a.episode) || 0) - (Number(b.episode) || 0) || time(a) - time(b));
  }

  // Sections of an opened series: plain members, one per extra, replaced ones.
  function seriesSections(members) {
    const plain = [];
    const extras = new Map();
    const replaced = [];
    for (const r of members) {
      if (r.replacedBy) replaced.push(r);
      else if (r.extra) {
        if (!extras.has(r.extra)) extras.set(r.extra, []);
        extras.get(r.extra).push(r);
      } else plain.push(r);
    }
    const extraList = [...extras.keys()].sort((a, b) => collator.compare(a, b)).map((name) => ({ name, list: extras.get(name) }));
    return { plain, extras: extraList, replaced };
  }

  // Quality rank of a series: the best member not replaced, or the best of
  // all when every member is replaced.
  function seriesRank(members) {
    const live = members.filter((r) => !r.replacedBy);
    const from = live.length ? live : members;
    return from.reduce((best, r) => Math.max(best, qualityRank(r.channelName)), 0) || 2;
  }

  const episodeCount = (members) => members.filter((r) => !r.replacedBy).length;
  const totalSize = (list) => list.reduce((s, r) => s + (Number(r.size) || 0), 0);

  // Share of the watch-progress bar: 1 when watched, else position/duration.
  function watchShare(p) {
    if (!p) return 0;
    if (p.done) return 1;
    const dur = Number(p.dur) || 0;
    return dur > 0 ? Math.min(1, (Number(p.pos) || 0) / dur) : 0;
  }

  Object.assign(K, {
    qualityRank, QUALITY_LABEL, inLibrary, seriesKey, displayTitle, sortTitle, collator, KINDS,
    library, inSeries, visible, tiles, seriesMembers, seriesSections, seriesRank, episodeCount, totalSize, watchShare,
  });
})((window.KVL = window.KVL || {}));
