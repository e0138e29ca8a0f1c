// Connected profiles (#/geraete): pairing requests to confirm, the linked
// profiles with their provider connections, and how pairing works.
(function (K) {
  "use strict";
  const { state, escape } = K;

  let signature = null; // content last drawn; an unchanged refresh draws nothing

  function contentSignature(pairs, devices) {
    return JSON.stringify([
      pairs.map((p) => p.id),
      devices.map((d) => [d.ID, d.Avatar, d.Profile, String(d.LastSeen || "").slice(0, 16), d.Recording, `${d.ConnActive}/${d.ConnMax}`, d.Expired, JSON.stringify(d.Active || null)]),
    ]);
  }

  const who = (a) => `${a.Platform || "Gerät"} „${a.Name || ""}“`;

  function activityLines(d) {
    const active = d.Active || [];
    const playing = active.filter((a) => a.Playing);
    const open = active.filter((a) => !a.Playing);
    let h = "";
    if (playing.length) {
      const parts = playing.map((a) =>
        a.Platform === "Aufnahme" ? `Media Server (nimmt „${a.Playing}“ auf)` : `${who(a)} (schaut „${a.Playing}“)`
      );
      h += `<span class="warn small">${escape("Verbindung belegt durch: " + parts.join(", "))}</span>`;
    } else if (Number(d.ConnMax) > 0 && Number(d.ConnActive) > 0) {
      h += `<span class="warn small">Verbindung belegt – von keinem Kavolin-Gerät gemeldet (anderes Gerät/App mit demselben Zugang oder Anbieter gibt sie noch frei)</span>`;
    }
    if (open.length) h += `<span class="cyan small">${escape("Geöffnet auf: " + open.map(who).join(", "))}</span>`;
    if (!h) {
      const age = K.ago(d.LastSeen);
      const text = age === "nie" ? "noch nie aktiv" : age === "gerade aktiv" ? age : "zuletzt " + age + " aktiv";
      h = `<span class="dim small">${escape(text)}</span>`;
    }
    return h;
  }

  function connectionLine(d) {
    if (d.Expired) return '<span class="error small">Verbindungen: 0/0 belegt · Zugang abgelaufen</span>';
    const max = Number(d.ConnMax) || 0;
    if (max <= 0) return '<span class="dim small">Verbindungen: werden geprüft …</span>';
    const act = Number(d.ConnActive) || 0;
    const free = Math.max(0, max - act);
    const text = `Verbindungen: ${act}/${max} belegt · ` + (free > 0 ? `${free} frei` : "keine frei");
    return `<span class="${free > 0 ? "ok" : "warn"} small">${escape(text)}</span>`;
  }

  function requestCard(p) {
    const code = String(p.code || "");
    const head = p.profile ? `Profil „${p.profile}“ möchte diesen Server nutzen` : `„${p.name || ""}“ möchte diesen Server nutzen`;
    const buttons = state.me.admin
      ? `<div class="row"><button type="button" class="btn primary" data-act="approve" data-id="${escape(p.id)}">Bestätigen</button>` +
        `<button type="button" class="btn" data-act="deny" data-id="${escape(p.id)}">Ablehnen</button></div>`
      : '<p class="dim">Nur Admins können bestätigen.</p>';
    return (
      `<section class="card hot pair-card" data-id="${escape(p.id)}">${K.avatar(p.avatar, 72)}<div class="grow">` +
      '<span class="tag new-tag">NEUE ANMELDUNG</span>' +
      `<h2>${escape(head)}</h2>` +
      `<p class="dim">${escape(`von „${p.name || ""}“ (${p.platform || ""}) · ${p.ip || ""} · ${K.ago(p.created)}`)}</p>` +
      "<p>Steht auf dem Gerät derselbe Code?</p>" +
      `<p class="pair-code">${escape(code.slice(0, 3) + " · " + code.slice(3))}</p>` +
      buttons +
      "</div></section>"
    );
  }

  function deviceRow(d) {
    return (
      `<li class="dev-row" data-id="${escape(d.ID)}">${K.avatar(d.Avatar, 44, !!d.Expired)}<div class="grow">` +
      `<b>${escape(d.Profile || d.Name || "")}</b>${d.Recording ? ' <span class="tag rec-small">NIMMT AUF</span>' : ""}` +
      activityLines(d) +
      connectionLine(d) +
      "</div>" +
      (state.me.admin ? '<button type="button" class="btn" data-act="unlink">Trennen</button>' : "") +
      "</li>"
    );
  }

  function pageHtml(pairs, devices) {
    const name = (state.info && state.info.name) || "Kavolin Media Server";
    return (
      '<div class="page-head"><div><h1>Verbundene Profile</h1>' +
      '<p class="dim">Jedes Kavolin-Profil verbindet sich einmal. Danach nutzen alle Geräte dieses Profils den Server automatisch.</p></div></div>' +
      pairs.map(requestCard).join("") +
      '<div class="grid two"><section class="card"><h2>Profile</h2>' +
      (devices.length ? `<ul class="dev-list">${devices.map(deviceRow).join("")}</ul>` : '<p class="dim">Noch kein Profil verbunden.</p>') +
      "</section><div>" +
      '<section class="card"><h2>So funktioniert die Kopplung</h2><ol class="steps-list">' +
      `<li>${escape(`Die Kavolin-App findet den Server „${name}“ automatisch im Heimnetz.`)}</li>` +
      "<li>Wählst du ihn im Profil aus, zeigt das Gerät einen Code.</li>" +
      "<li>Hier erscheint die Anfrage mit demselben Code.</li>" +
      "<li>Bestätigen – fertig. Weitere Geräte desselben Profils verbinden sich danach von selbst.</li>" +
      "</ol></section>" +
      '<section class="card small-card"><b>Rein lokal</b><p class="dim">Kopplung, Aufnahmen und Benutzer bleiben auf diesem Server.</p></section>' +
      "</div></div>"
    );
  }

  let devicesById = new Map();

  async function devicesPage() {
    const [pairs, all] = await Promise.all([K.api("GET", "/api/pair-requests"), K.api("GET", "/api/devices")]);
    const devices = all.filter((d) => d.ID);
    state.pairCount = pairs.length;
    const sig = contentSignature(pairs, devices);
    if (sig === signature && document.querySelector(".main .dev-page")) return;
    signature = sig;
    devicesById = new Map(devices.map((d) => [d.ID, d]));
    if (K.shell("dev", `<div class="dev-page">${pageHtml(pairs, devices)}</div>`)) {
      document.querySelector(".main").addEventListener("click", onClick);
    }
  }

  function redraw() {
    signature = null;
    devicesPage().catch(K.report);
  }

  async function onClick(ev) {
    const el = ev.target.closest("[data-act]");
    if (!el) return;
    const act = el.dataset.act;
    if (act === "approve" || act === "deny") {
      el.disabled = true;
      try {
        await K.api("POST", `/api/pair-requests/${encodeURIComponent(el.dataset.id)}/${act}`);
      } catch (e) {
        K.report(e); // the next refresh shows the true state
      }
      redraw();
      return;
    }
    if (act === "unlink") {
      const d = devicesById.get(el.closest(".dev-row").dataset.id);
      if (d) unlink(d);
    }
  }

  function unlink(d) {
    const m = K.modal(
      `<h2>${escape(`Profil „${d.Profile || d.Name || ""}“ trennen?`)}</h2>` +
        "<p class=\"dim\">Das Profil wird auf allen seinen Geräten sofort getrennt. Dort steht unter „Media Server“ dann wieder „Einrichten“. Aufnahmen bleiben erhalten.</p>" +
        '<div class="row end"><button type="button" class="btn" data-act="cancel">Abbrechen</button>' +
        '<button type="button" class="btn danger" data-act="confirm">Trennen</button></div>'
    );
    m.querySelector("[data-act=cancel]").focus();
    m.querySelector("[data-act=cancel]").addEventListener("click", () => m.close());
    m.querySelector("[data-act=confirm]").addEventListener("click", async () => {
      try {
        await K.api("DELETE", "/api/devices/" + encodeURIComponent(d.ID));
      } catch (e) {
        K.report(e);
      }
      m.close();
      redraw();
    });
  }

  K.definePage("devices", devicesPage, { every: 2000 });
})((window.KVL = window.KVL || {}));
