// Scheduled recordings (#/geplant): what the recorder will start, with a
// way to remove a plan.
(function (K) {
  "use strict";
  const { escape } = K;

  let current = null;

  function row(r) {
    return (
      `<li class="sched-row" data-id="${escape(r.id)}">${K.smallCover(r)}` +
      '<div class="grow">' +
      `<b>${escape(r.title || "")}</b>${r.seriesRule ? ' <span class="tag all-eps">ALLE FOLGEN</span>' : ""}` +
      `<span class="dim small">${escape(`${r.channelName || ""} · ${K.when(r.start)}–${K.hm(r.end)}`)}</span>` +
      (r.error ? `<span class="warn small">${escape(r.error)}</span>` : "") +
      K.profileBadge(r, 20, "Geplant von") +
      "</div>" +
      '<button type="button" class="btn" data-act="remove">Entfernen</button></li>'
    );
  }

  async function scheduledPage() {
    const recs = await K.api("GET", "/api/recordings");
    const list = recs.filter((r) => r.status === "scheduled").sort((a, b) => (Date.parse(a.start) || 0) - (Date.parse(b.start) || 0));
    current = new Map(list.map((r) => [r.id, r]));
    const html =
      '<div class="page-head"><div><h1>Geplant</h1>' +
      `<p class="dim">${escape(list.length + " geplante Aufnahmen · Planen geht in den Kavolin-Apps im Live-TV")}</p></div></div>` +
      (list.length ? `<ul class="card sched-list">${list.map(row).join("")}</ul>` : '<p class="dim empty">Nichts geplant.</p>');
    if (!K.shell("cal", html)) return;
    document.querySelector(".main").addEventListener("click", async (ev) => {
      const b = ev.target.closest("[data-act=remove]");
      if (!b) return;
      const r = current && current.get(b.closest(".sched-row").dataset.id);
      if (r && (await K.confirmDelete(r))) scheduledPage().catch(K.report);
    });
  }

  K.definePage("scheduled", scheduledPage, { live: 4000 });
})((window.KVL = window.KVL || {}));
