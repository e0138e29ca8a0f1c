// The recordings library (#/aufnahmen): filters, search, series tiles, the
// opened series, watch progress and deleting.
(function (K) {
  "use strict";
  const { state, escape } = K;

  // Page state: kind filter, profile filter, search text; the opened series
  // is state.openSeries, which the menu clears.
  Object.assign(state, { recKind: "", recProfile: "", recSearch: "" });

  function poster(r, inner, act, id) {
    const img = r.cover ? `<img src="${escape(r.cover)}" alt="" loading="lazy">` : "";
    const text = r.cover ? "" : `<span class="poster-title">${escape(r.series || r.title || "")}</span>`;
    return `<div class="poster" data-act="${act}" data-id="${escape(id)}">${img}${text}${inner}</div>`;
  }

  function statusTag(r) {
    if (r.replacedBy) return '<span class="stag">ersetzt</span>';
    if (r.status === "recording") return '<span class="stag live">● läuft</span>';
    if (r.status === "partial") return '<span class="stag warn">teilweise</span>';
    if (r.status === "failed") return '<span class="stag bad">fehlgeschlagen</span>';
    return "";
  }

  function progressBits(p) {
    const share = K.watchShare(p);
    if (share <= 0) return "";
    const done = !!(p && p.done);
    return (
      `<div class="watch${done ? " done" : ""}"><i style="width:${(share * 100).toFixed(1)}%"></i></div>` +
      (done ? '<span class="seen">✓ gesehen</span>' : "")
    );
  }

  function recTile(r, progress, inSeries) {
    const name = (inSeries && r.extra) || r.series || r.title || "";
    const meta = `${r.channelName || ""} · ${K.when(r.start)}`;
    const size = K.gb(r.size) + (r.error ? " · " + r.error : "");
    const inner =
      `<div class="tl">${K.profileBadge(r, 26)}</div><div class="tr">${statusTag(r)}</div>` +
      `<div class="br">${K.qualityBadge(K.qualityRank(r.channelName))}</div>` +
      progressBits(progress[r.id]);
    let buttons = "";
    if (r.file) buttons += `<button type="button" class="btn small primary" data-act="play" data-id="${escape(r.id)}">Abspielen</button>`;
    if (state.me.admin && r.status !== "recording") {
      // The icon comes from the stylesheet: one inline drawing per tile would
      // make a large library's markup half again as long.
      buttons += `<button type="button" class="icon-btn del-btn" data-act="delete" data-id="${escape(r.id)}" title="Löschen" aria-label="Löschen"></button>`;
    }
    return (
      '<article class="rtile">' +
      poster(r, inner, "play", r.id) +
      `<div class="rtile-body"><b class="rtitle">${escape(K.episodeTag(r) + name)}</b>` +
      `<span class="dim small">${escape(meta)}</span><span class="dim small">${escape(size)}</span>` +
      (buttons ? `<div class="row">${buttons}</div>` : "") +
      "</div></article>"
    );
  }

  function seriesTile(t) {
    const m = t.members;
    const first = m.find((r) => r.cover) || m[0];
    const profiles = [];
    const seen = new Set();
    for (const r of m) {
      const k = (r.profile || "") + "\n" + (r.profileAvatar || "");
      if ((r.profile || r.profileAvatar) && !seen.has(k)) {
        seen.add(k);
        profiles.push(K.profileBadge(r, 26));
      }
    }
    const running = m.some((r) => r.status === "recording");
    const n = K.episodeCount(m);
    const inner =
      `<div class="tl">${profiles.join("")}</div><div class="tr">${running ? '<span class="stag live">● läuft</span>' : ""}</div>` +
      `<div class="br">${K.qualityBadge(K.seriesRank(m))}</div>`;
    return (
      '<article class="rtile series">' +
      poster({ cover: first.cover, title: t.title }, inner, "open", t.key) +
      `<div class="rtile-body"><b class="rtitle">${escape(t.title)}</b>` +
      `<span class="dim small">${escape(n + (n === 1 ? " Folge" : " Folgen") + " · " + K.gb(K.totalSize(m)))}</span>` +
      `<div class="row"><button type="button" class="btn small" data-act="open" data-id="${escape(t.key)}">Folgen ansehen</button></div>` +
      "</div></article>"
    );
  }

  function chips(lib) {
    let h = '<div class="chips" role="group">';
    for (const [kind, label] of K.KINDS) {
      h += `<button type="button" class="chip${state.recKind === kind ? " on" : ""}" data-act="kind" data-id="${kind}">${escape(label)} <span class="count">${lib.kindCount[kind] || 0}</span></button>`;
    }
    h += "</div>";
    if (lib.profiles.length) {
      h +=
        '<select class="prof-select" aria-label="Profil"><option value="">Alle Profile</option>' +
        lib.profiles.map((p) => `<option value="${escape(p)}"${p === state.recProfile ? " selected" : ""}>${escape(p)}</option>`).join("") +
        "</select>";
    }
    return `<div class="filters">${h}</div>`;
  }

  function listHtml(lib, progress) {
    let h =
      '<div class="page-head"><div><h1>Aufnahmen</h1>' +
      `<p class="dim">${escape(lib.all.length + " Aufnahmen · " + K.gb(lib.total) + " · nach Titel sortiert")}</p></div>` +
      `<input type="search" class="search rec-search" placeholder="Titel oder Sender suchen" value="${escape(state.recSearch)}" aria-label="Titel oder Sender suchen">` +
      "</div>" +
      chips(lib);
    if (!lib.all.length) return { html: h + '<p class="dim empty">Noch keine Aufnahmen. Plane sie in den Kavolin-Apps im Live-TV.</p>', rest: "" };
    const list = K.visible(lib, state.recKind, state.recProfile, state.recSearch);
    const tiles = K.tiles(lib, list);
    const draw = (t) => (t.rec ? recTile(t.rec, progress, false) : seriesTile(t));
    h += `<div class="rgrid">${tiles.slice(0, FIRST_TILES).map(draw).join("")}</div>`;
    return { html: h, rest: tiles.slice(FIRST_TILES).map(draw).join("") };
  }

  function section(title, note, list, progress) {
    if (!list.length) return "";
    return (
      '<section class="rsection">' +
      (title ? `<h2>${escape(title)}</h2>` : "") +
      (note ? `<p class="dim">${escape(note)}</p>` : "") +
      `<div class="rgrid">${list.map((r) => recTile(r, progress, true)).join("")}</div></section>`
    );
  }

  function seriesHtml(lib, members, progress) {
    const n = K.episodeCount(members);
    const s = K.seriesSections(members);
    return (
      '<div class="page-head"><div><button type="button" class="link-btn" data-act="close">← Alle Aufnahmen</button>' +
      `<h1>${escape(K.displayTitle(members[0]))}</h1>` +
      `<p class="dim">${escape(n + (n === 1 ? " Folge" : " Folgen") + " · " + K.gb(K.totalSize(members)))}</p></div></div>` +
      section("", "", s.plain, progress) +
      s.extras.map((x) => section(x.name, "", x.list, progress)).join("") +
      section(
        "Ersetzt durch bessere Qualität",
        "Diese Aufnahmen gibt es in besserer Qualität. Lösche sie, wenn du sie nicht mehr brauchst.",
        s.replaced,
        progress
      )
    );
  }

  // A large library draws its first screen of tiles at once and the rest a
  // frame later, so the page shows before thousands of tiles are parsed.
  const FIRST_TILES = 48;

  let searchTimer = null;
  let current = null; // the recordings last drawn, for the delete question
  let restDrawn = null; // the tiles after the first screen, as last put in

  async function recordingsPage() {
    const [recs, progress] = await Promise.all([
      K.api("GET", "/api/recordings"),
      K.api("GET", "/api/progress").catch(() => ({})),
    ]);
    const lib = K.library(recs);
    const prog = progress && !Array.isArray(progress) ? progress : {};
    let view;
    if (state.openSeries !== null) {
      const members = K.seriesMembers(lib, state.openSeries);
      if (members.length) view = { html: seriesHtml(lib, members, prog), rest: "" };
      else state.openSeries = null;
    }
    if (view === undefined) view = listHtml(lib, prog);
    current = new Map(lib.all.map((r) => [r.id, r]));
    const drew = K.shell("rec", view.html);
    if (drew) {
      bind();
      restDrawn = null;
    }
    if (view.rest !== restDrawn) drawRest(view.rest);
  }

  function drawRest(rest) {
    restDrawn = rest;
    const grid = document.querySelector(".main .rgrid");
    if (!grid) return;
    grid.querySelectorAll(".rest").forEach((el) => el.remove());
    if (!rest) return;
    requestAnimationFrame(() => {
      // A later drawing replaced the grid or its rest meanwhile.
      if (restDrawn !== rest || !grid.isConnected) return;
      const box = document.createElement("div");
      box.className = "rest";
      box.innerHTML = rest;
      grid.appendChild(box);
    });
  }

  function redraw() {
    recordingsPage().catch(K.report);
  }

  function bind() {
    const main = document.querySelector(".main");
    main.addEventListener("click", onClick);
    const search = main.querySelector(".rec-search");
    if (search) {
      search.addEventListener("input", () => {
        clearTimeout(searchTimer);
        searchTimer = setTimeout(async () => {
          state.recSearch = search.value;
          await recordingsPage().catch(K.report);
          // The field is drawn anew: the caret goes back to its end.
          const again = document.querySelector(".rec-search");
          if (again && again !== search) {
            again.focus();
            again.setSelectionRange(again.value.length, again.value.length);
          }
        }, 250);
      });
    }
    const sel = main.querySelector(".prof-select");
    if (sel) {
      sel.addEventListener("change", () => {
        state.recProfile = sel.value;
        redraw();
      });
    }
  }

  async function onClick(ev) {
    const el = ev.target.closest("[data-act]");
    if (!el) return;
    const id = el.dataset.id;
    switch (el.dataset.act) {
      case "kind":
        state.recKind = id;
        redraw();
        break;
      case "play":
        if (current && current.has(id) && current.get(id).file) K.go("#/play/" + encodeURIComponent(id));
        break;
      case "open":
        state.openSeries = id;
        await recordingsPage().catch(K.report);
        window.scrollTo(0, 0);
        break;
      case "close":
        state.openSeries = null;
        redraw();
        break;
      case "delete": {
        const r = current && current.get(id);
        if (r && (await K.confirmDelete(r))) redraw();
        break;
      }
    }
  }

  K.definePage("recordings", recordingsPage, { live: 4000 });
})((window.KVL = window.KVL || {}));
