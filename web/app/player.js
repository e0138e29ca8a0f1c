// The player (#/play/<id>): HLS for finished recordings, the growing file
// through mpegts.js while recording, the watch position kept on the server.
(function (K) {
  "use strict";
  const { state, escape } = K;

  const CANT_PLAY = "Dieser Browser kann das Format nicht abspielen. Nutze Safari oder die Kavolin-App.";
  const SAVE_EVERY = 10000;

  function playerHtml(r) {
    let line = [r.channelName || "", K.when(r.start), K.gb(r.size)].filter(Boolean).join(" · ");
    if (r.profile) line += " · Profil " + r.profile;
    if (r.requester) line += " · geplant von „" + r.requester + "“";
    const title = Number(r.episode) > 0 ? `${r.series || r.title || ""} · S${Number(r.season) || 1} E${Number(r.episode)}` : r.title || "";
    const del =
      state.me.admin && r.status !== "recording"
        ? `<button type="button" class="btn danger" data-act="delete">${K.icon("trash", 18)} Löschen</button>`
        : "";
    return (
      '<div class="player-page">' +
      '<a class="link-btn back" href="#/aufnahmen">← Aufnahmen</a>' +
      `<video class="video" data-id="${escape(r.id)}" controls autoplay playsinline${r.cover ? ` poster="${escape(r.cover)}"` : ""}></video>` +
      `<h1>${escape(title)}</h1>` +
      `<p class="dim">${escape(line)}</p>` +
      (r.description ? `<p class="desc">${escape(r.description)}</p>` : "") +
      '<p class="error play-msg" role="alert"></p>' +
      (del ? `<div class="row">${del}</div>` : "") +
      "</div>"
    );
  }

  function showMessage() {
    const el = document.querySelector(".play-msg");
    if (el) el.textContent = CANT_PLAY;
  }

  // Picks the first way this browser can play the recording.
  function attach(video, r) {
    const id = encodeURIComponent(r.id);
    const hls = `/api/recordings/${id}/hls.m3u8`;
    const file = `/api/recordings/${id}/file`;
    const running = r.status === "recording";
    if (!running && video.canPlayType("application/vnd.apple.mpegurl")) {
      video.addEventListener("error", showMessage);
      video.src = hls;
      return "native";
    }
    if (!running && window.Hls && window.Hls.isSupported()) {
      const h = new window.Hls();
      h.on(window.Hls.Events.ERROR, (_, data) => {
        if (data && data.fatal) showMessage();
      });
      h.loadSource(hls);
      h.attachMedia(video);
      state.player = h;
      return "hls";
    }
    const m = window.mpegts;
    if (m && m.isSupported() && m.getFeatureList().mseLivePlayback) {
      // The whole file, not live: a running recording plays as a file that grows.
      // The server keeps the answer open while the recorder writes; the
      // library asks for later bytes with "from" when it resumes loading.
      const p = m.createPlayer(
        { type: "mpegts", isLive: false, url: new URL(file, location.href).href },
        { enableWorker: true, seekType: "param", seekParamStart: "from", seekParamEnd: "to" },
      );
      p.on(m.Events.ERROR, showMessage);
      p.attachMediaElement(video);
      p.load();
      const started = p.play();
      if (started && started.catch) started.catch(() => {}); // autoplay may be refused; the controls remain
      state.player = { destroy: () => p.destroy(), kind: "mpegts" };
      return "mpegts";
    }
    video.addEventListener("error", showMessage);
    video.src = file;
    return "file";
  }

  // Saves the position on time updates (at most every 10 s), pause, end and
  // when the page is left.
  function keepPosition(video, id) {
    let last = 0;
    const save = () => {
      const pos = video.currentTime;
      if (!(pos > 0)) return;
      last = Date.now();
      const dur = isFinite(video.duration) ? video.duration : 0;
      K.api("PUT", "/api/progress/" + encodeURIComponent(id), { pos, dur }).catch(() => {});
    };
    video.addEventListener("timeupdate", () => {
      if (Date.now() - last >= SAVE_EVERY) save();
    });
    video.addEventListener("pause", save);
    video.addEventListener("ended", save);
    last = Date.now();
    state.leavePlayer = save;
  }

  async function playerPage(id) {
    const mine = K.routeSeq();
    const [recs, progress] = await Promise.all([
      K.api("GET", "/api/recordings"),
      K.api("GET", "/api/progress").catch(() => ({})),
    ]);
    if (mine !== K.routeSeq()) throw new Error("stale");
    const r = recs.find((x) => x.id === id);
    if (!r) {
      K.go("#/aufnahmen");
      return;
    }
    // Always a fresh video element: a player is never carried over.
    state.shellHtml = "";
    K.shell("rec", playerHtml(r));
    const video = document.querySelector(".video");
    const p = progress && progress[id];
    const resume = p && !p.done ? Number(p.pos) || 0 : 0;
    if (resume > 5) {
      video.addEventListener("loadedmetadata", () => (video.currentTime = resume), { once: true });
    }
    video.dataset.source = attach(video, r);
    keepPosition(video, id);
    const del = document.querySelector(".player-page [data-act=delete]");
    if (del) {
      del.addEventListener("click", async () => {
        if (await K.confirmDelete(r)) K.go("#/aufnahmen");
      });
    }
  }

  K.definePage("player", playerPage);
})((window.KVL = window.KVL || {}));
