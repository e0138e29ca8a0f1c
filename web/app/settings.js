// Settings (#/einstellungen/<tab>, admins): all tabs are drawn at once from one
// settings record and only the chosen one shows. Every change saves itself
// shortly after it is made; there is no save button.
//
// This file holds the page, its shared state, the values, the autosave and
// the general and recording tabs. The other tabs live in settings_remote.js,
// settings_account.js, settings_backup.js and settings_update.js and reach
// what they share through KVL.settings.
(function (K) {
  "use strict";
  const { state, escape } = K;
  const tr = (text) => (typeof window.trUI === "function" ? window.trUI(text) : text);

  const DEFAULT_PORT = 8443;
  const TYPE_DELAY = 700; // ms after the last keystroke before a save

  const page = {
    tab: "allgemein",
    settings: null,
    savedPort: DEFAULT_PORT, // the remote port last saved
    remoteAtLoad: false,
    typeTimer: null,
    saving: Promise.resolve(),
  };

  // What the tab files share; each adds its own parts (markup, binding,
  // loading) for this file to call.
  const S = (K.settings = { page, main, field, apiObject, tr, saveLine });

  // Routes of features that a server may not have yet answer with the web
  // page instead of JSON; a JSON object is the only good answer here.
  async function apiObject(method, path, body) {
    const a = await K.api(method, path, body);
    if (!a || typeof a !== "object" || Array.isArray(a)) throw new Error("Keine gültige Antwort vom Server");
    return a;
  }

  // ---- Values ----

  // Seconds as minutes with a decimal comma, and back.
  function minutesText(seconds) {
    return String((Number(seconds) || 0) / 60).replace(".", ",");
  }
  function secondsOf(text) {
    const t = String(text || "").trim().replace(",", ".");
    const n = t === "" ? 0 : Number(t);
    if (!Number.isFinite(n)) return 0;
    return Math.max(0, Math.round(n * 60));
  }
  function portOf(text) {
    const t = String(text || "").trim();
    const n = /^\d+$/.test(t) ? Number(t) : NaN;
    return Number.isFinite(n) && n > 0 ? n : DEFAULT_PORT;
  }

  // Phones and tablets: the recording folder lies on the server computer.
  function isPhone() {
    const ua = navigator.userAgent || "";
    if (/Mobi|Android|iPhone|iPad/.test(ua)) return true;
    return navigator.maxTouchPoints > 1 && ua.includes("Macintosh");
  }

  // ---- Markup ----

  function saveLine(tab, text = "Änderungen werden automatisch gespeichert.") {
    return `<p class="save-line" data-save="${tab}">${escape(text)}</p>`;
  }

  function tabGeneral(s) {
    return (
      '<section class="card"><h2>Server</h2><div class="form">' +
      `<label class="field"><span>Name des Servers</span><input type="text" name="serverName" maxlength="64" value="${escape(s.serverName)}"></label>` +
      '<label class="field"><span>Sprache</span><select name="language">' +
      `<option value="de"${s.language !== "en" ? " selected" : ""}>Deutsch</option>` +
      `<option value="en"${s.language === "en" ? " selected" : ""}>English</option></select></label>` +
      '<label class="field"><span>Eigener TMDB-Schlüssel (freiwillig)</span>' +
      `<input type="text" name="tmdbKey" maxlength="200" autocomplete="off" spellcheck="false" placeholder="leer = Schlüssel der Kavolin-App" value="${escape(s.tmdbKey)}"></label>` +
      saveLine("allgemein") +
      "</div></section>" +
      '<section class="card"><h2>IPTV-Zugang</h2>' +
      "<p>Den IPTV-Zugang musst du hier nicht eingeben: Jede verbundene Kavolin-App überträgt ihn automatisch, " +
      "sobald sie sich mit dem Media Server verbindet.</p></section>"
    );
  }

  function tabRecordings(s) {
    const folder = isPhone()
      ? ""
      : '<div class="field folder-row"><span>Aufnahme-Ordner</span><div class="row">' +
        `<input type="text" name="recordDir" maxlength="1024" spellcheck="false" value="${escape(s.recordDir)}">` +
        '<button type="button" class="btn" data-act="choose-folder">Ordner wählen …</button></div>' +
        '<p class="hint folder-hint">Öffnet den Finder (Mac) bzw. Explorer (Windows) auf dem Rechner, auf dem der Server läuft.</p></div>';
    return (
      '<section class="card"><h2>Aufnahmen</h2><div class="form">' +
      folder +
      '<div class="grid two">' +
      `<label class="field"><span>Vorlauf (Min)</span><input type="text" name="padBefore" inputmode="decimal" maxlength="10" value="${escape(minutesText(s.padBefore))}"></label>` +
      `<label class="field"><span>Nachlauf (Min)</span><input type="text" name="padAfter" inputmode="decimal" maxlength="10" value="${escape(minutesText(s.padAfter))}"></label>` +
      "</div>" +
      '<p class="hint">Aufnahmen beginnen so viele Minuten früher und enden so viele Minuten später als die Sendung laut Programm – ' +
      "so fehlt nichts, wenn der Sender verschiebt.</p>" +
      saveLine("aufnahmen") +
      "</div></section>"
    );
  }

  function pageHtml(s) {
    const tabs = {
      allgemein: tabGeneral(s),
      aufnahmen: tabRecordings(s),
      fernzugriff: S.remoteTab(s),
      konto: S.accountTab(),
      system: S.systemTab(),
      updates: S.updateTab(),
    };
    const title = (K.SETTINGS_TABS.find(([k]) => k === page.tab) || K.SETTINGS_TABS[0])[1];
    let out =
      `<div class="page-head"><div><h1>${escape(title)}</h1>` +
      '<p class="dim">Einstellungen · gilt nur für diesen Server · Änderungen werden automatisch gespeichert</p></div></div>';
    for (const [key] of K.SETTINGS_TABS) {
      out += `<div class="settings-tab" data-tab="${key}"${key === page.tab ? "" : " hidden"}>${tabs[key]}</div>`;
    }
    return out;
  }

  // ---- Page ----

  async function settingsPage(tab) {
    const mine = K.routeSeq();
    const s = await K.api("GET", "/api/settings");
    if (mine !== K.routeSeq()) return;
    page.tab = tab || "allgemein";
    page.settings = s;
    page.savedPort = Number(s.remotePort) > 0 ? Number(s.remotePort) : DEFAULT_PORT;
    page.remoteAtLoad = Boolean(s.remoteOn);
    clearTimeout(page.typeTimer);
    if (!K.shell("gear", pageHtml(s))) return;
    bind(main());
    if (page.tab === "updates") S.updateCheck();
    S.loadBackups();
    S.loadAccount();
    if (page.tab === "fernzugriff") S.recheck();
  }

  function main() {
    return document.querySelector(".main");
  }

  function bind(root) {
    const typed = ["serverName", "tmdbKey", "recordDir", "padBefore", "padAfter"];
    for (const name of typed) {
      const el = root.querySelector(`[name=${name}]`);
      if (!el) continue;
      el.addEventListener("input", () => {
        clearTimeout(page.typeTimer);
        page.typeTimer = setTimeout(() => save(false), TYPE_DELAY);
      });
      // Leaving a changed field saves at once.
      el.addEventListener("change", () => save(false));
    }
    root.querySelector("[name=language]").addEventListener("change", () => save(false));
    for (const name of ["remoteOn", "remotePort", "remoteUrl"]) {
      root.querySelector(`[name=${name}]`).addEventListener("change", () => save(true));
    }
    root.querySelector("[data-act=choose-folder]")?.addEventListener("click", chooseFolder);
    S.bindRemote(root);
    S.bindSystem(root);
    S.bindUpdate(root);
  }

  // ---- Autosave ----

  function field(name) {
    const el = main() && main().querySelector(`[name=${name}]`);
    return el ? el : null;
  }

  function saveMessage(text, cls) {
    const el = main() && main().querySelector(`.save-line[data-save="${page.tab}"]`);
    if (!el) return;
    el.textContent = text;
    el.className = "save-line" + (cls ? " " + cls : "");
  }

  // Saves run one after the other, each with the values on screen then.
  function save(remote) {
    clearTimeout(page.typeTimer);
    const run = page.saving.then(() => saveNow(remote));
    page.saving = run.catch(() => {});
    return run;
  }

  async function saveNow(remote) {
    if (!field("serverName")) return; // the page was left
    const portField = field("remotePort");
    const port = portOf(portField.value);
    const portChanged = port !== page.savedPort;
    if (portChanged && !confirm(`Port für unterwegs auf ${port} ändern? Der Server startet dafür kurz neu.`)) {
      portField.value = String(page.savedPort);
      return;
    }
    const s = page.settings;
    const recordDir = field("recordDir");
    const body = {
      serverName: field("serverName").value,
      language: field("language").value,
      recordDir: recordDir ? recordDir.value.trim() : s.recordDir,
      padBefore: secondsOf(field("padBefore").value),
      padAfter: secondsOf(field("padAfter").value),
      tmdbKey: field("tmdbKey").value,
      remoteUrl: field("remoteUrl").value,
      remoteOn: field("remoteOn").checked,
      remotePort: port,
    };
    try {
      await K.api("PUT", "/api/settings", body);
    } catch (e) {
      if (e.message !== "401") saveMessage("Nicht gespeichert: " + e.message, "error");
      return;
    }
    Object.assign(s, body);
    if (portChanged) {
      page.savedPort = port;
      K.waitForRestart();
      return;
    }
    const oldLanguage = state.info && state.info.language;
    try {
      const res = await fetch("/api/info", { credentials: "same-origin", cache: "no-store" });
      if (res.ok) state.info = await res.json();
    } catch {
      // the saved values stand; the frame keeps the old name until the next load
    }
    if (state.info && (state.info.language || "de") !== (oldLanguage || "de")) {
      location.reload();
      return;
    }
    const brandName = state.info && state.info.name;
    document.querySelectorAll(".brand-text small").forEach((el) => (el.textContent = brandName || "Media Server"));
    saveMessage("✓ Gespeichert", "ok");
    if (remote) {
      setTimeout(async () => {
        await S.recheck();
        K.checkReach();
      }, 300);
    }
  }

  async function chooseFolder(ev) {
    const button = ev.currentTarget;
    const hint = main().querySelector(".folder-hint");
    button.disabled = true;
    hint.textContent = "Ordner-Fenster ist auf dem Server-Rechner geöffnet …";
    try {
      const a = await apiObject("POST", "/api/choose-folder");
      hint.textContent = "Gewählt: " + a.path;
      const input = field("recordDir");
      if (input) input.value = a.path;
      await save(false);
    } catch (e) {
      if (e.message !== "401") hint.textContent = e.message;
    } finally {
      button.disabled = false;
    }
  }

  K.definePage("settings", settingsPage);
})((window.KVL = window.KVL || {}));
