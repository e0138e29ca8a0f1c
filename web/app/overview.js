// The overview (#/): running recordings with their data rate, disk figures,
// what comes next, and the connected profiles.
(function (K) {
  "use strict";
  const { state, escape } = K;

  const hours = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 0 });
  const rateFmt = new Intl.NumberFormat("de-DE", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

  // The data rate of a running recording as a line, scaled to its largest value.
  function rateChart(rates) {
    const v = (rates || []).map((x) => Number(x) || 0);
    if (v.length < 2) return '<p class="note rate-wait">Datenrate erscheint nach den ersten Sekunden der Aufnahme.</p>';
    const top = Math.max(6, ...v) * 1.15;
    const pts = v.map((x, i) => `${((i / (v.length - 1)) * 600).toFixed(1)},${(160 - (x / top) * 160).toFixed(1)}`).join(" ");
    return (
      '<svg class="rate-chart" viewBox="0 0 600 160" preserveAspectRatio="none" aria-hidden="true">' +
      '<line x1="0" y1="53.3" x2="600" y2="53.3" class="guide"/><line x1="0" y1="106.7" x2="600" y2="106.7" class="guide"/>' +
      `<polyline points="${pts}" fill="none" stroke="#40E6FF" stroke-width="3" vector-effect="non-scaling-stroke" stroke-linejoin="round"/>` +
      "</svg>"
    );
  }

  function runningCard(r, live, now) {
    const start = Date.parse(r.start) || 0;
    const end = Date.parse(r.end) || 0;
    const share = end > start ? Math.min(1, Math.max(0, (now - start) / (end - start))) : 0;
    const rates = (live && live.rate) || [];
    const last = rates.length ? Number(rates[rates.length - 1]) || 0 : 0;
    const gaps = Number(live && live.gaps) || 0;
    const pic = r.cover || r.channelLogo;
    let line = `${r.channelName || ""} · ${K.hm(r.start)}–${K.hm(r.end)}`;
    if (r.profile) line += " · Profil " + r.profile;
    if (r.requester) line += " · geplant von „" + r.requester + "“";
    return (
      `<section class="card live-card" data-id="${escape(r.id)}">` +
      '<div class="live-top">' +
      (pic ? `<img class="live-cover" src="${escape(pic)}" alt="">` : `<span class="live-cover text">${escape(r.title || "")}</span>`) +
      '<div class="grow"><span class="tag rec-tag blink">AUFNAHME LÄUFT</span>' +
      `<h3>${escape(r.title || "")}</h3><p class="dim">${escape(line)}</p>` +
      `<div class="bar red"><i style="width:${(share * 100).toFixed(1)}%"></i></div>` +
      `<p class="live-figures"><b>${escape(K.gb(live ? live.bytes : 0))}</b> · ${escape(rateFmt.format(last))} Mbit/s · ` +
      (gaps > 0 ? `<span class="warn">${gaps} Unterbrechungen</span>` : '<span class="ok">Signal stabil</span>') +
      "</p></div></div>" +
      rateChart(rates) +
      '<div class="row end"><button type="button" class="btn danger" data-act="stop">■ Aufnahme stoppen</button></div>' +
      "</section>"
    );
  }

  function nextList(next) {
    if (!next.length) return '<p class="dim">Nichts geplant. Aufnahmen planst du in den Kavolin-Apps im Live-TV.</p>';
    return (
      '<ul class="next-list">' +
      next
        .map(
          (r) =>
            `<li>${K.smallCover(r)}<div class="grow"><b>${escape(r.title || "")}</b>` +
            `<span class="cyan">${escape(K.when(r.start))}</span> <span class="dim">${escape(r.channelName || "")}</span>` +
            `${K.profileBadge(r, 20, "Geplant von")}</div></li>`
        )
        .join("") +
      "</ul>"
    );
  }

  // One line of a profile on the overview: connections and who is active.
  function profileLine(d) {
    let s = "";
    if (Number(d.ConnMax) > 0) s += `${Number(d.ConnActive) || 0}/${Number(d.ConnMax)} Verb. · `;
    const active = (d.Active || []).map((a) => a.Name).filter(Boolean);
    if (active.length) s += "aktiv: " + active.join(", ");
    else {
      const age = K.ago(d.LastSeen);
      s += age === "gerade aktiv" ? age : "zuletzt " + age;
    }
    return s;
  }

  function profilesHtml(devices) {
    const list = (devices || []).slice(0, 4);
    if (!list.length) return '<p class="dim">Noch kein Profil verbunden.</p>';
    return (
      '<ul class="prof-list">' +
      list
        .map(
          (d) =>
            `<li>${K.avatar(d.Avatar, 36, !!d.Expired)}<div class="grow"><b>${escape(d.Profile || d.Name || "")}</b>` +
            (d.Recording ? ' <span class="tag rec-small">REC</span>' : "") +
            `<span class="dim small">${escape(profileLine(d))}</span></div></li>`
        )
        .join("") +
      "</ul>"
    );
  }

  function overviewHtml(st, recs, pairs) {
    const running = recs.filter((r) => r.status === "recording");
    const next = recs
      .filter((r) => r.status === "scheduled")
      .sort((a, b) => (Date.parse(a.start) || 0) - (Date.parse(b.start) || 0))
      .slice(0, 5);
    const total = Number(st.diskTotal) || 0;
    const used = total > 0 ? (1 - (Number(st.diskFree) || 0) / total) * 100 : 0;
    const live = new Map((st.live || []).map((l) => [l.id, l]));
    const now = Date.now();
    let h =
      '<div class="page-head"><div><h1>Übersicht</h1>' +
      `<p class="dim">${escape([st.name || "", "läuft seit " + K.dur(st.uptime), "keine Cloud – alles bleibt bei dir"].join(" · "))}</p></div>` +
      K.reachPill() +
      "</div>";
    if (!st.providerSet) {
      h +=
        '<section class="card note-card"><h2>Noch keine Kavolin-App verbunden.</h2>' +
        '<p class="dim">Öffne in einer Kavolin-App die Aufnahme-Einstellungen und wähle diesen Media Server – der IPTV-Zugang wird dabei automatisch übertragen.</p></section>';
    }
    if (pairs.length) {
      const p = pairs[0];
      h +=
        '<a class="card hot pair-hint" href="#/geraete">' +
        `<b>${escape("„" + (p.name || "") + "“ möchte sich verbinden")}</b>` +
        `<span>${escape("Code " + (p.code || "") + " · jetzt bestätigen")}</span></a>`;
    }
    h +=
      '<div class="figures">' +
      `<section class="card figure"><span class="label">Adresse im Heimnetz</span><b class="addr">${escape(st.address || "")}</b>` +
      '<span class="dim small">Kavolin findet den Media Server automatisch</span></section>' +
      `<section class="card figure"><span class="label">Speicher</span><b>${escape("ca. " + hours.format(Number(st.hoursHD) || 0) + " Std in HD")}</b>` +
      `<span class="dim small">${escape("oder ca. " + hours.format(Number(st.hoursUHD) || 0) + " Std in 4K · " + K.gb(st.diskFree) + " frei")}</span>` +
      `<div class="bar"><i style="width:${Math.min(100, Math.max(0, used)).toFixed(1)}%"></i></div>` +
      `<span class="dim small">${escape("Platte zu " + Math.round(used) + " % belegt · Aufnahmen: " + K.gb(st.usedByRecordings))}</span></section>` +
      `<section class="card figure"><span class="label">Aufnahmen</span><b>${escape((Number(st.done) || 0) + " fertig · " + (Number(st.planned) || 0) + " geplant")}</b></section>` +
      "</div>";
    h += running.map((r) => runningCard(r, live.get(r.id), now)).join("");
    h +=
      '<div class="grid two">' +
      '<section class="card"><div class="card-head"><h2>Als Nächstes geplant</h2><a href="#/geplant">Alle anzeigen</a></div>' +
      nextList(next) +
      "</section>" +
      '<section class="card"><div class="card-head"><h2>Verbundene Profile</h2><a href="#/geraete">Verwalten</a></div>' +
      `<div class="ov-profiles"><p class="dim">${escape((Number(st.devices) || 0) + " Profile · " + (Number(st.users) || 0) + " Benutzer")}</p></div>` +
      "</section></div>";
    return h;
  }

  async function stop(id) {
    if (!confirm("Aufnahme jetzt stoppen? Das bisher Aufgenommene bleibt erhalten.")) return;
    try {
      await K.api("POST", "/api/recordings/" + encodeURIComponent(id) + "/stop");
    } catch (e) {
      K.report(e); // the next refresh shows the true state
    }
    setTimeout(() => {
      if (K.currentHash() === "#/") overviewPage().catch(K.report);
    }, 800);
  }

  async function overviewPage() {
    const [st, recs, pairs] = await Promise.all([
      K.api("GET", "/api/status"),
      K.api("GET", "/api/recordings"),
      K.api("GET", "/api/pair-requests"),
    ]);
    state.pairCount = pairs.length;
    if (K.shell("home", overviewHtml(st, recs, pairs))) {
      document.querySelectorAll(".live-card [data-act=stop]").forEach((b) =>
        b.addEventListener("click", () => stop(b.closest(".live-card").dataset.id))
      );
    }
    try {
      const devices = await K.api("GET", "/api/devices");
      const box = document.querySelector(".ov-profiles");
      const html = profilesHtml(devices.filter((d) => d.ID));
      // Compared with what this code last wrote, not with the browser's
      // serialisation, so an unchanged list keeps its pictures.
      if (box && box.drawn !== html) {
        box.innerHTML = html;
        box.drawn = html;
      }
    } catch {
      // the counts stay; the profiles page has the details
    }
  }

  K.definePage("overview", overviewPage, { every: 5000 });
})((window.KVL = window.KVL || {}));
