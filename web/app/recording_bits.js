// Pieces the overview, recordings, player, scheduled and profile pages share:
// profile avatars and badges, the quality badge, covers, and the delete
// confirmation.
(function (K) {
  "use strict";
  const { escape } = K;

  // A player app's profile picture from the web files; hidden when it does
  // not load, a "?" tile without a name. An expired access gets a red mark.
  function avatar(id, size = 36, expired = false) {
    const px = Number(size) || 36;
    const ok = /^[a-z]{1,20}$/.test(String(id || ""));
    const pic = ok
      ? `<img class="pic avatar" src="avatars/${id}.png" width="${px}" height="${px}" alt="" style="width:${px}px;height:${px}px" data-hide-broken>`
      : `<span class="pic pic-initial" style="width:${px}px;height:${px}px;font-size:${Math.round(px * 0.4)}px" aria-hidden="true">?</span>`;
    if (!expired) return `<span class="av" style="width:${px}px;height:${px}px">${pic}</span>`;
    const mark = Math.max(14, Math.round(px * 0.38));
    return (
      `<span class="av" style="width:${px}px;height:${px}px">${pic}` +
      `<span class="av-expired" title="Zugang abgelaufen" style="width:${mark}px;height:${mark}px;font-size:${Math.round(mark * 0.7)}px">!</span></span>`
    );
  }

  // Who planned a recording: the profile's picture, or with a label the
  // label and the profile name.
  function profileBadge(r, size = 26, label = "") {
    if (!r.profile && !r.profileAvatar) return "";
    if (label) {
      return `<span class="prof-badge">${avatar(r.profileAvatar, size)}<span class="dim">${escape(label)}</span> <b>${escape(r.profile || "")}</b></span>`;
    }
    return `<span class="prof-badge" title="${escape("Profil " + (r.profile || ""))}">${avatar(r.profileAvatar, size)}</span>`;
  }

  function qualityBadge(rank) {
    const label = K.QUALITY_LABEL[rank] || "HD";
    return `<span class="qbadge q${escape(label.toLowerCase())}">${escape(label)}</span>`;
  }

  // A small picture for a recording: its cover, else the channel logo, else
  // the title as text.
  function smallCover(r) {
    const src = r.cover || r.channelLogo;
    if (src) return `<span class="thumb"><img src="${escape(src)}" alt="" loading="lazy"></span>`;
    return `<span class="thumb text">${escape(r.title || "")}</span>`;
  }

  // Asks before deleting; resolves true once the server deleted the
  // recording. A failed delete leaves the question open with its message.
  function confirmDelete(r) {
    return new Promise((resolve) => {
      const text =
        r.status === "scheduled"
          ? "Die geplante Aufnahme wird entfernt."
          : "Die Datei" +
            (Number(r.size) > 0 ? " (" + K.gb(r.size) + ")" : "") +
            " wird vom Speicher entfernt und ist auf allen Geräten weg. Das lässt sich nicht rückgängig machen.";
      const m = K.modal(
        `<h2>${escape("„" + (r.title || "") + "“ endgültig löschen?")}</h2>` +
          `<p class="dim">${escape(text)}</p>` +
          '<p class="form-msg error del-msg" role="alert"></p>' +
          '<div class="row end"><button type="button" class="btn" data-act="cancel">Abbrechen</button>' +
          '<button type="button" class="btn danger" data-act="delete">Löschen</button></div>',
        "confirm-delete"
      );
      const cancel = m.querySelector("[data-act=cancel]");
      cancel.focus();
      cancel.addEventListener("click", () => {
        m.close();
        resolve(false);
      });
      const del = m.querySelector("[data-act=delete]");
      del.addEventListener("click", async () => {
        del.disabled = true;
        try {
          await K.api("DELETE", "/api/recordings/" + encodeURIComponent(r.id));
        } catch (e) {
          del.disabled = false;
          m.querySelector(".del-msg").textContent = e.message;
          return;
        }
        m.close();
        resolve(true);
      });
    });
  }

  // "S1 E4 · " before an episode's name; season 1 when the server has none.
  function episodeTag(r) {
    return Number(r.episode) > 0 ? `S${Number(r.season) || 1} E${Number(r.episode)} · ` : "";
  }

  // Pictures that fail to load (a missing avatar, a channel icon of the
  // provider) are hidden instead of showing a broken image.
  document.addEventListener(
    "error",
    (ev) => {
      const t = ev.target;
      if (t && t.tagName === "IMG" && t.hasAttribute("data-hide-broken")) t.style.visibility = "hidden";
    },
    true
  );

  Object.assign(K, { avatar, profileBadge, qualityBadge, smallCover, confirmDelete, episodeTag });
})((window.KVL = window.KVL || {}));
