// Programme planning (#/programm): a profile's channels and guide from its
// provider, and recordings planned from it without opening a stream.
(function (K) {
  "use strict";
  const { state, escape } = K;

  // Page state: chosen device, channel search, tab (null until first
  // loaded) and channel.
  Object.assign(state, { progDev: "", progSearch: "", progTab: null, progChannel: null });

  const NEAR = 120; // seconds between a plan's start and an entry's that count as the same slot

  let devices = [];
  let channelTimer = null;
  // Each load counts; an answer that is no longer the latest draws nothing.
  let channelLoads = 0;
  let guideLoads = 0;

  const devQuery = () => "dev=" + encodeURIComponent(state.progDev);

  function headHtml() {
    return (
      '<div class="page-head"><div><h1>Programm planen</h1>' +
      '<p class="dim">Sendungen suchen und aufnehmen – ohne Livebild, belegt keine Verbindung beim Anbieter</p></div></div>'
    );
  }

  function pageHtml(tabs) {
    const cats = tabs.categories || [];
    const favs = Number(tabs.favorites) || 0;
    let h = headHtml();
    h += '<div class="prog-for"><span class="label">Aufnehmen für</span><div class="chips">';
    for (const d of devices) {
      h += `<button type="button" class="chip dev-chip${d.ID === state.progDev ? " on" : ""}" data-act="dev" data-id="${escape(d.ID)}">${K.avatar(d.Avatar, 26, !!d.Expired)}<span>${escape(d.Profile || d.Name || "")}</span></button>`;
    }
    h += '</div></div><div class="chips prog-tabs">';
    const tab = (id, label) => `<button type="button" class="chip${state.progTab === id ? " on" : ""}" data-act="tab" data-id="${escape(id)}">${escape(label)}</button>`;
    h += tab("", "Alle");
    if (favs > 0) h += tab("fav", "♥ Favoriten");
    for (const c of cats) h += tab(String(c.id), c.name || "");
    h += "</div>";
    if (!cats.length) h += '<p class="note">Kategorien erscheinen, sobald die App dieses Profils Live-TV einmal geöffnet hat.</p>';
    h +=
      '<div class="prog-cols">' +
      '<section class="card prog-channels">' +
      `<input type="search" class="search ch-search" placeholder="Sender suchen, z. B. Das Erste" value="${escape(state.progSearch)}" aria-label="Sender suchen">` +
      '<ul class="ch-list"><li class="dim">Wird geladen …</li></ul></section>' +
      '<section class="card prog-guide"><p class="dim">Sender links wählen</p></section>' +
      "</div>" +
      '<p class="note prog-foot">Doppelte Aufnahmen, bessere Sender und freie Verbindungen prüft der Server wie bei Aufnahmen aus der App. Die Aufnahme erscheint sofort in den Apps unter „Geplant“.</p>';
    return h;
  }

  // ---- Channels ----

  async function loadChannels() {
    const box = document.querySelector(".ch-list");
    if (!box) return;
    const mine = K.routeSeq();
    const load = ++channelLoads;
    const latest = () => mine === K.routeSeq() && load === channelLoads;
    let list;
    try {
      const q = `/api/program/channels?${devQuery()}&q=${encodeURIComponent(state.progSearch)}&cat=${encodeURIComponent(state.progTab || "")}`;
      list = await K.api("GET", q);
    } catch (e) {
      if (latest()) box.innerHTML = `<li class="error">${escape(e.message)}</li>`;
      return;
    }
    if (!latest()) return;
    if (!list.length) {
      box.innerHTML = '<li class="dim">Kein Sender gefunden</li>';
      return;
    }
    const chosen = state.progChannel && String(state.progChannel.id);
    box.innerHTML = list
      .map((c) => {
        const days = Number(c.archiveDays) || 0;
        return (
          `<li><button type="button" class="ch-row${String(c.id) === chosen ? " on" : ""}" data-act="channel" data-id="${escape(c.id)}" data-name="${escape(c.name || "")}" data-archive="${days}">` +
          (c.icon ? `<img src="${escape(c.icon)}" alt="" width="34" height="34" loading="lazy" data-hide-broken>` : '<span class="ch-noicon"></span>') +
          `<span class="grow">${escape(c.name || "")}` +
          (days > 0 ? `<small class="purple">${escape("↺ Archiv " + days + " Tage")}</small>` : "") +
          "</span></button></li>"
        );
      })
      .join("");
  }

  // ---- Guide ----

  function planned(recs, channelId, start) {
    return recs.some(
      (r) => String(r.channelId) === String(channelId) && r.status !== "failed" && Math.abs((Date.parse(r.start) || 0) / 1000 - start) < NEAR
    );
  }

  const weekday = new Intl.DateTimeFormat("de-DE", { weekday: "short" });
  const dayMonth = new Intl.DateTimeFormat("de-DE", { day: "2-digit", month: "2-digit" });
  const dayFmt = (sec) => {
    const d = new Date(sec * 1000);
    return weekday.format(d) + " " + dayMonth.format(d);
  };

  function entryHtml(e, i, recs, ch, now) {
    const start = Number(e.start) || 0;
    const end = Number(e.end) || 0;
    const running = start <= now && now < end;
    let actions;
    if (planned(recs, ch.id, start)) actions = '<span class="tag done-tag">Schon geplant</span>';
    else if (e.archive) actions = `<button type="button" class="btn small" data-act="plan" data-i="${i}" data-kind="catchup">Nachträglich aufnehmen</button>`;
    else {
      actions =
        `<button type="button" class="btn small primary" data-act="plan" data-i="${i}" data-kind="one">Aufnehmen</button>` +
        `<button type="button" class="btn small" data-act="plan" data-i="${i}" data-kind="series">Alle Folgen</button>`;
    }
    return (
      '<li class="epg-row"><div class="grow">' +
      `<b>${e.archive ? '<span class="purple">↺ </span>' : ""}${escape(e.title || "")}</b>` +
      (running ? ' <span class="tag live-tag">LÄUFT</span>' : "") +
      `<span class="dim small">${escape(`${dayFmt(start)} ${K.hm(start * 1000)}–${K.hm(end * 1000)}` + (e.archive ? " · im Archiv" : ""))}</span>` +
      (e.desc ? `<span class="epg-desc dim small">${escape(e.desc)}</span>` : "") +
      `</div><div class="row">${actions}</div></li>`
    );
  }

  let guide = [];

  async function loadGuide() {
    const box = document.querySelector(".prog-guide");
    const ch = state.progChannel;
    if (!box || !ch) return;
    const mine = K.routeSeq();
    const load = ++guideLoads;
    const latest = () => mine === K.routeSeq() && load === guideLoads && state.progChannel === ch;
    box.innerHTML = `<h2>${escape(ch.name)}</h2><p class="dim">Wird geladen …</p>`;
    let entries;
    let recs;
    try {
      [entries, recs] = await Promise.all([
        K.api("GET", `/api/program/epg?${devQuery()}&ch=${encodeURIComponent(ch.id)}&archive=${ch.archive}`),
        K.api("GET", "/api/recordings"),
      ]);
    } catch (e) {
      if (latest()) box.innerHTML = `<h2>${escape(ch.name)}</h2><p class="error">${escape(e.message)}</p>`;
      return;
    }
    if (!latest()) return;
    guide = entries;
    const now = Date.now() / 1000;
    box.innerHTML =
      `<h2>${escape(ch.name)}</h2>` +
      (entries.length
        ? `<ul class="epg-list">${entries.map((e, i) => entryHtml(e, i, recs, ch, now)).join("")}</ul>`
        : '<p class="dim">Für diesen Sender liefert der Anbieter kein Programm.</p>');
  }

  async function plan(button) {
    const e = guide[Number(button.dataset.i)];
    const ch = state.progChannel;
    if (!e || !ch) return;
    const kind = button.dataset.kind;
    button.disabled = true;
    const body = {
      channelId: String(ch.id),
      channelName: ch.name,
      title: e.title || "",
      description: e.desc || "",
      start: new Date(Number(e.start) * 1000).toISOString(),
      end: new Date(Number(e.end) * 1000).toISOString(),
      seriesRule: kind === "series",
      catchup: kind === "catchup",
      serverStart: e.serverStart || "",
    };
    try {
      await K.api("POST", "/api/recordings?" + devQuery(), body);
    } catch (err) {
      button.disabled = false;
      if (err.message !== "401") alert(err.message);
      return;
    }
    loadGuide();
  }

  // ---- Page ----

  async function programmePage() {
    const all = await K.api("GET", "/api/devices");
    devices = all.filter((d) => d.ID);
    if (!devices.length) {
      K.shell("prog", headHtml() + '<p class="dim empty">Noch kein Profil verbunden. Verbinde zuerst ein Profil in einer Kavolin-App.</p>');
      return;
    }
    if (!devices.some((d) => d.ID === state.progDev)) {
      state.progDev = devices[0].ID;
      state.progTab = null;
      state.progChannel = null;
    }
    let tabs;
    try {
      tabs = await K.api("GET", "/api/program/tabs?" + devQuery());
    } catch (e) {
      if (e.message === "401") throw e;
      tabs = { categories: [], favorites: 0 };
    }
    if (state.progTab === null) state.progTab = Number(tabs.favorites) > 0 ? "fav" : "";
    // The lists below load into the frame; it is always drawn anew.
    state.shellHtml = "";
    K.shell("prog", pageHtml(tabs));
    bind();
    loadChannels();
    if (state.progChannel) loadGuide();
  }

  function bind() {
    const main = document.querySelector(".main");
    main.addEventListener("click", (ev) => {
      const el = ev.target.closest("[data-act]");
      if (!el) return;
      switch (el.dataset.act) {
        case "dev":
          if (el.dataset.id === state.progDev) return;
          state.progDev = el.dataset.id;
          state.progTab = null;
          state.progChannel = null;
          programmePage().catch(K.report);
          break;
        case "tab":
          state.progTab = el.dataset.id;
          main.querySelectorAll(".prog-tabs .chip").forEach((c) => c.classList.toggle("on", c === el));
          loadChannels();
          break;
        case "channel":
          state.progChannel = { id: el.dataset.id, name: el.dataset.name, archive: Number(el.dataset.archive) || 0 };
          loadChannels();
          loadGuide();
          break;
        case "plan":
          plan(el);
          break;
      }
    });
    const search = main.querySelector(".ch-search");
    search.addEventListener("input", () => {
      clearTimeout(channelTimer);
      channelTimer = setTimeout(() => {
        state.progSearch = search.value;
        loadChannels();
      }, 300);
    });
  }

  K.definePage("programme", programmePage);
})((window.KVL = window.KVL || {}));
