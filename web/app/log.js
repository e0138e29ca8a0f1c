// Event log and version history (#/protokoll).
(function (K) {
  "use strict";
  const { state, escape } = K;

  let tab = "events"; // or "changes"

  function logTime(t) {
    const d = K.toDate(t);
    if (!d) return "";
    return d.toLocaleString("de-DE", {
      day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit",
    });
  }

  function changeDate(iso) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso || ""));
    return m ? `${m[3]}.${m[2]}.${m[1]}` : String(iso || "");
  }

  // The version history is a file of the web interface; a failure counts as
  // an empty list.
  async function changelog() {
    try {
      const res = await fetch("changelog.json", { cache: "no-store" });
      if (!res.ok) return [];
      const list = await res.json();
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }

  function eventsHtml(entries) {
    if (!entries.length) return '<p class="dim">Noch nichts.</p>';
    return (
      '<ul class="log-list">' +
      entries.map((e) => `<li><span class="mono log-time">${escape(logTime(e.t))}</span><span class="log-msg">${escape(e.msg)}</span></li>`).join("") +
      "</ul>"
    );
  }

  function changesHtml(versions) {
    if (!versions.length) return '<p class="dim">Keine Einträge.</p>';
    const running = state.info && state.info.version;
    return versions
      .map(
        (v) =>
          '<section class="card version">' +
          `<div class="card-head"><h2>Version ${escape(v.version)}</h2><span class="dim">${escape(changeDate(v.date))}</span>` +
          (v.version === running ? '<span class="badge current">AKTUELL</span>' : "") +
          "</div>" +
          `<ul class="changes">${(Array.isArray(v.changes) ? v.changes : []).map((c) => `<li>${escape(c)}</li>`).join("")}</ul></section>`
      )
      .join("");
  }

  async function logPage() {
    const mine = K.routeSeq();
    const [entries, versions] = await Promise.all([K.api("GET", "/api/logs"), changelog()]);
    if (mine !== K.routeSeq()) return;
    const list = Array.isArray(entries) ? entries : [];
    const sub = tab === "events" ? "Was passiert ist – Aufnahmen mit Profil, Kopplungen, Einstellungen" : "Was sich am Media Server geändert hat";
    const html =
      `<div class="page-head"><div><h1>Protokoll</h1><p class="dim">${escape(sub)}</p></div></div>` +
      '<div class="chips">' +
      `<button type="button" class="chip${tab === "events" ? " on" : ""}" data-tab="events">Ereignisse</button>` +
      `<button type="button" class="chip${tab === "changes" ? " on" : ""}" data-tab="changes">Änderungen am Server</button></div>` +
      (tab === "events" ? `<section class="card">${eventsHtml(list)}</section>` : changesHtml(versions));
    if (!K.shell("log", html)) return;
    document.querySelectorAll(".main .chip").forEach((b) =>
      b.addEventListener("click", () => {
        tab = b.dataset.tab;
        logPage().catch(K.report);
      })
    );
  }

  K.definePage("log", logPage, { live: 4000 });
})((window.KVL = window.KVL || {}));
