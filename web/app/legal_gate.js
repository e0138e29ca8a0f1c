// The legal texts in the page, and the consent gate that every user passes
// once per version of them.
(function (K) {
  "use strict";
  const { state, escape } = K;

  // The texts in the server's language, German when English is missing;
  // always in the order disclaimer, terms, privacy.
  function legalDocs() {
    const all = window.LEGAL || {};
    const lang = state.info && state.info.language === "en" ? "en" : "de";
    const set = all[lang] || all.de || {};
    return ["disclaimer", "terms", "privacy"].map((k) => set[k]).filter(Boolean);
  }

  function legalHtml() {
    return legalDocs()
      .map(
        (d) =>
          `<section class="legal-doc"><h3>${escape(d.title)}</h3>` +
          `<pre class="legal-text">${escape(String(d.body || "").trim())}</pre></section>`
      )
      .join("");
  }

  function currentVersion() {
    return typeof window.LEGAL_VERSION === "string" ? window.LEGAL_VERSION : "";
  }

  function legalGate() {
    if (document.querySelector(".gate")) return;
    const me = state.me;
    if (!me) return;
    const changed = Boolean(me.legal);
    const gate = K.modal(
      `<h2>${changed ? "Neue Nutzungsbedingungen und Datenschutzhinweise" : "Bitte einmal bestätigen"}</h2>` +
        `<p>Bitte lies den Haftungshinweis, die Nutzungsbedingungen und den Datenschutzhinweis${changed ? " – sie wurden geändert" : ""}.</p>` +
        `<div class="legal-box" tabindex="0">${legalHtml()}</div>` +
        '<label class="check"><input type="checkbox" name="agree">' +
        "<span>Ich stimme den Nutzungsbedingungen zu und habe den Haftungshinweis und den Datenschutz gelesen.</span></label>" +
        '<p class="note">Deine Entscheidung wird mit Datum, Uhrzeit, IP-Adresse und Browser gespeichert (Nachweis, siehe Datenschutz).</p>' +
        '<p class="form-msg error" role="alert"></p>' +
        '<div class="row end">' +
        '<button type="button" class="btn ghost" data-act="decline">Ablehnen und abmelden</button>' +
        '<button type="button" class="btn primary" data-act="accept">Zustimmen</button></div>',
      "gate wide"
    );
    const msg = gate.querySelector(".form-msg");
    const buttons = gate.querySelectorAll("button");
    const busy = (on) => buttons.forEach((b) => (b.disabled = on));

    gate.querySelector("[data-act=accept]").addEventListener("click", async () => {
      msg.textContent = "";
      if (!gate.querySelector("[name=agree]").checked) {
        msg.textContent = "Bitte zuerst das Kästchen ankreuzen.";
        return;
      }
      busy(true);
      try {
        await K.api("POST", "/api/legal/accept", { version: currentVersion() });
        await K.boot();
      } catch (e) {
        busy(false);
        if (e.message !== "401") msg.textContent = e.message;
        else gate.close();
        return;
      }
      gate.close();
      K.route();
    });

    gate.querySelector("[data-act=decline]").addEventListener("click", async () => {
      busy(true);
      try {
        await K.api("POST", "/api/legal/decline", { version: currentVersion() });
      } catch {
        // the server ends the session; declining goes on regardless
      }
      gate.close();
      state.me = null;
      state.reach = null;
      K.go("#/login");
    });
  }

  Object.assign(K, { legalDocs, legalHtml, legalGate });
})((window.KVL = window.KVL || {}));
