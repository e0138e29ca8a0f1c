// Settings, updates tab: the installed and the available version, the
// install choice while recording, and the wait for the new version.
(function (K) {
  "use strict";
  const { state, escape } = K;
  const S = K.settings;
  const { page, main, apiObject, tr } = S;

  let known = null; // the last update state the server gave
  let checkMsg = ""; // message of the last failed check

  const germanDateTime = (t) => {
    const d = K.toDate(t);
    return d ? d.toLocaleString("de-DE", { day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit" }) : "";
  };
  const zeroTime = (t) => !t || String(t).startsWith("0001");

  function tabUpdates() {
    return (
      '<section class="card"><div class="card-head"><h2>Updates</h2>' +
      '<button type="button" class="btn" data-act="update-check">Nach Updates suchen</button></div>' +
      '<div class="update-box"><p class="dim">Wird geladen …</p></div></section>'
    );
  }

  function updateHtml(u) {
    const checked = zeroTime(u.checked) ? "noch nie" : germanDateTime(u.checked);
    let out = `<p class="update-head">Installiert: Version ${escape(u.current)} · zuletzt geprüft: ${escape(checked)}</p>`;
    if (checkMsg) out += `<p class="error">${escape(tr(checkMsg))}</p>`;
    if (u.error) out += `<p class="error">${escape(tr(u.error))}</p>`;
    if (u.state === "waiting") {
      out +=
        "<p><b>Wird nach der laufenden Aufnahme installiert</b></p>" +
        `<p class="dim">Sobald keine Aufnahme mehr läuft, startet der Server mit Version ${escape(u.latest)} neu.</p>`;
    } else if (u.state === "downloading") {
      out += '<p><span class="spinner small"></span> Update wird geladen …</p>';
    } else if (u.state === "installing") {
      out += '<p><span class="spinner small"></span> Update wird installiert …</p>';
    } else if (u.available) {
      out += `<p><b>Version ${escape(u.latest)} ist verfügbar</b></p>`;
      if (u.notes) out += `<pre class="notes">${escape(String(u.notes).trim())}</pre>`;
      out += u.installable
        ? '<div class="row"><button type="button" class="btn primary" data-act="install">Jetzt installieren</button></div>'
        : '<p class="dim">Installieren geht nur in der installierten Mac-App.</p>';
    } else {
      out += '<p class="ok">✓ Du hast die neueste Version.</p>';
    }
    return out;
  }

  function drawUpdate() {
    const box = main() && main().querySelector(".update-box");
    if (!box) return;
    const u = known;
    if (!u) {
      box.innerHTML = `<p class="error">${escape(tr(checkMsg))}</p>`;
      return;
    }
    box.innerHTML = updateHtml(u);
    box.querySelector("[data-act=install]")?.addEventListener("click", installDialog);
    // While something is under way the box follows it every 5 s.
    clearInterval(state.timer);
    state.timer = null;
    if (["waiting", "downloading", "installing"].includes(u.state)) {
      state.timer = setInterval(async () => {
        if (page.tab !== "updates" || !main() || !main().querySelector(".update-box")) return;
        try {
          known = await apiObject("GET", "/api/update");
          drawUpdate();
        } catch {
          // the server may be restarting for the update
        }
      }, 5000);
    }
  }

  async function updateCheck() {
    checkMsg = "";
    try {
      known = await apiObject("POST", "/api/update/check");
    } catch (e) {
      if (e.message === "401") return;
      checkMsg = e.message;
      try {
        known = await apiObject("GET", "/api/update");
      } catch {
        known = null;
      }
    }
    drawUpdate();
  }

  function installDialog() {
    const u = known;
    const titles = Array.isArray(u.recording) ? u.recording : [];
    const body = titles.length
      ? "<h2>Gerade läuft eine Aufnahme</h2>" +
        `<p>${escape(titles.map((t) => "„" + t + "“").join(", "))} wird gerade aufgenommen. Für das Update startet der Server neu.</p>` +
        '<div class="col">' +
        '<button type="button" class="btn primary" data-mode="after">Nach der Aufnahme automatisch installieren</button>' +
        '<button type="button" class="btn" data-mode="now">Aufnahme beenden und jetzt installieren</button>' +
        '<button type="button" class="btn ghost" data-act="cancel">Abbrechen</button></div>'
      : `<h2>Update auf Version ${escape(u.latest)} installieren?</h2>` +
        "<p>Der Server startet dabei kurz neu – das dauert meist weniger als eine Minute. Deine Einstellungen und Aufnahmen bleiben erhalten.</p>" +
        '<div class="row end"><button type="button" class="btn ghost" data-act="cancel">Abbrechen</button>' +
        '<button type="button" class="btn primary" data-mode="now">Installieren</button></div>';
    const m = K.modal(body);
    m.querySelector("[data-act=cancel]").addEventListener("click", () => m.close());
    m.querySelectorAll("[data-mode]").forEach((b) =>
      b.addEventListener("click", async () => {
        m.querySelectorAll("button").forEach((x) => (x.disabled = true));
        let a;
        try {
          a = await apiObject("POST", "/api/update/install", { mode: b.dataset.mode });
        } catch (e) {
          m.close();
          if (e.message !== "401") alert(tr(e.message));
          return;
        }
        m.close();
        if (a.state === "waiting") {
          known = a;
          drawUpdate();
          return;
        }
        waitForVersion(u.latest);
      })
    );
  }

  // The server restarts with the new version; up to six minutes.
  async function waitForVersion(latest) {
    const m = K.modal(
      '<div class="spinner" aria-hidden="true"></div><h2>Update wird installiert …</h2>' +
        `<p class="dim">Der Server startet gleich mit Version ${escape(latest)} neu.</p>`
    );
    for (let i = 0; i < 180; i++) {
      await K.sleep(2000);
      try {
        const res = await fetch("/api/info", { cache: "no-store", credentials: "same-origin" });
        if (res.ok) {
          const info = await res.json();
          if (info.version === latest) {
            location.reload();
            return;
          }
        }
        const u = await apiObject("GET", "/api/update");
        if (u.state === "error") {
          m.close();
          known = u;
          drawUpdate();
          return;
        }
      } catch {
        // restarting
      }
    }
    m.close();
    alert("Der Server meldet sich nicht zurück. Starte die App „Kavolin Media Server“ bitte von Hand.");
  }

  function bindUpdate(root) {
    root.querySelector("[data-act=update-check]").addEventListener("click", (ev) => {
      ev.currentTarget.disabled = true;
      updateCheck().finally(() => {
        const b = main() && main().querySelector("[data-act=update-check]");
        if (b) b.disabled = false;
      });
    });
  }

  Object.assign(S, { updateTab: tabUpdates, bindUpdate, updateCheck });
})((window.KVL = window.KVL || {}));
