// The setup wizard of a fresh server. Its state lives on the server, so a
// reload continues where it was.
(function (K) {
  "use strict";
  const { state, escape } = K;

  const NEW_STEPS = ["Sprache", "Rechtliches", "Start", "Admin", "Speicherort", "App verbinden"];
  const RESTORE_STEPS = ["Sprache", "Rechtliches", "Start", "Sicherung"];

  let setup = null; // last GET /api/setup/state
  let drawnPairs = ""; // the pairing lists as last drawn

  const tr = (text) => (typeof window.trUI === "function" ? window.trUI(text) : text);
  const legalVersion = () => (typeof window.LEGAL_VERSION === "string" ? window.LEGAL_VERSION : "");
  const isRestore = () => setup.mode === "restore";

  function stopPoll() {
    clearInterval(state.setupTimer);
    state.setupTimer = null;
  }

  async function setupPage() {
    stopPoll();
    const mine = K.routeSeq();
    let st;
    try {
      st = await K.api("GET", "/api/setup/state");
    } catch (e) {
      if (mine === K.routeSeq()) {
        K.drawBare(`<div class="center-wrap"><div class="card narrow"><p class="error">${escape(e.message)}</p></div></div>`);
      }
      return;
    }
    if (mine !== K.routeSeq()) return;
    if (st.done) {
      await K.boot();
      K.go("#/login");
      return;
    }
    setup = st;
    state.info.language = st.language || "de";
    K.setLanguage(state.info.language);
    drawWizard();
    if (st.step === 6 && !isRestore()) startPoll();
  }

  // ---- Drawing ----

  function stepNames() {
    return isRestore() ? RESTORE_STEPS : NEW_STEPS;
  }

  function totalSteps() {
    return setup.step <= 3 && !setup.mode ? 6 : stepNames().length;
  }

  function barsHtml() {
    const names = stepNames();
    let out = '<ol class="steps">';
    for (let i = 1; i <= totalSteps(); i++) {
      const cls = i < setup.step ? "done" : i === setup.step ? "now" : "";
      out += `<li class="${cls}"><i></i><span>${escape(names[i - 1] || "")}</span></li>`;
    }
    return out + "</ol>";
  }

  function pairSignature(st) {
    return JSON.stringify([st.pairRequests || [], st.paired || []]);
  }

  function stepHtml() {
    const s = setup;
    switch (s.step) {
      case 1:
        return (
          "<h2>Willkommen</h2>" +
          "<p>Der Kavolin Media Server nimmt in deinem Heimnetz auf – alles bleibt auf diesem Gerät.</p>" +
          '<label class="field"><span>Sprache</span><select name="language">' +
          `<option value="de"${s.language === "en" ? "" : " selected"}>Deutsch</option>` +
          `<option value="en"${s.language === "en" ? " selected" : ""}>English</option></select></label>` +
          '<label class="field"><span>Name des Servers</span>' +
          `<input type="text" name="serverName" maxlength="100" value="${escape(s.serverName || "")}" placeholder="z. B. Wohnzimmer-Mac"></label>`
        );
      case 2:
        return (
          "<h2>Rechtliches</h2>" +
          "<p>Bitte lies den Haftungshinweis, die Nutzungsbedingungen und den Datenschutzhinweis.</p>" +
          `<div class="legal-box" tabindex="0">${K.legalHtml()}</div>` +
          `<label class="check"><input type="checkbox" name="legal"${s.legal && s.legal === legalVersion() ? " checked" : ""}>` +
          "<span>Ich stimme den Nutzungsbedingungen zu und habe den Haftungshinweis und den Datenschutz gelesen.</span></label>"
        );
      case 3:
        return (
          "<h2>Wie möchtest du starten?</h2>" +
          '<div class="choices">' +
          `<button type="button" class="choice${s.mode === "new" ? " on" : ""}" data-mode="new">` +
          "<b>Neuen Media Server erstellen</b><span>Du legst ein Admin-Konto an und wählst den Ordner für Aufnahmen.</span></button>" +
          `<button type="button" class="choice${s.mode === "restore" ? " on" : ""}" data-mode="restore">` +
          "<b>Aus Backup wiederherstellen</b><span>Import einer .kvlbackup-Datei, mit Benutzern, Profilen und Einstellungen.</span></button>" +
          "</div>"
        );
      case 4:
        return isRestore() ? restoreHtml() : adminHtml();
      case 5:
        return (
          "<h2>Speicherort & Fernzugriff</h2>" +
          '<label class="field"><span>Ordner für Aufnahmen</span>' +
          `<input type="text" name="recordDir" maxlength="1024" spellcheck="false" value="${escape(s.recordDir || "")}"></label>` +
          '<p class="hint">Der Ordner wird angelegt, falls es ihn noch nicht gibt.</p>' +
          `<label class="check"><input type="checkbox" name="remoteOn"${s.remoteOn ? " checked" : ""}><span>Fernzugriff aktivieren</span></label>` +
          '<p class="hint">Damit erreichen deine Kavolin-Apps den Server auch von unterwegs. Die Weboberfläche bleibt im Heimnetz.</p>'
        );
      default:
        return pairingHtml();
    }
  }

  function adminHtml() {
    const s = setup;
    const ph = s.adminSet ? ' placeholder="unverändert"' : "";
    return (
      "<h2>Admin-Konto anlegen</h2>" +
      '<label class="field"><span>Benutzername</span>' +
      `<input type="text" name="username" maxlength="100" autocomplete="username" autocapitalize="none" spellcheck="false" value="${escape(s.adminName || "")}"></label>` +
      `<label class="field"><span>Passwort</span><input type="password" name="password" maxlength="20" autocomplete="new-password"${ph}></label>` +
      `<label class="field"><span>Passwort wiederholen</span><input type="password" name="password2" maxlength="20" autocomplete="new-password"${ph}></label>` +
      '<p class="hint">8 bis 20 Zeichen.</p>'
    );
  }

  function pairingHtml() {
    const s = setup;
    const requests = s.pairRequests || [];
    const paired = s.paired || [];
    const sub = (p) => escape([p.Name, p.Platform].filter(Boolean).join(" · "));
    let rows = "";
    for (const p of requests) {
      rows +=
        `<div class="pair-row"><div class="pair-who"><b>${escape(p.Profile || p.Name)}</b><small>${sub(p)}</small></div>` +
        '<div class="row">' +
        `<button type="button" class="btn ghost" data-pair="${escape(p.ID)}" data-action="deny">Ablehnen</button>` +
        `<button type="button" class="btn primary" data-pair="${escape(p.ID)}" data-action="approve">Verbinden</button>` +
        "</div></div>";
    }
    for (const p of paired) {
      rows +=
        `<div class="pair-row paired"><div class="pair-who"><b>${escape(p.Profile || p.Name)}</b><small>${sub(p)}</small></div>` +
        "<span class=\"ok\">vorläufig verbunden – endgültig mit „Einrichtung abschließen“</span></div>";
    }
    if (!rows) rows = '<p class="dim waiting"><span class="dot-pulse"></span>Noch keine Anfrage – warte auf die App …</p>';
    return (
      "<h2>Mit der Kavolin-App verbinden</h2>" +
      '<ol class="howto">' +
      "<li>Öffne die Kavolin-App auf einem Gerät im selben WLAN.</li>" +
      "<li>Öffne dort in den Einstellungen den Punkt „Media Server“ und tippe auf „Einrichten“.</li>" +
      "<li>Die Anfrage erscheint hier – bestätige sie mit „Verbinden“.</li></ol>" +
      `<div class="pair-list">${rows}</div>`
    );
  }

  function restoreHtml() {
    return (
      "<h2>Aus Backup wiederherstellen</h2>" +
      '<div class="drop" role="button" tabindex="0">' +
      '<input type="file" accept=".kvlbackup,.zip,application/zip" hidden>' +
      "<b class=\"drop-title\">.kvlbackup-Datei hierher ziehen</b><span class=\"drop-sub\">oder tippen, um eine Datei zu wählen</span></div>" +
      '<div class="restore-login" hidden>' +
      '<p class="ok">Die Sicherung ist geprüft. Melde dich jetzt mit einem Administrator dieser Sicherung an.</p>' +
      '<label class="field"><span>Administrator-Benutzername</span><input type="text" name="rusername" autocomplete="off" autocapitalize="none" spellcheck="false"></label>' +
      '<label class="field"><span>Passwort</span><input type="password" name="rpassword" autocomplete="new-password"></label>' +
      '<button type="button" class="btn primary" data-act="apply">Wiederherstellen</button></div>' +
      '<p class="note warn">Videodateien sind nicht in der Sicherung. Aufnahmen, die schon im Aufnahme-Ordner liegen, werden wieder zugeordnet.</p>'
    );
  }

  function buttonsHtml() {
    const step = setup.step;
    let out = "";
    if (step >= 2) out += '<button type="button" class="btn ghost" data-act="back">Zurück</button>';
    out += '<span class="grow"></span>';
    if (step === 6 && !isRestore()) {
      out += '<button type="button" class="btn ghost" data-act="finish">Überspringen</button>';
      out += '<button type="submit" class="btn primary">Einrichtung abschließen</button>';
    } else if (step !== 3 && !(step === 4 && isRestore())) {
      out += '<button type="submit" class="btn primary">Weiter</button>';
    }
    return out;
  }

  function drawWizard() {
    drawnPairs = pairSignature(setup);
    K.drawBare(
      '<div class="wizard">' +
        '<div class="wizard-head"><img src="logo.svg" alt="" width="48" height="48"><div>' +
        "<h1>Kavolin Media Server</h1>" +
        `<p class="dim">Ersteinrichtung · Schritt ${escape(setup.step)} von ${totalSteps()}</p></div></div>` +
        barsHtml() +
        '<form class="card wizard-card" novalidate>' +
        stepHtml() +
        '<p class="form-msg error" role="alert"></p>' +
        `<div class="row wizard-buttons">${buttonsHtml()}</div></form>` +
        '<div class="wizard-foot"><button type="button" class="link-btn" data-act="reset">Abbrechen / Zurücksetzen</button>' +
        '<p class="note">Deinen IPTV-Zugang musst du hier nicht eingeben – eine Kavolin-App überträgt ihn beim Verbinden.</p></div>' +
        "</div>"
    );
    bindWizard();
  }

  // ---- Actions ----

  function card() {
    return document.querySelector(".wizard-card");
  }

  function say(text) {
    const el = card().querySelector(".form-msg");
    el.textContent = text;
  }

  function busy(on) {
    document.querySelectorAll(".wizard button").forEach((b) => (b.disabled = on));
  }

  async function step(body) {
    say("");
    busy(true);
    try {
      await K.api("POST", "/api/setup/step", body);
    } catch (e) {
      busy(false);
      if (e.message !== "401") say(e.message);
      return;
    }
    await setupPage();
  }

  // What the current step sends with its move forward, or a message.
  function forward() {
    const f = card().elements;
    const s = setup;
    switch (s.step) {
      case 1:
        return { to: 2, language: f.language.value, serverName: f.serverName.value };
      case 2:
        if (!f.legal.checked) return "Bitte den Nutzungsbedingungen zustimmen.";
        return { to: 3, legal: legalVersion() };
      case 4: {
        const name = f.username.value.trim();
        const pw = f.password.value;
        if (!name) return "Bitte einen Benutzernamen angeben.";
        const keep = s.adminSet && pw === "" && name === s.adminName;
        if (!keep) {
          const n = [...pw].length;
          if (n < 8 || n > 20) return "Das Passwort braucht 8 bis 20 Zeichen.";
          if (pw !== f.password2.value) return "Die Passwörter stimmen nicht überein.";
        }
        return { to: 5, username: name, password: pw };
      }
      case 5:
        return { to: 6, recordDir: f.recordDir.value.trim(), remoteOn: f.remoteOn.checked };
      default:
        return null;
    }
  }

  function bindWizard() {
    const form = card();
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      if (setup.step === 6 && !isRestore()) {
        finish();
        return;
      }
      if (setup.step === 4 && isRestore()) {
        const apply = form.querySelector(".restore-login:not([hidden]) [data-act=apply]");
        if (apply && !apply.disabled) apply.click();
        return;
      }
      const body = forward();
      if (typeof body === "string") say(body);
      else if (body) step(body);
    });
    const lang = form.querySelector("select[name=language]");
    if (lang) {
      lang.addEventListener("change", () => {
        // The page speaks the chosen language at once; the draft keeps it
        // with the next step.
        setup.language = lang.value;
        setup.serverName = form.elements.serverName.value;
        state.info.language = lang.value;
        K.setLanguage(lang.value);
        drawWizard();
      });
    }
    form.querySelectorAll(".choice").forEach((c) =>
      c.addEventListener("click", () => step({ to: 4, mode: c.dataset.mode }))
    );
    form.querySelectorAll("[data-pair]").forEach((b) =>
      b.addEventListener("click", () => pair(b.dataset.pair, b.dataset.action))
    );
    const back = form.querySelector("[data-act=back]");
    if (back) back.addEventListener("click", () => step({ to: setup.step - 1 }));
    const skip = form.querySelector("[data-act=finish]");
    if (skip) skip.addEventListener("click", finish);
    document.querySelector(".wizard [data-act=reset]").addEventListener("click", reset);
    if (setup.step === 4 && isRestore()) bindRestore(form);
  }

  async function pair(id, action) {
    say("");
    busy(true);
    try {
      await K.api("POST", `/api/setup/pair/${encodeURIComponent(id)}/${action}`);
    } catch (e) {
      busy(false);
      if (e.message !== "401") say(e.message);
      return;
    }
    await setupPage();
  }

  async function finish() {
    say("");
    busy(true);
    try {
      await K.api("POST", "/api/setup/finish");
    } catch (e) {
      busy(false);
      say(e.message);
      return;
    }
    stopPoll();
    try {
      await K.boot();
    } catch (e) {
      K.report(e);
    }
    K.go("#/");
  }

  async function reset() {
    if (!confirm("Einrichtung abbrechen? Alle Eingaben werden verworfen und vorläufig verbundene Apps getrennt.")) return;
    try {
      await K.api("POST", "/api/setup/reset");
    } catch {
      // a failed reset shows the wizard as the server still has it
    }
    await setupPage();
  }

  // While the pairing step is open, requests from apps appear by themselves.
  function startPoll() {
    stopPoll();
    state.setupTimer = setInterval(async () => {
      if (K.modalOpen()) return;
      let st;
      try {
        st = await K.api("GET", "/api/setup/state");
      } catch {
        return;
      }
      if (!state.setupTimer) return;
      if (st.done || st.step !== 6 || pairSignature(st) !== drawnPairs) setupPage();
    }, 2000);
  }

  // ---- Restore ----

  function bindRestore(form) {
    const zone = form.querySelector(".drop");
    K.bindBackupDrop(zone, {
      idleTitle: ".kvlbackup-Datei hierher ziehen",
      say,
      upload: (file) => K.upload("/api/setup/restore/upload", file, "application/octet-stream"),
      done: () => {
        zone.hidden = true;
        const login = form.querySelector(".restore-login");
        login.hidden = false;
        login.querySelector("[name=rusername]").focus();
      },
    });
    form.querySelector("[data-act=apply]").addEventListener("click", async () => {
      say("");
      busy(true);
      try {
        await K.api("POST", "/api/setup/restore/apply", {
          username: form.elements.rusername.value,
          password: form.elements.rpassword.value,
        });
      } catch (e) {
        busy(false);
        say(tr(e.message));
        return;
      }
      K.waitForRestart();
    });
  }

  K.setupPage = setupPage;
})((window.KVL = window.KVL || {}));
