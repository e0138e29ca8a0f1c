// User administration with the consent records (#/benutzer, admins).
(function (K) {
  "use strict";
  const { state, escape } = K;

  let users = []; // the last user list, also for the consent card

  function codePoints(s) {
    return [...s].length;
  }

  // The password checks of the browser; the server checks again.
  function passwordProblem(pw, again) {
    const n = codePoints(pw);
    if (n < 8 || n > 20) return "Das Passwort braucht 8 bis 20 Zeichen.";
    if (pw !== again) return "Die Passwörter stimmen nicht überein.";
    return "";
  }

  function legalVersion() {
    return typeof window.LEGAL_VERSION === "string" ? window.LEGAL_VERSION : "";
  }

  function userRow(u, me) {
    const self = u.ID === me.id;
    const by = u.CreatedBy ? "angelegt von " + u.CreatedBy : "Ersteller";
    let actions = '<button type="button" class="btn small" data-act="password">Passwort ändern</button>';
    if (self) {
      actions += '<span class="pill self">du</span>';
    } else {
      actions +=
        `<button type="button" class="btn small" data-act="admin" data-to="${u.Admin ? "false" : "true"}">${u.Admin ? "Admin entziehen" : "Zum Admin machen"}</button>` +
        `<button type="button" class="btn small danger" data-act="delete" title="Löschen">${K.icon("trash", 16)}<span>Löschen</span></button>`;
    }
    return (
      `<li class="user-row" data-id="${escape(u.ID)}" data-name="${escape(u.Name)}">` +
      K.userPic(u.ID, u.Name, u.Photo, 44) +
      '<div class="user-who">' +
      `<b class="user-name">${escape(u.Name)}</b> <span class="role">${u.Admin ? "ADMIN" : "BENUTZER"}</span>` +
      `<small class="dim">${escape(by)} · ${escape(K.ago(u.LastSeen))}</small>` +
      `<label class="check remote-flag"><input type="checkbox" data-act="remote"${u.Remote ? " checked" : ""}><span>Darf von unterwegs zugreifen</span></label>` +
      "</div>" +
      `<div class="user-actions row">${actions}</div></li>`
    );
  }

  function pageHtml(list, me) {
    return (
      '<div class="page-head"><div><h1>Benutzer</h1>' +
      '<p class="dim">Diese Konten gibt es nur auf diesem Server. Admins dürfen alles, Benutzer sehen, spielen und planen Aufnahmen.</p></div></div>' +
      `<section class="card"><h2>Alle Benutzer · ${list.length}</h2>` +
      `<ul class="user-list">${list.map((u) => userRow(u, me)).join("")}</ul></section>` +
      '<section class="card"><h2>Neuer Benutzer</h2>' +
      '<form class="form new-user" autocomplete="off">' +
      '<label class="field"><span>Benutzername</span><input type="text" name="username" maxlength="64" autocomplete="off" autocapitalize="none" spellcheck="false"></label>' +
      '<label class="field"><span>Passwort (8–20 Zeichen)</span><input type="password" name="password" maxlength="20" autocomplete="new-password"></label>' +
      '<label class="field"><span>Passwort wiederholen</span><input type="password" name="password2" maxlength="20" autocomplete="new-password"></label>' +
      '<label class="check switch"><input type="checkbox" name="admin"><span>Admin-Rechte</span></label>' +
      '<p class="hint">Benutzer anlegen, Geräte bestätigen, Aufnahmen löschen, Einstellungen</p>' +
      '<p class="form-msg error" role="alert"></p>' +
      '<button type="submit" class="btn primary">Anlegen</button></form></section>' +
      '<section class="card consents"><h2>Zustimmungen</h2><div class="consent-box"><p class="dim">Wird geladen …</p></div></section>'
    );
  }

  async function usersPage() {
    const mine = K.routeSeq();
    const list = await K.api("GET", "/api/users");
    if (mine !== K.routeSeq()) return;
    users = Array.isArray(list) ? list : [];
    const me = state.me;
    if (K.shell("users", pageHtml(users, me))) bind(document.querySelector(".main"));
    loadConsents(mine);
  }

  function bind(root) {
    root.querySelector(".user-list").addEventListener("click", (ev) => {
      const b = ev.target.closest("button[data-act]");
      if (!b) return;
      const row = b.closest(".user-row");
      const id = row.dataset.id;
      const name = row.dataset.name;
      if (b.dataset.act === "password") passwordDialog(id, name);
      else if (b.dataset.act === "admin") change(id, { admin: b.dataset.to === "true" });
      else if (b.dataset.act === "delete") {
        if (confirm("Benutzer löschen?")) change(id, null);
      }
    });
    root.querySelector(".user-list").addEventListener("change", (ev) => {
      const box = ev.target.closest("input[data-act=remote]");
      if (box) change(box.closest(".user-row").dataset.id, { remote: box.checked });
    });
    const form = root.querySelector(".new-user");
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      create(form);
    });
  }

  // PATCH with the body, or DELETE without one; the page redraws either way
  // so it shows what the server holds.
  async function change(id, body) {
    const path = "/api/users/" + encodeURIComponent(id);
    try {
      if (body) await K.api("PATCH", path, body);
      else await K.api("DELETE", path);
    } catch (e) {
      if (e.message !== "401") alert(e.message);
    }
    usersPage().catch(K.report);
  }

  async function create(form) {
    const msg = form.querySelector(".form-msg");
    msg.textContent = "";
    const problem = passwordProblem(form.elements.password.value, form.elements.password2.value);
    if (problem) {
      msg.textContent = problem;
      return;
    }
    const button = form.querySelector("button[type=submit]");
    button.disabled = true;
    try {
      await K.api("POST", "/api/users", {
        username: form.elements.username.value,
        password: form.elements.password.value,
        admin: form.elements.admin.checked,
      });
    } catch (e) {
      button.disabled = false;
      if (e.message !== "401") msg.textContent = e.message;
      return;
    }
    usersPage().catch(K.report);
  }

  function passwordDialog(id, name) {
    const m = K.modal(
      `<h2>Passwort für „${escape(name)}“ ändern</h2>` +
        '<form class="form" autocomplete="off">' +
        '<label class="field"><span>Neues Passwort (8–20 Zeichen)</span><input type="password" name="password" maxlength="20" autocomplete="new-password"></label>' +
        '<label class="field"><span>Wiederholen</span><input type="password" name="password2" maxlength="20" autocomplete="new-password"></label>' +
        '<p class="form-msg error" role="alert"></p>' +
        '<div class="row end"><button type="button" class="btn ghost" data-act="cancel">Abbrechen</button>' +
        '<button type="submit" class="btn primary">Speichern</button></div></form>'
    );
    const form = m.querySelector("form");
    const msg = form.querySelector(".form-msg");
    form.elements.password.focus();
    m.querySelector("[data-act=cancel]").addEventListener("click", () => m.close());
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      msg.textContent = "";
      const problem = passwordProblem(form.elements.password.value, form.elements.password2.value);
      if (problem) {
        msg.textContent = problem;
        return;
      }
      try {
        await K.api("PATCH", "/api/users/" + encodeURIComponent(id), { password: form.elements.password.value });
      } catch (e) {
        if (e.message !== "401") msg.textContent = e.message;
        return;
      }
      m.close();
    });
  }

  // ---- Consent records ----

  function consentTime(t) {
    const d = K.toDate(t);
    if (!d) return "";
    return (
      d.toLocaleDateString("de-DE", { day: "2-digit", month: "2-digit", year: "2-digit" }) +
      " " +
      d.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit", second: "2-digit" })
    );
  }

  function where(e) {
    const parts = [e.ip || "–", e.remote ? "unterwegs" : "Heimnetz"];
    if (e.isp) parts.push(e.isp);
    return parts.join(" · ");
  }

  function decision(e) {
    return e.action === "accepted" ? '<span class="ok">zugestimmt</span>' : '<span class="warn">abgelehnt</span>';
  }

  function consentHtml(entries) {
    const current = legalVersion();
    let out =
      "<p>Hier steht, wer den Nutzungsbedingungen, dem Haftungshinweis und dem Datenschutz zugestimmt oder sie abgelehnt hat – " +
      "mit Datum, Uhrzeit, IP-Adresse, Ort im Netz und Browser.</p>" +
      `<p class="dim">Aktuelle Fassung: ${escape(current)}</p><ul class="consent-list">`;
    for (const u of users) {
      let latest = null;
      for (const e of entries) if (e.userId === u.ID) latest = e;
      let line;
      if (!latest) {
        line = '<span class="dim">noch keine Entscheidung</span>';
      } else {
        line =
          [decision(latest), escape("Stand " + latest.version), escape(consentTime(latest.time)), escape(where(latest)), escape(latest.userAgent || "")]
            .filter(Boolean)
            .join(" · ") +
          (latest.action === "accepted" && latest.version !== current ? ' <span class="warn">· ältere Fassung</span>' : "");
      }
      out += `<li class="consent-row" data-id="${escape(u.ID)}"><b>${escape(u.Name)}</b><small>${line}</small></li>`;
    }
    out += "</ul>";
    const all = entries.slice().reverse();
    out += `<details class="consent-all"><summary>Alle Einträge (${all.length})</summary>`;
    if (!all.length) {
      out += '<p class="dim">Noch keine Einträge.</p>';
    } else {
      out += '<ul class="consent-log">';
      for (const e of all) {
        out +=
          `<li><span class="mono">${escape(consentTime(e.time))}</span> <b>${escape(e.userName)}</b> · ${decision(e)} · ` +
          `${escape("Stand " + e.version)} · ${escape(where(e))} · ${escape(e.userAgent || "")}</li>`;
      }
      out += "</ul>";
    }
    return out + "</details>";
  }

  // A plain request: a server without the consent record answers with the
  // web page, and the card then stays at "Wird geladen …".
  async function loadConsents(mine) {
    let entries;
    try {
      const res = await fetch("/api/consents", { credentials: "same-origin", cache: "no-store" });
      if (!res.ok || !(res.headers.get("Content-Type") || "").includes("json")) return;
      entries = await res.json();
    } catch {
      return;
    }
    if (mine !== K.routeSeq()) return;
    const box = document.querySelector(".main .consent-box");
    if (box) box.innerHTML = consentHtml(Array.isArray(entries) ? entries : []);
  }

  K.definePage("users", usersPage);
})((window.KVL = window.KVL || {}));
