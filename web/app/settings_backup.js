// Settings, system tab: the home address, restart, the daily backups, the
// full backup download and the restore of a .kvlbackup file.
(function (K) {
  "use strict";
  const { state, escape } = K;
  const S = K.settings;
  const { main, apiObject, tr } = S;

  // A backup's day ("2026-11-13") is the server's local date: written as it
  // stands, never moved through a time zone.
  const germanDay = (day) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day));
    return m ? `${m[3]}.${m[2]}.${m[1]}` : String(day);
  };

  function tabSystem() {
    const address = "http://" + ((state.info && state.info.address) || "kavolin.local");
    return (
      '<section class="card"><h2>Server</h2>' +
      `<p>Im Heimnetz ist der Media Server immer unter <a href="${escape(address)}" class="mono">${escape(address)}</a> erreichbar – ` +
      "auch wenn sich seine IP-Adresse ändert.</p>" +
      "<p class=\"dim\">Laufende Aufnahmen halten beim Neustart kurz an und gehen danach in derselben Datei weiter.</p>" +
      '<div class="row"><button type="button" class="btn" data-act="restart">Server neu starten</button></div></section>' +
      '<section class="card"><h2>Datensicherung</h2><div class="backup-box"><p class="dim">Wird geladen …</p></div></section>'
    );
  }

  async function loadBackups() {
    let a;
    try {
      a = await apiObject("GET", "/api/backups");
    } catch {
      return; // the card stays at "Wird geladen …"
    }
    const box = main() && main().querySelector(".backup-box");
    if (!box) return;
    const days = Array.isArray(a.days) ? a.days : [];
    box.innerHTML =
      "<p>Der Media Server sichert jeden Tag automatisch Einstellungen, Benutzer, verbundene Profile und die Liste der Aufnahmen " +
      "und hebt die Sicherungen 14 Tage auf.</p>" +
      `<p>Letzte Sicherung: <b class="last-backup">${escape(days.length ? germanDay(days[0]) : "noch keine")}</b></p>` +
      '<p class="note warn">Aufnahmen werden nicht gesichert – nur der Server selbst. Deine Videodateien kopierst du bitte selbst.</p>' +
      '<p class="note">Die Sicherungsdatei enthält Zugangsdaten und Schlüssel – gut aufbewahren und nicht weitergeben.</p>' +
      `<a class="btn primary" href="/api/backup/export" download data-act="export">${K.icon("dl", 18)}<span>Vollständige Sicherung herunterladen (.kvlbackup)</span></a>` +
      '<p class="hint">Enthält Einstellungen, Benutzer, verbundene Profile, Serien-Regeln, die Liste der Aufnahmen, Profilbilder und das Zertifikat – ' +
      "so verbinden sich die Apps auch von unterwegs wieder ohne Fehler.</p>" +
      '<div class="drop" role="button" tabindex="0"><input type="file" accept=".kvlbackup,.zip,application/zip" hidden>' +
      '<b class="drop-title">Sicherung wiederherstellen: .kvlbackup-Datei hierher ziehen</b>' +
      '<span class="drop-sub">oder tippen, um eine Datei zu wählen</span></div>' +
      '<p class="form-msg error restore-msg" role="alert"></p>';
    bindRestore(box);
  }

  function bindRestore(box) {
    const msg = box.querySelector(".restore-msg");
    K.bindBackupDrop(box.querySelector(".drop"), {
      idleTitle: "Sicherung wiederherstellen: .kvlbackup-Datei hierher ziehen",
      say: (text) => (msg.textContent = text),
      upload: async (file) => {
        const a = await K.upload("/api/backup/upload", file, "application/octet-stream");
        if (!a || typeof a !== "object" || Array.isArray(a)) throw new Error("Keine gültige Antwort vom Server");
        return a;
      },
      done: async (a) => {
        if (!a.sameAdmin) {
          adminDialog();
          return;
        }
        if (!confirm("Backup wirklich wiederherstellen? Aktuelle Einstellungen werden überschrieben.")) return;
        try {
          await K.api("POST", "/api/backup/apply", {});
        } catch (e) {
          if (e.message !== "401") msg.textContent = tr(e.message);
          return;
        }
        K.waitForRestart();
      },
    });
  }

  // A backup of another server or admin: an administrator of the backup signs
  // for it. No names from the backup are shown.
  function adminDialog() {
    const m = K.modal(
      "<h2>Admin der Sicherung</h2>" +
        "<p>Diese Sicherung stammt von einem anderen Server oder Admin. Melde dich mit einem Administrator aus der Sicherung an.</p>" +
        '<form class="form restore-admin" autocomplete="off">' +
        '<label class="field"><span>Administrator-Benutzername</span><input type="text" name="username" autocomplete="off" autocapitalize="none" spellcheck="false"></label>' +
        '<label class="field"><span>Passwort</span><input type="password" name="password" autocomplete="new-password"></label>' +
        '<p class="form-msg error" role="alert"></p>' +
        '<div class="row end"><button type="button" class="btn ghost" data-act="cancel">Abbrechen</button>' +
        '<button type="submit" class="btn primary">Wiederherstellen</button></div></form>'
    );
    const form = m.querySelector("form");
    form.elements.username.focus();
    m.querySelector("[data-act=cancel]").addEventListener("click", () => m.close());
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const button = form.querySelector("button[type=submit]");
      const msg = form.querySelector(".form-msg");
      msg.textContent = "";
      button.disabled = true;
      try {
        await K.api("POST", "/api/backup/apply", { username: form.elements.username.value, password: form.elements.password.value });
      } catch (e) {
        button.disabled = false;
        if (e.message !== "401") msg.textContent = tr(e.message);
        return;
      }
      m.close();
      K.waitForRestart();
    });
  }

  function bindSystem(root) {
    root.querySelector("[data-act=restart]").addEventListener("click", () => K.restartServer());
  }

  Object.assign(S, { systemTab: tabSystem, bindSystem, loadBackups });
})((window.KVL = window.KVL || {}));
