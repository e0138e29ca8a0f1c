// Settings, account tab: the binding of this server to one vendor account,
// and releasing it.
(function (K) {
  "use strict";
  const { escape } = K;
  const S = K.settings;
  const { main, apiObject } = S;

  function tabAccount() {
    return '<section class="card"><h2>Kavolin-Konto</h2><div class="account-box"><p class="dim">Wird geladen …</p></div></section>';
  }

  async function loadAccount() {
    let a;
    try {
      a = await apiObject("GET", "/api/account");
    } catch {
      return; // the card stays at "Wird geladen …"
    }
    const box = main() && main().querySelector(".account-box");
    if (!box) return;
    const names = Array.isArray(a.names) ? a.names : [];
    if (a.bound) {
      box.innerHTML =
        `<p>Dieser Media Server gehört zu einem Kavolin-Konto · ${escape(a.profiles)} von ${escape(a.max)} Profilen verbunden` +
        (names.length ? ": " + escape(names.join(", ")) : "") +
        "</p><p class=\"dim\">Andere Konten können sich nicht verbinden.</p>" +
        '<div class="row"><button type="button" class="btn danger" data-act="release">Verbindung zum Konto trennen</button></div>';
      box.querySelector("[data-act=release]").addEventListener("click", () => releaseDialog(a, names));
    } else {
      box.innerHTML =
        "<p>Noch mit keinem Konto verbunden. Das erste Konto, das sich im Heimnetz verbindet, besitzt den Server (bis zu 5 Profile).</p>";
    }
  }

  function releaseDialog(a, names) {
    const m = K.modal(
      "<h2>Verbindung zum Konto trennen?</h2>" +
        `<p>Alle ${escape(a.profiles)} Profile werden getrennt` +
        (names.length ? ` (${escape(names.join(", "))})` : "") +
        ". Die Apps müssen sich danach im Heimnetz neu verbinden – auch mit einem anderen Konto.</p>" +
        '<p class="dim">Aufnahmen und geplante Aufnahmen bleiben erhalten.</p>' +
        '<div class="row end"><button type="button" class="btn ghost" data-act="cancel">Abbrechen</button>' +
        '<button type="button" class="btn danger" data-act="release-all">Alle Profile trennen</button></div>'
    );
    m.querySelector("[data-act=cancel]").addEventListener("click", () => m.close());
    m.querySelector("[data-act=release-all]").addEventListener("click", async (ev) => {
      ev.currentTarget.disabled = true;
      try {
        await K.api("POST", "/api/account/release");
      } catch (e) {
        K.report(e);
      }
      m.close();
      K.route();
    });
  }

  Object.assign(S, { accountTab: tabAccount, loadAccount });
})((window.KVL = window.KVL || {}));
