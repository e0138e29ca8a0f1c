// The application frame: state, the request wrapper, hash routing, the menu
// frame and the timers that belong to it. Screens live in the other files and
// reach the frame through window.KVL:
//   state, api, upload, go, route, boot, definePage, shell, pageFrame, live,
//   modal, modalOpen, icon, userPic, loginPic, reachPill, checkReach, logout,
//   routeSeq, sleep, report.
(function (K) {
  "use strict";
  const { escape } = K;

  const state = {
    info: null,        // last GET /api/info
    me: null,          // last GET /api/me, null when nobody is logged in
    timer: null,       // periodic refresh of the current page
    setupTimer: null,  // poll of the wizard's pairing step
    shellHtml: "",     // last frame markup drawn
    loginUsers: null,  // user list last fetched for the login screen
    reach: null,       // last GET /api/reach
    leavePlayer: null, // saves the watch position when the player page is left
    player: null,      // video player object (hls.js or mpegts.js) of the player page
    pairCount: 0,      // open pairing requests, shown on the menu
    openSeries: null,  // series opened on the recordings page
  };

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Late answers and logouts end a drawing quietly; anything else is a fault
  // worth a line in the console, never a message in the page.
  function report(e) {
    if (e && (e.message === "401" || e.message === "stale")) return;
    console.error(e);
  }

  // ---- Requests ----

  async function request(method, path, body, type) {
    let res;
    try {
      res = await fetch(path, {
        method,
        credentials: "same-origin",
        cache: "no-store",
        headers: { "Content-Type": type },
        body,
      });
    } catch {
      throw new Error("Keine Verbindung zum Server");
    }
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    if (res.status === 401 && !path.startsWith("/api/login")) {
      state.me = null;
      go("#/login");
      throw new Error("401");
    }
    if (!res.ok) throw new Error((data && typeof data.error === "string" && data.error) || "Fehler " + res.status);
    // The server sends lists that were never filled as null.
    return data === null ? [] : data;
  }

  // The one way pages talk to the server: JSON in, JSON out.
  function api(method, path, body) {
    return request(method, path, body === undefined ? undefined : JSON.stringify(body), "application/json");
  }

  // A file or picture as the raw body, answered like api().
  function upload(path, blob, type) {
    return request("POST", path, blob, type || blob.type || "application/octet-stream");
  }

  async function plainJSON(path) {
    const res = await fetch(path, { credentials: "same-origin", cache: "no-store" });
    if (!res.ok) throw new Error("Fehler " + res.status);
    return res.json();
  }

  // ---- Start ----

  function setLanguage(lang) {
    document.documentElement.lang = lang === "en" ? "en" : "de";
  }

  // Runs at page load and again after login, setup, consent and language changes.
  async function boot() {
    const info = await plainJSON("/api/info");
    state.info = info;
    setLanguage(info.language);
    try {
      const res = await fetch("/api/me", { credentials: "same-origin", cache: "no-store" });
      state.me = res.ok ? await res.json() : null;
    } catch {
      state.me = null;
    }
    if (state.me) checkReach();
  }

  // ---- Routing ----

  // Pages drawn by the screens, by name; a page is { draw(arg), refresh }.
  const pages = {};
  function definePage(name, draw, refresh) {
    pages[name] = { draw, refresh };
  }

  // Hash → page. `key` is the menu entry the page belongs to; `open` pages
  // show without login, `admin` pages only to administrators.
  const ROUTES = [
    { name: "overview", key: "home", match: (h) => h === "#/" },
    { name: "recordings", key: "rec", match: (h) => h === "#/aufnahmen" },
    { name: "player", key: "rec", match: (h) => h.startsWith("#/play/") && h.length > 7, arg: (h) => decodeURIComponent(h.slice(7)) },
    { name: "scheduled", key: "cal", match: (h) => h === "#/geplant" },
    { name: "programme", key: "prog", match: (h) => h === "#/programm" },
    { name: "devices", key: "dev", match: (h) => h === "#/geraete" },
    { name: "users", key: "users", admin: true, match: (h) => h === "#/benutzer" },
    { name: "settings", key: "gear", admin: true, match: (h) => h === "#/einstellungen" || h.startsWith("#/einstellungen/"), arg: (h) => settingsTab(h) },
    { name: "log", key: "log", match: (h) => h === "#/protokoll" },
    { name: "help", key: "help", open: true, match: (h) => h === "#/hilfe" },
    { name: "legal", key: "help", open: true, match: (h) => h === "#/rechtliches" },
    { name: "account", key: "me", match: (h) => h === "#/konto" || h === "#/passwort" },
  ];

  // The menu entry of a hash, for highlighting and for the stale check.
  function hashKey(h) {
    if (h === "#/konto" || h === "#/passwort") return "me";
    if (h === "#/" || h === "" || h === "#") return "home";
    if (h.startsWith("#/aufnahmen") || h.startsWith("#/play/")) return "rec";
    if (h === "#/geplant") return "cal";
    if (h === "#/programm") return "prog";
    if (h === "#/geraete") return "dev";
    if (h === "#/benutzer") return "users";
    if (h.startsWith("#/einstellungen")) return "gear";
    if (h === "#/protokoll") return "log";
    if (h === "#/hilfe" || h === "#/rechtliches") return "help";
    return "";
  }

  const SETTINGS_TABS = [
    ["allgemein", "Allgemein"],
    ["aufnahmen", "Aufnahmen"],
    ["fernzugriff", "Fernzugriff"],
    ["konto", "Konto"],
    ["system", "System & Sicherung"],
    ["updates", "Updates"],
  ];
  function settingsTab(h) {
    const key = h.slice("#/einstellungen/".length);
    return SETTINGS_TABS.some(([k]) => k === key) ? key : "allgemein";
  }

  function currentHash() {
    const h = location.hash;
    return h === "" || h === "#" ? "#/" : h;
  }

  function go(hash) {
    if (location.hash === hash) route();
    else location.hash = hash;
  }

  let seq = 0;
  const routeSeq = () => seq;

  function stopPageTimers() {
    clearInterval(state.timer);
    state.timer = null;
    clearInterval(state.setupTimer);
    state.setupTimer = null;
  }

  function leavePage() {
    stopPageTimers();
    if (state.leavePlayer) {
      const save = state.leavePlayer;
      state.leavePlayer = null;
      try {
        save();
      } catch (e) {
        report(e);
      }
    }
    if (state.player) {
      try {
        state.player.destroy();
      } catch (e) {
        report(e);
      }
      state.player = null;
    }
  }

  function legalVersion() {
    return typeof window.LEGAL_VERSION === "string" ? window.LEGAL_VERSION : "";
  }

  async function route() {
    const mine = ++seq;
    leavePage();
    const h = currentHash();
    try {
      if (!state.info) return;
      if (!state.info.setupDone) {
        await K.setupPage();
        return;
      }
      const me = state.me;
      if (!me || me.type !== "user") {
        const open = ROUTES.find((r) => r.open && r.match(h));
        if (open) await drawPage(open, h);
        else await K.loginPage();
        return;
      }
      if (me.mustChange && h !== "#/passwort") {
        go("#/passwort");
        return;
      }
      const r = ROUTES.find((x) => x.match(h));
      if (!r || (r.admin && !me.admin)) {
        go("#/");
        return;
      }
      try {
        await drawPage(r, h);
      } catch (e) {
        report(e);
      }
      // A first drawing that failed is retried by the page's refresh.
      if (mine !== seq) return;
      startRefresh(r, h);
      if (state.me && state.me.legal !== legalVersion()) K.legalGate();
    } catch (e) {
      report(e);
    }
  }

  function drawPage(r, h) {
    const page = pages[r.name];
    const arg = r.arg ? r.arg(h) : undefined;
    if (page) return page.draw(arg);
    // The page's own screen comes with its file; until then the frame with
    // the page's title.
    const title = r.name === "legal" ? "Rechtliches" : menuLabel(r.key);
    return pageFrame(r.key, `<div class="page-head"><h1>${escape(title)}</h1></div>`);
  }

  function startRefresh(r, h) {
    const page = pages[r.name];
    if (!page || !page.refresh) return;
    const arg = r.arg ? r.arg(h) : undefined;
    if (page.refresh.live) {
      live(() => page.draw(arg), page.refresh.live);
      return;
    }
    state.timer = setInterval(() => {
      if (modalOpen()) return;
      Promise.resolve(page.draw(arg)).catch(() => {});
    }, page.refresh.every);
  }

  // Quiet refresh: redraws the page while nobody is busy with it.
  function live(draw, period = 4000) {
    clearInterval(state.timer);
    state.timer = setInterval(async () => {
      if (document.hidden || modalOpen() || document.querySelector("video")) return;
      const a = document.activeElement;
      if (a && /^(INPUT|SELECT|TEXTAREA)$/.test(a.tagName)) return;
      const y = window.scrollY;
      try {
        await draw();
        window.scrollTo(0, y);
      } catch {
        // a refresh that fails keeps what is drawn
      }
    }, period);
  }

  // ---- Dialogs ----

  // One full-window overlay; while any exists, automatic refreshes pause.
  function modal(inner, cls) {
    const el = document.createElement("div");
    el.className = "modal" + (cls ? " " + cls : "");
    el.setAttribute("role", "dialog");
    el.setAttribute("aria-modal", "true");
    el.innerHTML = `<div class="modal-box">${inner}</div>`;
    document.body.appendChild(el);
    el.close = () => el.remove();
    return el;
  }
  const modalOpen = () => document.querySelector(".modal") !== null;

  // ---- Pictures ----

  const ICONS = {
    help: '<circle cx="12" cy="12" r="9"/><path d="M9.6 9.4a2.5 2.5 0 1 1 3.4 2.4c-.6.3-1 .8-1 1.5v.7"/><path d="M12 17.2v.1"/>',
    home: '<path d="M3.5 11 12 4l8.5 7"/><path d="M6 9.5V20h12V9.5"/><path d="M10 20v-5.5h4V20"/>',
    rec: '<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="3.5"/>',
    cal: '<rect x="4" y="5.5" width="16" height="14.5" rx="2"/><path d="M4 10h16M8.5 3.5v4M15.5 3.5v4"/>',
    dev: '<rect x="6.5" y="3" width="11" height="18" rx="2.5"/><path d="M11 17.5h2"/>',
    users: '<circle cx="9" cy="8.5" r="3.5"/><path d="M2.5 20c.4-3.4 3.1-5.5 6.5-5.5s6.1 2.1 6.5 5.5"/><path d="M15.5 5.2a3.5 3.5 0 0 1 0 6.6"/><path d="M18 14.8c2 .8 3.2 2.6 3.5 5.2"/>',
    gear: '<path d="M19 10.3L21.5 10.6L21.5 13.4L19 13.7L18.2 15.7L19.7 17.8L17.8 19.7L15.7 18.2L13.7 19L13.4 21.5L10.6 21.5L10.3 19L8.3 18.2L6.2 19.7L4.3 17.8L5.8 15.7L5 13.7L2.5 13.4L2.5 10.6L5 10.3L5.8 8.3L4.3 6.2L6.2 4.3L8.3 5.8L10.3 5L10.6 2.5L13.4 2.5L13.7 5L15.7 5.8L17.8 4.3L19.7 6.2L18.2 8.3Z"/><circle cx="12" cy="12" r="3.2"/>',
    log: '<path d="M9 6.5h11M9 12h11M9 17.5h11"/><path d="M4.5 6.5h.1M4.5 12h.1M4.5 17.5h.1"/>',
    out: '<path d="M14.5 4H18a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3.5"/><path d="M9.5 8 5.5 12l4 4"/><path d="M5.5 12H15"/>',
    trash: '<path d="M4 7h16"/><path d="M9.5 7V4.5h5V7"/><path d="M6.5 7l1 13h9l1-13"/><path d="M10.5 11v5.5M13.5 11v5.5"/>',
    dl: '<path d="M12 4v11"/><path d="M7.5 10.5 12 15l4.5-4.5"/><path d="M5 20h14"/>',
  };

  function icon(name, size = 20) {
    return `<svg class="ico" viewBox="0 0 24 24" width="${size}" height="${size}" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICONS[name] || ""}</svg>`;
  }

  // A round picture, or the first letter of the name when there is none.
  function picture(src, name, size) {
    const px = Number(size) || 38;
    if (src) {
      return `<img class="pic" src="${escape(src)}" width="${px}" height="${px}" alt="" style="width:${px}px;height:${px}px">`;
    }
    const initial = (String(name || "").trim()[0] || "?").toUpperCase();
    return `<span class="pic pic-initial" style="width:${px}px;height:${px}px;font-size:${Math.round(px * 0.4)}px" aria-hidden="true">${escape(initial)}</span>`;
  }

  // A web user's picture; the change counter in the address lets browsers
  // cache it until it changes.
  function userPic(id, name, photo, size = 38) {
    const n = Number(photo) || 0;
    const src = n !== 0 ? `/api/users/${encodeURIComponent(id)}/photo?v=${n}` : "";
    return picture(src, name, size);
  }

  // The same for the login tiles, which are shown before anybody is signed in.
  function loginPic(id, name, photo, size) {
    const n = Number(photo) || 0;
    const src = n !== 0 ? `/api/login-users/${encodeURIComponent(id)}/photo?v=${n}` : "";
    return picture(src, name, size);
  }

  // ---- Reachability pill ----

  function reachPill() {
    const r = state.reach;
    if (!r) return '<span class="pill reach-pill" hidden></span>';
    let cls = "green";
    let text = "Online · nur im Heimnetz";
    let title = "Fernzugriff ist aus – der Media Server ist nur im Heimnetz erreichbar";
    if (r.remoteOn && r.reachable) {
      text = "Online · im Heimnetz und unterwegs";
      title = "Der Media Server ist im Heimnetz und von unterwegs erreichbar";
    } else if (r.remoteOn) {
      cls = "orange";
      text = "Online · nur im Heimnetz ⚠";
      title = "Media Server ist von außen nicht erreichbar";
    }
    return `<span class="pill reach-pill ${cls}" title="${escape(title)}"><i></i>${escape(text)}</span>`;
  }

  async function checkReach() {
    if (!state.me || state.me.type !== "user") return;
    try {
      state.reach = await api("GET", "/api/reach");
    } catch {
      return;
    }
    const html = reachPill();
    document.querySelectorAll(".reach-pill").forEach((el) => {
      el.outerHTML = html;
    });
  }

  // ---- Menu frame ----

  const MENU = [
    ["#/", "home", "home", "Übersicht"],
    ["#/aufnahmen", "rec", "rec", "Aufnahmen"],
    ["#/programm", "prog", "cal", "Programm planen"],
    ["#/geplant", "cal", "cal", "Geplant"],
    ["#/geraete", "dev", "dev", "Verbundene Profile"],
    ["#/benutzer", "users", "users", "Benutzer", true],
    ["#/einstellungen", "gear", "gear", "Einstellungen", true],
    ["#/protokoll", "log", "log", "Protokoll"],
    ["#/hilfe", "help", "help", "Hilfe"],
  ];

  function menuLabel(key) {
    if (key === "me") return "Mein Konto";
    const m = MENU.find((x) => x[1] === key);
    return m ? m[3] : "";
  }

  // A page drawn from a late answer belongs to a page the user has left.
  function checkStale(active) {
    if (hashKey(currentHash()) !== active) throw new Error("stale");
  }

  function brand(small) {
    const name = (state.info && state.info.name) || "Media Server";
    return `<img class="logo" src="logo.svg" alt="" width="${small ? 30 : 36}" height="${small ? 30 : 36}"><span class="brand-text"><b>Kavolin</b><small>${escape(name)}</small></span>`;
  }

  function menuHtml(active, me) {
    const h = currentHash();
    let out = "";
    for (const [hash, key, ic, label, adminOnly] of MENU) {
      if (adminOnly && !me.admin) continue;
      const badge = key === "dev" && state.pairCount > 0 ? `<span class="badge">${escape(state.pairCount)}</span>` : "";
      out += `<a href="${hash}" class="menu-item${key === active ? " on" : ""}">${icon(ic)}<span>${escape(label)}</span>${badge}</a>`;
      if (key === "gear" && active === "gear") {
        const tab = settingsTab(h);
        out += '<div class="submenu">';
        for (const [k, title] of SETTINGS_TABS) {
          out += `<a href="#/einstellungen/${k}" class="menu-item sub${k === tab ? " on" : ""}">${escape(title)}</a>`;
        }
        out += "</div>";
      }
    }
    return out;
  }

  // Draws the frame around a page's markup. Returns true when it drew, false
  // when the same markup is already on screen (nothing flickers, scroll
  // position and loaded pictures stay), and throws "stale" for late answers.
  function shell(active, inner) {
    checkStale(active);
    const me = state.me;
    if (!me || me.type !== "user") return pageFrame(active, inner);
    const html =
      '<div class="shell">' +
      `<aside class="side" aria-label="Menü">` +
      `<a class="brand" href="#/">${brand(false)}</a>` +
      `<nav class="menu">${menuHtml(active, me)}</nav>` +
      '<div class="who">' +
      `<a href="#/konto" class="who-pic">${userPic(me.id, me.name, me.photo, 38)}</a>` +
      `<div class="who-text"><a href="#/konto" class="who-name">${escape(me.name)}</a>` +
      `<span class="role">${me.admin ? "ADMIN" : "BENUTZER"}</span></div>` +
      `<button type="button" class="icon-btn" data-act="logout" title="Abmelden" aria-label="Abmelden">${icon("out")}</button>` +
      "</div></aside>" +
      '<div class="backdrop" data-act="menu-close"></div>' +
      '<header class="topbar">' +
      '<button type="button" class="menu-btn" data-act="menu-open" aria-label="Menü öffnen"><span></span><span></span><span></span></button>' +
      `<a class="brand" href="#/">${brand(true)}</a>` +
      `<a href="#/konto" class="top-pic">${userPic(me.id, me.name, me.photo, 34)}</a>` +
      "</header>" +
      `<main class="main">${inner}</main>` +
      "</div>";
    return draw(html);
  }

  // The frame for pages that also open without login (help, legal texts).
  function pageFrame(active, inner) {
    checkStale(active);
    if (state.me && state.me.type === "user") return shell(active, inner);
    const html =
      '<div class="shell bare">' +
      `<header class="bare-head"><a class="brand" href="#/login">${brand(false)}</a>` +
      '<a class="btn" href="#/login">Zur Anmeldung</a></header>' +
      `<main class="main">${inner}</main>` +
      "</div>";
    return draw(html);
  }

  function draw(html) {
    const app = document.getElementById("app");
    if (html === state.shellHtml && app.querySelector(":scope > .shell")) return false;
    state.shellHtml = html;
    app.innerHTML = html;
    return true;
  }

  // Screens without the frame (wizard, login) replace it entirely.
  function drawBare(html) {
    state.shellHtml = "";
    document.getElementById("app").innerHTML = html;
  }

  async function logout() {
    try {
      await api("POST", "/api/logout");
    } catch {
      // the cookie is dropped by the server; nothing to do when it is gone
    }
    state.me = null;
    state.reach = null;
    go("#/login");
  }

  function onAppClick(ev) {
    const act = ev.target.closest("[data-act]");
    if (act && act.dataset.act === "logout") {
      ev.preventDefault();
      logout();
      return;
    }
    if (act && act.dataset.act === "menu-open") {
      document.body.classList.add("menu-open");
      return;
    }
    if (act && act.dataset.act === "menu-close") {
      document.body.classList.remove("menu-open");
      return;
    }
    if (ev.target.closest(".menu a")) {
      document.body.classList.remove("menu-open");
      state.openSeries = null;
    }
  }

  // ---- Page life ----

  function startWatches() {
    setInterval(() => {
      if (!document.hidden && state.me) checkReach();
    }, 20000);
    // A new server version reloads the page, unless someone is watching.
    setInterval(async () => {
      try {
        const info = await plainJSON("/api/info");
        const known = state.info && state.info.version;
        if (known && info.version && known !== info.version && !document.querySelector("video")) location.reload();
      } catch {
        // the server may be restarting; the next round looks again
      }
    }, 15000);
  }

  function drawOffline() {
    drawBare(
      '<div class="center-wrap"><div class="card narrow">' +
        '<img src="logo.svg" alt="" width="56" height="56">' +
        "<h1>Kavolin Media Server</h1>" +
        '<p class="error">Der Media Server antwortet gerade nicht.</p>' +
        '<button type="button" class="btn primary" id="reload">Neu laden</button>' +
        "</div></div>"
    );
    document.getElementById("reload").addEventListener("click", () => location.reload());
  }

  async function start() {
    document.getElementById("app").addEventListener("click", onAppClick);
    window.addEventListener("hashchange", route);
    startWatches();
    try {
      await boot();
    } catch {
      drawOffline();
      return;
    }
    route();
  }

  Object.assign(K, {
    state, sleep, report, api, upload, boot, go, route, routeSeq, definePage, live,
    modal, modalOpen, icon, userPic, loginPic, reachPill, checkReach, shell, pageFrame,
    drawBare, logout, setLanguage, start, hashKey, currentHash, SETTINGS_TABS,
  });
})((window.KVL = window.KVL || {}));
