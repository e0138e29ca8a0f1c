// Waiting for the server to come back after a restart.
(function (K) {
  "use strict";
  const { sleep } = K;

  async function infoAnswers() {
    try {
      const res = await fetch("/api/info", { cache: "no-store", credentials: "same-origin" });
      return res.ok;
    } catch {
      return false;
    }
  }

  // Polls for up to about a minute; true as soon as the server answers.
  async function cameBack() {
    await sleep(1500);
    for (let i = 0; i < 60; i++) {
      if (await infoAnswers()) return true;
      await sleep(1000);
    }
    return false;
  }

  function restartNotice(sub) {
    return K.modal(
      '<div class="spinner" aria-hidden="true"></div>' +
        "<h2>Server startet neu …</h2>" +
        `<p class="dim restart-sub">${K.escape(sub)}</p>`,
      "restart-wait"
    );
  }

  // After a restore and after changes that restart the server: the page
  // reloads when the server is back, and after a minute in any case.
  async function waitForRestart() {
    restartNotice("Gleich wieder da.");
    await cameBack();
    location.reload();
  }

  // The restart button: asks, restarts, and reloads once the server is back.
  async function restartServer() {
    if (!confirm("Server jetzt neu starten? Laufende Aufnahmen gehen danach weiter.")) return;
    const m = restartNotice("Gleich wieder da – die Seite lädt sich selbst neu.");
    try {
      await K.api("POST", "/api/restart");
    } catch {
      // the wait below tells whether the server came back
    }
    if (await cameBack()) {
      location.reload();
      return;
    }
    m.querySelector(".spinner").remove();
    m.querySelector(".restart-sub").textContent = "Der Server antwortet noch nicht – Seite später neu laden.";
    const close = document.createElement("button");
    close.type = "button";
    close.className = "btn";
    close.textContent = "Schließen";
    close.addEventListener("click", () => m.close());
    m.querySelector(".modal-box").appendChild(close);
  }

  Object.assign(K, { waitForRestart, restartServer });
})((window.KVL = window.KVL || {}));
