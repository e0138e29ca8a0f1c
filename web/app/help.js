// Help with questions and answers and the diagnostics report (#/hilfe), and
// the legal texts (#/rechtliches). Both also open without login.
(function (K) {
  "use strict";
  const { state, escape } = K;
  const tr = (text) => (typeof window.trUI === "function" ? window.trUI(text) : text);

  const MESSAGE_MAX = 4000;
  const CONTACT_MAX = 200;

  let category = "all";

  // [category, [[question, answer], …]]
  const FAQ = [
    ["Erste Schritte", [
      ["Was macht der Kavolin Media Server?",
        "Er nimmt rund um die Uhr aus deinem IPTV-Zugang auf und stellt die Aufnahmen allen deinen Kavolin-Apps und dieser Weboberfläche bereit. Geplant wird in den Apps oder hier unter „Programm planen“."],
      ["Wie verbinde ich eine App mit dem Server?",
        "Handy oder Fernseher ins gleiche WLAN wie den Server bringen, in der App die Aufnahme-Einstellungen öffnen und den angezeigten Code hier unter „Verbundene Profile“ bestätigen."],
      ["Unter welcher Adresse erreiche ich die Weboberfläche?",
        "Im Heimnetz immer unter kavolin.local. Klappt das nicht, nimm die IP-Adresse aus dem Menü-Symbol des Servers oder aus der Übersicht."],
      ["Was bedeutet die Anzeige oben rechts in der Übersicht?",
        "Grün „Online · im Heimnetz und unterwegs“: Die Apps erreichen den Server überall. Orange „Online · nur im Heimnetz ⚠“: Fernzugriff ist an, aber von außen kommt keine Verbindung durch. Grün „Online · nur im Heimnetz“: Fernzugriff ist aus."],
      ["Kann ich die Weboberfläche von unterwegs öffnen?",
        "Nein, die Weboberfläche gibt es nur im Heimnetz. Von unterwegs verbinden sich nur deine Kavolin-Apps."],
      ["Wie bekomme ich Updates?",
        "Unter Einstellungen → Updates mit einem Klick. Läuft gerade eine Aufnahme, kannst du wählen, ob das Update danach automatisch installiert wird."],
      ["Kann ich die Oberfläche auf Englisch umstellen?",
        "Ja: Einstellungen → Allgemein → Sprache. Die Seite lädt sich danach neu."],
    ]],
    ["Anmelden & Benutzer", [
      ["Warum sehe ich beim Anmelden die Namen aller Benutzer?",
        "Die Anmeldung bietet die Benutzer dieses Servers zum Antippen an. Das ist unbedenklich, weil die Weboberfläche nur im Heimnetz erreichbar ist."],
      ["Was bedeutet „Angemeldet bleiben“?",
        "Du bleibst in diesem Browser 90 Tage angemeldet. Ohne den Haken endet die Anmeldung, wenn du den Browser schließt, spätestens nach 12 Stunden."],
      ["Ich habe mein Passwort vergessen.",
        "Ein anderer Admin kann dir unter „Benutzer“ ein neues Passwort setzen. Gibt es keinen, sende einen Diagnose-Bericht und nenne die Bericht-Nr."],
      ["Warum soll ich den Bedingungen erneut zustimmen?",
        "Wenn sich die Texte ändern, wirst du einmal neu gefragt. Wer ablehnt, wird abgemeldet. Jede Entscheidung wird gespeichert und ist für Admins sichtbar."],
      ["Warum kann sich ein anderes Konto nicht verbinden?",
        "Ein Media Server gehört zu einem Kavolin-Konto mit bis zu 5 Profilen. Unter Einstellungen → Konto kannst du den Server freigeben."],
    ]],
    ["Aufnahmen", [
      ["Kann ich meine Aufnahmen im Browser schauen?",
        "Ja, im Heimnetz über die Website von Kavolin – für Profile, die schon mit dem Server verbunden sind. Von unterwegs geht das noch nicht."],
      ["Wo liegen meine Aufnahmen?",
        "Im Aufnahme-Ordner (Einstellungen → Aufnahmen), ein Ordner pro Sendung, Filme im Ordner „Filme“."],
      ["Warum steht bei einer Aufnahme „Wartet: keine Verbindung frei“?",
        "Dein Anbieter erlaubt nur eine bestimmte Zahl gleichzeitiger Verbindungen. Der Server wartet lieber, statt jemandem mitten im Fernsehen die Verbindung wegzunehmen."],
      ["Was bedeutet „teilweise“ bei einer Aufnahme?",
        "Die Aufnahme hat Lücken, weil der Stream unterbrochen war. Läuft die Folge noch einmal, wird sie automatisch ersetzt."],
      ["Was ist „Nachträglich aufnehmen“?",
        "Eine Aufnahme aus dem Archiv deines Anbieters für Sendungen, die schon gelaufen sind – das geht schneller als in Echtzeit."],
      ["Was passiert mit geplanten Aufnahmen, wenn ein Profil gelöscht wird?",
        "Die geplanten Aufnahmen dieses Profils entfallen, fertige bleiben. Wird nur das Konto freigegeben, bleiben beide."],
      ["Was passiert bei einem Update oder Neustart während einer Aufnahme?",
        "Die Aufnahme hält kurz an und geht danach in derselben Datei weiter."],
    ]],
    ["Unterwegs (Fernzugriff)", [
      ["Wie schaue ich Aufnahmen von unterwegs?",
        "Fernzugriff unter Einstellungen → Fernzugriff einschalten, der Anleitung dort folgen, mit „Neu prüfen“ kontrollieren und die App einmal zu Hause öffnen."],
      ["„Von außen nicht erreichbar“ – was tun?",
        "Häufige Ursachen sind ein ausgeschaltetes UPnP, ein Kabelmodem vor dem Router oder ein Anschluss ohne eigene IPv4-Adresse. Der Server zeigt unter Einstellungen → Fernzugriff die passenden Schritte für deinen Router."],
      ["Warum fragt die App nach mobilen Daten?",
        "Die Apps spielen Aufnahmen über mobile Daten erst ab, nachdem sie dich einmal gefragt haben – Videos verbrauchen viel Datenvolumen."],
    ]],
    ["Datensicherung", [
      ["Wie sichere ich meine Einstellungen?",
        "Der Server sichert sich jeden Tag automatisch und hebt die Sicherungen 14 Tage auf. Eine vollständige Sicherung lädst du unter Einstellungen → System & Sicherung herunter und stellst sie dort auch wieder her."],
      ["Werden meine Aufnahmen mitgesichert?",
        "Nein, nur der Server selbst. Deine Videodateien kopierst du bitte selbst."],
    ]],
    ["Datenschutz & Rechtliches", [
      ["Welche Daten gehen an den Entwickler?",
        "Nur was der Fernzugriff braucht und – wenn du ihn sendest – ein Diagnose-Bericht. Passwörter und IPTV-Zugangsdaten sind nie dabei."],
      ["Was ist die Bericht-Nr. (KVL-…)?",
        "Die Nummer, die nach dem Senden eines Diagnose-Berichts erscheint. Nenne sie, wenn du den Entwickler kontaktierst."],
    ]],
  ];

  function loggedIn() {
    return Boolean(state.me && state.me.type === "user");
  }

  function faqHtml() {
    let out =
      '<div class="chips">' +
      `<button type="button" class="chip${category === "all" ? " on" : ""}" data-cat="all">Alle</button>` +
      FAQ.map(([c]) => `<button type="button" class="chip${category === c ? " on" : ""}" data-cat="${escape(c)}">${escape(c)}</button>`).join("") +
      "</div>";
    for (const [c, entries] of FAQ) {
      if (category !== "all" && category !== c) continue;
      out +=
        `<section class="card faq"><h2>${escape(c)}</h2>` +
        entries.map(([q, a]) => `<details class="faq-entry"><summary>${escape(q)}</summary><p>${escape(a)}</p></details>`).join("") +
        "</section>";
    }
    return out;
  }

  function reportHtml() {
    if (!loggedIn()) {
      return '<section class="card report"><h2>Problem melden</h2><p class="dim">Einen Diagnose-Bericht an den Entwickler kannst du nach dem Anmelden hier senden.</p></section>';
    }
    return (
      '<section class="card report"><h2>Problem melden</h2>' +
      "<p class=\"dim\">Der Bericht enthält technische Daten (Version, System, Einstellungen, Netzwerkstatus mit gekürzten IP-Adressen, letzte Fehler) – " +
      "nie Passwörter, Schlüssel oder IPTV-Zugangsdaten.</p>" +
      '<form class="form report-form" novalidate>' +
      `<label class="field"><span>Was klappt nicht?</span><textarea name="message" rows="4" maxlength="${MESSAGE_MAX}"></textarea></label>` +
      `<label class="field"><span>E-Mail für Rückfragen (freiwillig)</span><input type="email" name="contact" maxlength="${CONTACT_MAX}" autocomplete="email"></label>` +
      '<label class="check"><input type="checkbox" name="includeLog" checked><span>Protokoll mitsenden (die letzten 300 Einträge – kann Sendungstitel und Profilnamen enthalten)</span></label>' +
      '<p class="form-msg error" role="alert"></p>' +
      '<button type="submit" class="btn primary">Bericht senden</button>' +
      '<p class="hint">Mit dem Senden willigst du ein, dass der Bericht zur Fehlersuche gespeichert wird (höchstens 12 Monate). ' +
      '<a href="#/rechtliches">Datenschutz</a></p></form></section>'
    );
  }

  function helpHtml() {
    const version = (state.info && state.info.version) || "";
    return (
      `<div class="page-head"><div><h1>Hilfe</h1><p class="dim">Häufige Fragen${loggedIn() ? " und Kontakt zum Entwickler" : ""}</p></div></div>` +
      faqHtml() +
      reportHtml() +
      '<section class="card"><h2>Rechtliches</h2><p>Nutzungsbedingungen, Haftungshinweis und Datenschutz.</p>' +
      '<div class="row"><a class="btn" href="#/rechtliches">Ansehen</a></div>' +
      `<p class="dim">Kavolin Media Server ${escape(version)}</p></section>`
    );
  }

  async function helpPage() {
    if (!K.pageFrame("help", helpHtml())) return;
    const main = document.querySelector(".main");
    main.querySelectorAll(".chip").forEach((b) =>
      b.addEventListener("click", () => {
        category = b.dataset.cat;
        helpPage().catch(K.report);
      })
    );
    const form = main.querySelector(".report-form");
    if (form) {
      form.addEventListener("submit", (ev) => {
        ev.preventDefault();
        sendReport(form);
      });
    }
  }

  async function sendReport(form) {
    const msg = form.querySelector(".form-msg");
    const message = form.elements.message.value;
    msg.textContent = "";
    if (!message.trim()) {
      msg.textContent = "Beschreibe bitte kurz, was nicht klappt.";
      return;
    }
    const button = form.querySelector("button[type=submit]");
    button.disabled = true;
    button.textContent = "Wird gesendet …";
    let a;
    try {
      a = await K.api("POST", "/api/diagnostics", {
        message: message.slice(0, MESSAGE_MAX),
        contact: form.elements.contact.value.trim().slice(0, CONTACT_MAX),
        includeLog: form.elements.includeLog.checked,
      });
      if (!a || typeof a !== "object" || Array.isArray(a) || !a.code) throw new Error("Keine gültige Antwort vom Server");
    } catch (e) {
      button.disabled = false;
      button.textContent = "Bericht senden";
      if (e.message !== "401") msg.textContent = tr(e.message);
      return;
    }
    const card = form.closest(".report");
    card.innerHTML =
      "<h2>Danke – Bericht gesendet</h2>" +
      `<p>Deine Bericht-Nr.: <span class="report-code mono">${escape(a.code)}</span></p>` +
      '<p class="dim">Nenne diese Nummer, wenn du den Entwickler kontaktierst.</p>';
  }

  function legalPage() {
    const current = typeof window.LEGAL_VERSION === "string" ? window.LEGAL_VERSION : "";
    const stand = loggedIn() ? "Zugestimmt: Stand " + (state.me.legal || "–") : "Stand " + current;
    const html =
      '<p><a href="#/hilfe" class="back-link">← Hilfe</a></p>' +
      `<div class="page-head"><div><h1>Rechtliches</h1><p class="dim legal-stand">${escape(stand)}</p></div></div>` +
      `<section class="card legal-page">${K.legalHtml()}</section>`;
    K.pageFrame("help", html);
  }

  K.definePage("help", helpPage);
  K.definePage("legal", legalPage);
})((window.KVL = window.KVL || {}));
