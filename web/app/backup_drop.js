// The drop zone for a backup file, shared by the settings page and the
// wizard's restore step: a click or Enter opens the file chooser, a file can
// be dropped on it, and a file that is no .kvlbackup or ZIP is refused
// before anything is sent.
(function (K) {
  "use strict";

  const tr = (text) => (typeof window.trUI === "function" ? window.trUI(text) : text);

  function isBackupFile(file) {
    const n = (file.name || "").toLowerCase();
    return n.endsWith(".kvlbackup") || n.endsWith(".zip") || file.type === "application/zip";
  }

  // `zone` is the .drop element with its file input, .drop-title and
  // .drop-sub. `upload(file)` sends the file and answers the server's reply;
  // `done(reply)` goes on once the zone is idle again; `say(text)` shows a
  // message ("" clears it).
  function bindBackupDrop(zone, { idleTitle, say, upload, done }) {
    const input = zone.querySelector("input[type=file]");
    const title = zone.querySelector(".drop-title");
    const sub = zone.querySelector(".drop-sub");
    const idle = () => {
      zone.classList.remove("busy", "over");
      title.textContent = idleTitle;
      sub.textContent = "oder tippen, um eine Datei zu wählen";
    };
    const take = async (file) => {
      if (!file || zone.classList.contains("busy")) return;
      say("");
      if (!isBackupFile(file)) {
        say(tr("Das ist keine .kvlbackup-Datei"));
        return;
      }
      zone.classList.add("busy");
      title.textContent = "Wird geprüft …";
      sub.textContent = file.name;
      let reply;
      try {
        reply = await upload(file);
      } catch (e) {
        idle();
        if (e.message !== "401") say(tr(e.message));
        return;
      }
      idle();
      done(reply);
    };
    zone.addEventListener("click", () => {
      if (!zone.classList.contains("busy")) input.click();
    });
    zone.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" || ev.key === " ") {
        ev.preventDefault();
        zone.click();
      }
    });
    input.addEventListener("change", () => {
      const file = input.files && input.files[0];
      input.value = "";
      take(file);
    });
    zone.addEventListener("dragover", (ev) => {
      ev.preventDefault();
      if (!zone.classList.contains("busy")) zone.classList.add("over");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("over"));
    zone.addEventListener("drop", (ev) => {
      ev.preventDefault();
      zone.classList.remove("over");
      take(ev.dataTransfer && ev.dataTransfer.files && ev.dataTransfer.files[0]);
    });
  }

  Object.assign(K, { bindBackupDrop });
})((window.KVL = window.KVL || {}));
