// Settings (#/einstellungen/<tab>, admins): all tabs are drawn at once from one
// settings record and only the chosen one shows. Every change saves itself
// shortly after it is made; there is no save button.
(function (K) {
  "use strict";
  const { state, escape } = K;
  const tr = (text) => (typeof window.trUI === "function" ? window.trUI(text) : text);

  const DEFAULT_PORT = 8443;
  const TYPE_DELAY = 700; // ms after the last keystroke before a save

  const page = {
    tab: "allgemein",
    settings: null,
    savedPort: DEFAULT_PORT, // the remote port last saved
    remoteAtLoad: false,
    typeTimer: null,
    saving: Promise.resolve(),
    net: null, // last GET /api/netstatus
    update: null, // last update state
    updateMsg: "", // message of the last failed update check
  };

  // Routes of features that a server may not have yet answer with the web
  // page instead of JSON; a JSON object is the only good answer here.
  async function apiObject(method, path, body) {
    const a = await K.api(method, path, body);
    if (!a || typeof a !== "object" || Array.isArray(a)) throw new Error("Keine gültige Antwort vom Server");
    return a;
  }

  // ---- Values ----

  // Seconds as minutes with a decimal comma, and back.
  function minutesText(seconds) {
    return String((Number(seconds) || 0) / 60).replace(".", ",");
  }
  function secondsOf(text) {
    const t = String(text || "").trim().replace(",", ".");
    const n = t === "" ? 0 : Number(t);
    if (!Number.isFinite(n)) return 0;
    return Math.max(0, Math.round(n * 60));
  }
  function portOf(text) {
    const t = String(text || "").trim();
    const n = /^\d+$/.test(t) ? Number(t) : NaN;
    return Number.isFinite(n) && n > 0 ? n : DEFAULT_PORT;
  }

  // Phones and tablets: the recording folder lies on the server computer.
  function isPhone() {
    const ua = navigator.userAgent || "";
    if (/Mobi|Android|iPhone|iPad/.test(ua)) return true;
    return navigator.maxTouchPoints > 1 && ua.includes("Macintosh");
  }

  const germanDateTime = (t) => {
    const d = K.toDate(t);
    return d ? d.toLocaleString("de-DE", { day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit" }) : "";
  };
  const zeroTime = (t) => !t || String(t).startsWith("0001");
  // A backup's day ("2026-11-13") is the server's local date: written as it
  // stands, never moved through a time zone.
  const germanDay = (day) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day));
    return m ? `${m[3]}.${m[2]}.${m[1]}` : String(day);
  };

  // ---- Markup ----

  function saveLine(tab, text = "Änderungen werden automatisch gespeichert.") {
    return `<p class="save-line" data-save="${tab}">${escape(text)}</p>`;
  }

  function tabGeneral(s) {
    return (
      '<section class="card"><h2>Server</h2><div class="form">' +
      `<label class="field"><span>Name des Servers</span><input type="text" name="serverName" maxlength="64" value="${escape(s.serverName)}"></label>` +
      '<label class="field"><span>Sprache</span><select name="language">' +
      `<option value="de"${s.language !== "en" ? " selected" : ""}>Deutsch</option>` +
      `<option value="en"${s.language === "en" ? " selected" : ""}>English</option></select></label>` +
      '<label class="field"><span>Eigener TMDB-Schlüssel (freiwillig)</span>' +
      `<input type="text" name="tmdbKey" maxlength="200" autocomplete="off" spellcheck="false" placeholder="leer = Schlüssel der Kavolin-App" value="${escape(s.tmdbKey)}"></label>` +
      saveLine("allgemein") +
      "</div></section>" +
      '<section class="card"><h2>IPTV-Zugang</h2>' +
      "<p>Den IPTV-Zugang musst du hier nicht eingeben: Jede verbundene Kavolin-App überträgt ihn automatisch, " +
      "sobald sie sich mit dem Media Server verbindet.</p></section>"
    );
  }

  function tabRecordings(s) {
    const folder = isPhone()
      ? ""
      : '<div class="field folder-row"><span>Aufnahme-Ordner</span><div class="row">' +
        `<input type="text" name="recordDir" maxlength="1024" spellcheck="false" value="${escape(s.recordDir)}">` +
        '<button type="button" class="btn" data-act="choose-folder">Ordner wählen …</button></div>' +
        '<p class="hint folder-hint">Öffnet den Finder (Mac) bzw. Explorer (Windows) auf dem Rechner, auf dem der Server läuft.</p></div>';
    return (
      '<section class="card"><h2>Aufnahmen</h2><div class="form">' +
      folder +
      '<div class="grid two">' +
      `<label class="field"><span>Vorlauf (Min)</span><input type="text" name="padBefore" inputmode="decimal" maxlength="10" value="${escape(minutesText(s.padBefore))}"></label>` +
      `<label class="field"><span>Nachlauf (Min)</span><input type="text" name="padAfter" inputmode="decimal" maxlength="10" value="${escape(minutesText(s.padAfter))}"></label>` +
      "</div>" +
      '<p class="hint">Aufnahmen beginnen so viele Minuten früher und enden so viele Minuten später als die Sendung laut Programm – ' +
      "so fehlt nichts, wenn der Sender verschiebt.</p>" +
      saveLine("aufnahmen") +
      "</div></section>"
    );
  }

  function nasTarget() {
    const ip = String((state.info && state.info.ip) || "");
    const cut = ip.lastIndexOf(":");
    const host = cut > 0 ? ip.slice(0, cut) : "";
    const port = cut > 0 ? ip.slice(cut + 1) : "";
    return `HTTP · ${host || "IP"} · ${port || "8790"}`;
  }

  function tabRemote(s) {
    return (
      '<section class="card"><h2>Fernzugriff</h2>' +
      "<p>Mit Fernzugriff erreichen deine Kavolin-Apps den Media Server auch von unterwegs. Der Server öffnet dafür selbst einen Port " +
      "am Router (UPnP) und nutzt IPv6, wo es das gibt. Die Verbindung ist mit dem eigenen Zertifikat des Servers verschlüsselt, " +
      "dem nur deine Apps vertrauen.</p>" +
      '<div class="form">' +
      `<label class="check switch"><input type="checkbox" name="remoteOn"${s.remoteOn ? " checked" : ""}><span>Fernzugriff erlauben</span></label>` +
      '<p class="hint">Die Weboberfläche bleibt im Heimnetz – von unterwegs verbinden sich nur deine Kavolin-Apps.</p>' +
      `<label class="field narrow-field"><span>Port für unterwegs</span><input type="text" name="remotePort" inputmode="numeric" maxlength="5" placeholder="8443" value="${escape(page.savedPort)}"></label>` +
      '<p class="hint">Standard ist 8443. Ändern nur, wenn der Port schon belegt ist oder du einen anderen möchtest – der Server startet dann kurz neu.</p>' +
      "</div></section>" +
      '<section class="card"><div class="card-head"><h2>Adressen</h2><div class="row">' +
      saveLine("fernzugriff", "") +
      '<button type="button" class="btn" data-act="recheck">Neu prüfen</button></div></div>' +
      '<div class="net-box"><p class="dim">Prüfe Router und Adressen …</p></div>' +
      '<div class="porttest-box"></div></section>' +
      '<section class="card guide-box" hidden></section>' +
      '<section class="card"><details class="own-domain"><summary>Eigene Domain (optional, z. B. über den Reverse Proxy deines NAS)</summary>' +
      "<p>Wenn du schon eine eigene Adresse mit gültigem Zertifikat hast, kann dein NAS die Verbindungen an den Media Server weiterreichen:</p>" +
      "<ul><li><b>Synology:</b> Systemsteuerung → Anmeldeportal → Erweitert → Reverse Proxy → Erstellen; Quelle HTTPS mit deiner Domain, " +
      `Ziel <code>${escape(nasTarget())}</code>.</li>` +
      "<li><b>QNAP:</b> Systemsteuerung → Netzwerk- und Dateidienste → Reverse Proxy → Hinzufügen; Quelle HTTPS mit deiner Domain, " +
      `Ziel <code>${escape(nasTarget())}</code>.</li></ul>` +
      '<div class="form"><label class="field"><span>Externe Adresse</span>' +
      `<input type="text" inputmode="url" name="remoteUrl" maxlength="300" spellcheck="false" placeholder="https://mein-nas.example.com" value="${escape(s.remoteUrl)}"></label>` +
      '<div class="row"><button type="button" class="btn" data-act="remote-test">Adresse prüfen</button><span class="remote-test-msg"></span></div></div>' +
      "</details></section>"
    );
  }

  function tabAccount() {
    return '<section class="card"><h2>Kavolin-Konto</h2><div class="account-box"><p class="dim">Wird geladen …</p></div></section>';
  }

  function tabSystem() {
    const address = "http://" + ((state.info && state.info.address) || "kavolin.local");
    return (
      '<section class="card"><h2>Server</h2>' +
      `<p>Im Heimnetz ist der Media Server immer unter <a href="${escape(address)}" class="mono">${escape(address)}</a> erreichbar – ` +
      "auch wenn sich seine IP-Adresse ändert.</p>" +
      "<p class=\"dim\">Laufende Aufnahmen halten beim Neustart kurz an und gehen danach in derselben Datei weiter.</p>" +
      '<div class="row"><button type="button" class="btn" data-act="restart">Server neu starten</button></div></section>' +
      '<section class="card"><h2>Datensicherung</h2><div class="backup-box"><p class="dim">Wird geladen …</p></div></section>'
    );
  }

  function tabUpdates() {
    return (
      '<section class="card"><div class="card-head"><h2>Updates</h2>' +
      '<button type="button" class="btn" data-act="update-check">Nach Updates suchen</button></div>' +
      '<div class="update-box"><p class="dim">Wird geladen …</p></div></section>'
    );
  }

  function pageHtml(s) {
    const tabs = {
      allgemein: tabGeneral(s),
      aufnahmen: tabRecordings(s),
      fernzugriff: tabRemote(s),
      konto: tabAccount(s),
      system: tabSystem(s),
      updates: tabUpdates(s),
    };
    const title = (K.SETTINGS_TABS.find(([k]) => k === page.tab) || K.SETTINGS_TABS[0])[1];
    let out =
      `<div class="page-head"><div><h1>${escape(title)}</h1>` +
      '<p class="dim">Einstellungen · gilt nur für diesen Server · Änderungen werden automatisch gespeichert</p></div></div>';
    for (const [key] of K.SETTINGS_TABS) {
      out += `<div class="settings-tab" data-tab="${key}"${key === page.tab ? "" : " hidden"}>${tabs[key]}</div>`;
    }
    return out;
  }

  // ---- Page ----

  async function settingsPage(tab) {
    const mine = K.routeSeq();
    const s = await K.api("GET", "/api/settings");
    if (mine !== K.routeSeq()) return;
    page.tab = tab || "allgemein";
    page.settings = s;
    page.savedPort = Number(s.remotePort) > 0 ? Number(s.remotePort) : DEFAULT_PORT;
    page.remoteAtLoad = Boolean(s.remoteOn);
    clearTimeout(page.typeTimer);
    if (!K.shell("gear", pageHtml(s))) return;
    bind(document.querySelector(".main"));
    if (page.tab === "updates") updateCheck();
    loadBackups();
    loadAccount();
    if (page.tab === "fernzugriff") netCheck(true).then(() => portTest());
  }

  function main() {
    return document.querySelector(".main");
  }

  function bind(root) {
    const typed = ["serverName", "tmdbKey", "recordDir", "padBefore", "padAfter"];
    for (const name of typed) {
      const el = root.querySelector(`[name=${name}]`);
      if (!el) continue;
      el.addEventListener("input", () => {
        clearTimeout(page.typeTimer);
        page.typeTimer = setTimeout(() => save(false), TYPE_DELAY);
      });
      // Leaving a changed field saves at once.
      el.addEventListener("change", () => save(false));
    }
    root.querySelector("[name=language]").addEventListener("change", () => save(false));
    for (const name of ["remoteOn", "remotePort", "remoteUrl"]) {
      root.querySelector(`[name=${name}]`).addEventListener("change", () => save(true));
    }
    root.querySelector("[data-act=choose-folder]")?.addEventListener("click", chooseFolder);
    root.querySelector("[data-act=recheck]").addEventListener("click", () => netCheck(true).then(() => portTest()));
    root.querySelector("[data-act=remote-test]").addEventListener("click", remoteTest);
    root.querySelector("[data-act=restart]").addEventListener("click", () => K.restartServer());
    root.querySelector("[data-act=update-check]").addEventListener("click", (ev) => {
      ev.currentTarget.disabled = true;
      updateCheck().finally(() => {
        const b = main() && main().querySelector("[data-act=update-check]");
        if (b) b.disabled = false;
      });
    });
  }

  // ---- Autosave ----

  function field(name) {
    const el = main() && main().querySelector(`[name=${name}]`);
    return el ? el : null;
  }

  function saveMessage(text, cls) {
    const el = main() && main().querySelector(`.save-line[data-save="${page.tab}"]`);
    if (!el) return;
    el.textContent = text;
    el.className = "save-line" + (cls ? " " + cls : "");
  }

  // Saves run one after the other, each with the values on screen then.
  function save(remote) {
    clearTimeout(page.typeTimer);
    const run = page.saving.then(() => saveNow(remote));
    page.saving = run.catch(() => {});
    return run;
  }

  async function saveNow(remote) {
    if (!field("serverName")) return; // the page was left
    const portField = field("remotePort");
    const port = portOf(portField.value);
    const portChanged = port !== page.savedPort;
    if (portChanged && !confirm(`Port für unterwegs auf ${port} ändern? Der Server startet dafür kurz neu.`)) {
      portField.value = String(page.savedPort);
      return;
    }
    const s = page.settings;
    const recordDir = field("recordDir");
    const body = {
      serverName: field("serverName").value,
      language: field("language").value,
      recordDir: recordDir ? recordDir.value.trim() : s.recordDir,
      padBefore: secondsOf(field("padBefore").value),
      padAfter: secondsOf(field("padAfter").value),
      tmdbKey: field("tmdbKey").value,
      remoteUrl: field("remoteUrl").value,
      remoteOn: field("remoteOn").checked,
      remotePort: port,
    };
    try {
      await K.api("PUT", "/api/settings", body);
    } catch (e) {
      if (e.message !== "401") saveMessage("Nicht gespeichert: " + e.message, "error");
      return;
    }
    Object.assign(s, body);
    if (portChanged) {
      page.savedPort = port;
      K.waitForRestart();
      return;
    }
    const oldLanguage = state.info && state.info.language;
    try {
      const res = await fetch("/api/info", { credentials: "same-origin", cache: "no-store" });
      if (res.ok) state.info = await res.json();
    } catch {
      // the saved values stand; the frame keeps the old name until the next load
    }
    if (state.info && (state.info.language || "de") !== (oldLanguage || "de")) {
      location.reload();
      return;
    }
    const brandName = state.info && state.info.name;
    document.querySelectorAll(".brand-text small").forEach((el) => (el.textContent = brandName || "Media Server"));
    saveMessage("✓ Gespeichert", "ok");
    if (remote) {
      setTimeout(async () => {
        await netCheck(true);
        await portTest();
        K.checkReach();
      }, 300);
    }
  }

  async function chooseFolder(ev) {
    const button = ev.currentTarget;
    const hint = main().querySelector(".folder-hint");
    button.disabled = true;
    hint.textContent = "Ordner-Fenster ist auf dem Server-Rechner geöffnet …";
    try {
      const a = await apiObject("POST", "/api/choose-folder");
      hint.textContent = "Gewählt: " + a.path;
      const input = field("recordDir");
      if (input) input.value = a.path;
      await save(false);
    } catch (e) {
      if (e.message !== "401") hint.textContent = e.message;
    } finally {
      button.disabled = false;
    }
  }

  // ---- Remote access ----

  function mark(ok, text) {
    return `<p class="mark ${ok ? "ok" : "warn"}">${ok ? "✓" : "✕"} ${escape(text)}</p>`;
  }

  // The router's make, from its name and the internet provider.
  function routerKind(net) {
    const router = String(net.router || "").toLowerCase();
    const isp = String(net.isp || "").toLowerCase();
    if (router.includes("fritz")) return "fritz";
    if (router.includes("deco")) return "deco";
    if (router.includes("speedport")) return "speedport";
    if (router.includes("homebox") || (isp === "o2" && router.includes("o2"))) return "o2";
    if (/cga\d|tg\d{4}|vodafone|station|vantiva|technicolor|sagem/.test(router)) return "vodafone";
    return "";
  }

  const GUIDE = {
    fritz: {
      upnp: "FRITZ!Box: Internet → Freigaben → Portfreigaben → dieses Gerät → „Selbstständige Portfreigaben für dieses Gerät erlauben“",
      manual: "FRITZ!Box: Internet → Freigaben → Portfreigaben → „Gerät für Freigaben hinzufügen“ → dieses Gerät wählen → „Neue Freigabe“ → Portfreigabe, Protokoll TCP, Port wie unten; Haken bei IPv4 und IPv6 setzen",
      v6: "FRITZ!Box: in der Portfreigabe den Haken „IPv6“ setzen (gleiche Freigabe wie oben)",
    },
    deco: {
      upnp: "Deco-App: Mehr → Erweitert → UPnP",
      manual: "Deco-App: Mehr → Erweitert → NAT-Weiterleitung → Portfreigabe → Hinzufügen",
      v6: "Deco-App: Mehr → Erweitert → IPv6 einschalten. Hängt das Deco-System hinter einem anderen Router, den Access-Point-Modus nutzen oder den Server per Kabel an den Internet-Router anschließen.",
    },
    speedport: {
      upnp: "Speedport: Heimnetz → Heimnetz (LAN) → UPnP",
      manual: "Speedport: Internet → Portfreischaltung → „Neue Regel“",
      v6: "Speedport: Internet → Portfreischaltung → IPv6-Freigabe für dieses Gerät anlegen",
    },
    o2: {
      upnp: "o2 HomeBox: Netzwerk → UPnP",
      manual: "o2 HomeBox: Netzwerk → NAT → Portfreigabe",
      v6: "o2 HomeBox: Netzwerk → IPv6 → Firewall-Ausnahme für dieses Gerät",
    },
    vodafone: {
      upnp: "Vodafone Station: Internet → Port-Weiterleitung bzw. Einstellungen → UPnP",
      manual: "Vodafone Station: Internet → Port-Weiterleitung → Regel für IPv4 hinzufügen (Protokoll TCP, Port wie unten); bei DS-Lite stattdessen Internet → IPv6 Host Exposure mit MAC-Adresse, Port und Protokoll TCP",
      v6: "Vodafone Station: Internet → IPv6 Host Exposure → Hinzufügen: MAC-Adresse dieses Geräts, Port wie unten, Protokoll TCP",
    },
  };

  function infoBox(rows) {
    return (
      '<dl class="info-box">' +
      rows.map(([k, v]) => `<div><dt>${escape(k)}</dt><dd class="mono">${escape(v)}</dd></div>`).join("") +
      "</dl>"
    );
  }

  function guideHtml(a) {
    const net = a.net || {};
    const kind = routerKind(net);
    const port = a.port || page.savedPort;
    const mac = a.lanMac || "–";
    const on = field("remoteOn") ? field("remoteOn").checked : page.settings.remoteOn;
    const endpoints = Array.isArray(a.endpoints) ? a.endpoints : [];
    let out = "<h2>So richtest du es ein</h2>";
    const seen = [];
    if (net.isp) seen.push("Anbieter: " + net.isp);
    if (net.router) seen.push("Router: " + net.router + (kind === "vodafone" ? " (Vodafone Station)" : ""));
    if (seen.length) {
      out +=
        `<p class="dim">Erkannt: ${escape(seen.join(" · "))}</p>` +
        '<p class="hint">Die Hinweise passen zu den üblichen Menüs dieses Geräts – je nach Software-Stand können Namen abweichen (ohne Gewähr).</p>';
    }
    const steps = [];
    if (!on) steps.push("Schalte oben <b>„Fernzugriff erlauben“</b> ein – das wird sofort gespeichert.");
    if (endpoints.length && net.mapped && !net.unsure) {
      steps.push("<b>Fertig – der Port ist offen.</b> Zum Testen am Handy das WLAN ausschalten und in der Kavolin-App die Aufnahmen öffnen.");
    } else {
      steps.push(
        "Gib diesem Gerät im Router eine <b>feste IP-Adresse</b> (oft „Immer die gleiche IPv4-Adresse zuweisen“)." +
          infoBox([["IP-Adresse", a.lanIp || "–"], ["MAC-Adresse", mac]])
      );
      if (a.privateMac) {
        steps.push(
          '<span class="warn">Dieses Gerät nutzt im WLAN eine private (zufällige) Adresse, die sich ändern kann.</span> ' +
            "Schalte sie aus: Systemeinstellungen → WLAN → Details zum Netzwerk → „Private WLAN-Adresse“ aus. " +
            "Besser noch: den Server per Kabel anschließen."
        );
      }
      if (!net.mapped && !net.cgnat) {
        const g = GUIDE[kind];
        steps.push(
          "Erlaube im Router <b>UPnP</b> für dieses Gerät, dann öffnet der Server den Port selbst: " +
            escape(g ? g.upnp : "bei den meisten Routern unter Heimnetz, Netzwerk oder Freigaben → UPnP.") +
            "<br>Oder lege die <b>Portweiterleitung</b> von Hand an: " +
            escape(g ? g.manual : "im Router unter Portfreigabe, Portweiterleitung oder NAT eine neue Regel anlegen.") +
            infoBox([["Gerät", a.lanIp || "–"], ["MAC-Adresse", mac], ["Protokoll", "TCP"], ["Port außen", String(port)], ["Port innen", String(port)]])
        );
      }
      if (net.v6 && !endpoints.some((e) => String(e).includes("["))) {
        const g = GUIDE[kind];
        steps.push(
          "Erlaube <b>eingehende IPv6-Verbindungen</b> zu diesem Gerät: " +
            escape(g ? g.v6 : "Im Router eine IPv6-Freigabe (Firewall-Ausnahme) für dieses Gerät anlegen.") +
            infoBox([["MAC-Adresse", mac], ["Protokoll", "TCP"], ["Port", String(port)]])
        );
      }
      if (net.unsure) {
        steps.push(
          "Vor deinem Router hängt noch ein Gerät, zum Beispiel ein <b>Kabelmodem</b>. Auch dort muss der Port an deinen Router weitergeleitet werden." +
            infoBox([["Ziel", "dein Router (WLAN-System)"], ["Protokoll", "TCP"], ["Port", String(port)]]) +
            "Einfacher: im vorderen Gerät deinen Router als „Exposed Host“/DMZ eintragen oder das Gerät in den Bridge-Modus schalten."
        );
      }
      if (net.cgnat) {
        steps.push(
          "Dein Anschluss hat <b>keine eigene IPv4-Adresse</b> (DS-Lite/CGNAT) – da hilft keine Portweiterleitung. " +
            "Frag deinen Anbieter nach einer öffentlichen IPv4-Adresse („Dual-Stack“) oder nutze IPv6."
        );
      }
      if (!net.v6) steps.push("Tipp: Schalte im Router <b>IPv6</b> ein – dann geht es oft auch ohne Portweiterleitung für IPv4.");
      steps.push("Danach <b>„Neu prüfen“</b> tippen. Zum Testen am Handy das WLAN ausschalten und in der Kavolin-App die Aufnahmen öffnen.");
    }
    return out + '<ol class="guide">' + steps.map((s) => `<li>${s}</li>`).join("") + "</ol>";
  }

  function netHtml(a) {
    const net = a.net || {};
    const port = a.port || page.savedPort;
    const v4ok = !net.cgnat && Boolean(net.mapped);
    let v4 = "IPv4 Port nicht geöffnet";
    if (v4ok) v4 = "IPv4 Port geöffnet";
    else if (net.cgnat) v4 = "IPv4 nicht nutzbar (DS-Lite)";
    const v6list = Array.isArray(net.v6All) && net.v6All.length ? net.v6All.join(", ") : net.v6 || "";
    let v4detail;
    if (net.cgnat) v4detail = "Keine eigene IPv4 (DS-Lite/CGNAT) – von unterwegs nur über IPv6.";
    else if (net.unsure && net.mapped)
      v4detail = `Port ${port} am Router geöffnet – aber der Router kennt keine öffentliche Adresse (weiteres Gerät davor, z. B. Kabelmodem).`;
    else if (net.mapped) v4detail = `Port ${port} am Router geöffnet (UPnP).`;
    else if (net.upnpError) v4detail = net.upnpError;
    else if (page.remoteAtLoad) v4detail = "Port nicht geöffnet.";
    else v4detail = "Wird beim Einschalten am Router geöffnet.";
    return (
      mark(Boolean(net.v6), net.v6 ? "IPv6 vorhanden" : "IPv6 nicht vorhanden") +
      mark(v4ok, v4) +
      '<details class="more"><summary>Mehr anzeigen</summary>' +
      (net.v6
        ? `<p><b>IPv6</b> · Adressen: <span class="mono">${escape(v6list)}</span></p>` +
          '<p class="dim">Direkt erreichbar, wenn der Router eingehende IPv6-Verbindungen zu diesem Gerät erlaubt.</p>'
        : '<p><b>IPv6</b> · Der Anschluss oder Router vergibt keine öffentliche IPv6.</p>') +
      `<p><b>IPv4</b> · Adresse: <span class="mono">${escape(net.publicV4 || "unbekannt")}</span></p>` +
      `<p class="dim">${escape(v4detail)}</p></details>`
    );
  }

  async function netCheck(fresh) {
    const box = main() && main().querySelector(".net-box");
    if (!box) return;
    box.innerHTML = '<p class="dim">Prüfe Router und Adressen …</p>';
    let a;
    try {
      a = await apiObject("GET", "/api/netstatus" + (fresh ? "?refresh=1" : ""));
    } catch (e) {
      if (e.message !== "401" && box.isConnected) box.innerHTML = `<p class="error">${escape(tr(e.message))}</p>`;
      return;
    }
    if (!box.isConnected) return;
    page.net = a;
    box.innerHTML = netHtml(a);
    const guide = main().querySelector(".guide-box");
    guide.innerHTML = guideHtml(a);
    guide.hidden = false;
  }

  const REASONS = {
    timeout: "Keine Antwort – die Portfreigabe fehlt oder kommt nicht durch (z. B. Kabelmodem davor, DS-Lite bei IPv4, IPv6-Firewall).",
    refused: "Router erreicht, aber der Port wird nicht weitergeleitet (oder zeigt auf ein Gerät ohne Media Server).",
    "wrong-device": "Der Port ist offen, aber ein anderes Gerät antwortet – die Freigabe zeigt auf die falsche IP- oder MAC-Adresse.",
    "other-server": "Ein anderer Kavolin Media Server antwortet – die Freigabe zeigt auf ein anderes Gerät.",
    unreachable: "Diese Adresse ist von außen nicht erreichbar.",
    service: "Der Prüfdienst ist gerade nicht erreichbar – später noch einmal versuchen.",
    invalid: "Keine öffentliche Adresse vorhanden.",
    error: "Unbekannter Fehler bei der Prüfung.",
    unregistered: "Erst eine Kavolin-App im Heimnetz mit dem Server verbinden – dann kann von außen geprüft werden.",
    limit: "Zu viele Prüfungen in kurzer Zeit – in einer Stunde noch einmal.",
  };

  function portTestHtml(a) {
    const results = Array.isArray(a.results) ? a.results : [];
    const port = a.port || page.savedPort;
    if (results.length && results.every((r) => !r.ok && r.reason === "limit")) {
      return '<p class="note">Gerade wurde oft geprüft – die nächste Prüfung von außen ist in Kürze wieder möglich. Das ist kein Fehler deines Servers.</p>';
    }
    const anyOk = results.some((r) => r.ok);
    const on = field("remoteOn") ? field("remoteOn").checked : page.settings.remoteOn;
    const head = anyOk
      ? `<p class="mark ok porttest-head">✓ Von außen erreichbar${on ? "" : " – schalte jetzt den Fernzugriff ein"}</p>`
      : '<p class="mark warn porttest-head">✕ Von außen nicht erreichbar</p>';
    let lines = "";
    for (const r of results) {
      // The server names IPv6 hosts without brackets; with the port they need them.
      const host = String(r.host || "");
      const where = `${r.family || ""} ${host.includes(":") && !host.startsWith("[") ? `[${host}]` : host}:${port}`;
      const reason = r.ok ? "" : REASONS[r.reason] || r.detail || r.reason || "";
      lines +=
        `<li class="porttest-row ${r.ok ? "ok" : "warn"}"><span class="mono">${escape(where)}</span> – ` +
        `${r.ok ? "von außen erreichbar" : "nicht erreichbar"}` +
        (reason ? `<br><small class="dim">${escape(reason)}</small>` : "") +
        "</li>";
    }
    if (!results.length) lines = "<li>Keine öffentliche Adresse gefunden.</li>";
    return head + `<details class="more"><summary>Mehr anzeigen</summary><ul class="porttest-list">${lines}</ul></details>`;
  }

  async function portTest() {
    const box = main() && main().querySelector(".porttest-box");
    if (!box) return;
    box.innerHTML = '<p class="dim"><span class="spinner small"></span> Prüfe von außen … (bis zu 15 Sekunden)</p>';
    let a;
    try {
      a = await apiObject("POST", "/api/porttest");
    } catch (e) {
      if (e.message !== "401" && box.isConnected) box.innerHTML = `<p class="error">${escape(tr(e.message))}</p>`;
      return;
    }
    if (box.isConnected) box.innerHTML = portTestHtml(a);
  }

  async function remoteTest(ev) {
    const button = ev.currentTarget;
    const msg = main().querySelector(".remote-test-msg");
    button.disabled = true;
    msg.className = "remote-test-msg dim";
    msg.textContent = "Prüfe …";
    try {
      const a = await apiObject("POST", "/api/remote/test");
      msg.className = "remote-test-msg " + (a.ok ? "ok" : "error");
      msg.textContent = String(a.msg || "");
    } catch (e) {
      msg.className = "remote-test-msg error";
      if (e.message !== "401") msg.textContent = tr(e.message);
    } finally {
      button.disabled = false;
    }
  }

  // ---- Account ----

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

  // ---- Backups ----

  async function loadBackups() {
    let a;
    try {
      a = await apiObject("GET", "/api/backups");
    } catch {
      return; // the card stays at "Wird geladen …"
    }
    const box = main() && main().querySelector(".backup-box");
    if (!box) return;
    const days = Array.isArray(a.days) ? a.days : [];
    box.innerHTML =
      "<p>Der Media Server sichert jeden Tag automatisch Einstellungen, Benutzer, verbundene Profile und die Liste der Aufnahmen " +
      "und hebt die Sicherungen 14 Tage auf.</p>" +
      `<p>Letzte Sicherung: <b class="last-backup">${escape(days.length ? germanDay(days[0]) : "noch keine")}</b></p>` +
      '<p class="note warn">Aufnahmen werden nicht gesichert – nur der Server selbst. Deine Videodateien kopierst du bitte selbst.</p>' +
      '<p class="note">Die Sicherungsdatei enthält Zugangsdaten und Schlüssel – gut aufbewahren und nicht weitergeben.</p>' +
      `<a class="btn primary" href="/api/backup/export" download data-act="export">${K.icon("dl", 18)}<span>Vollständige Sicherung herunterladen (.kvlbackup)</span></a>` +
      '<p class="hint">Enthält Einstellungen, Benutzer, verbundene Profile, Serien-Regeln, die Liste der Aufnahmen, Profilbilder und das Zertifikat – ' +
      "so verbinden sich die Apps auch von unterwegs wieder ohne Fehler.</p>" +
      '<div class="drop" role="button" tabindex="0"><input type="file" accept=".kvlbackup,.zip,application/zip" hidden>' +
      '<b class="drop-title">Sicherung wiederherstellen: .kvlbackup-Datei hierher ziehen</b>' +
      '<span class="drop-sub">oder tippen, um eine Datei zu wählen</span></div>' +
      '<p class="form-msg error restore-msg" role="alert"></p>';
    bindRestore(box);
  }

  function bindRestore(box) {
    const msg = box.querySelector(".restore-msg");
    K.bindBackupDrop(box.querySelector(".drop"), {
      idleTitle: "Sicherung wiederherstellen: .kvlbackup-Datei hierher ziehen",
      say: (text) => (msg.textContent = text),
      upload: async (file) => {
        const a = await K.upload("/api/backup/upload", file, "application/octet-stream");
        if (!a || typeof a !== "object" || Array.isArray(a)) throw new Error("Keine gültige Antwort vom Server");
        return a;
      },
      done: async (a) => {
        if (!a.sameAdmin) {
          adminDialog();
          return;
        }
        if (!confirm("Backup wirklich wiederherstellen? Aktuelle Einstellungen werden überschrieben.")) return;
        try {
          await K.api("POST", "/api/backup/apply", {});
        } catch (e) {
          if (e.message !== "401") msg.textContent = tr(e.message);
          return;
        }
        K.waitForRestart();
      },
    });
  }

  // A backup of another server or admin: an administrator of the backup signs
  // for it. No names from the backup are shown.
  function adminDialog() {
    const m = K.modal(
      "<h2>Admin der Sicherung</h2>" +
        "<p>Diese Sicherung stammt von einem anderen Server oder Admin. Melde dich mit einem Administrator aus der Sicherung an.</p>" +
        '<form class="form restore-admin" autocomplete="off">' +
        '<label class="field"><span>Administrator-Benutzername</span><input type="text" name="username" autocomplete="off" autocapitalize="none" spellcheck="false"></label>' +
        '<label class="field"><span>Passwort</span><input type="password" name="password" autocomplete="new-password"></label>' +
        '<p class="form-msg error" role="alert"></p>' +
        '<div class="row end"><button type="button" class="btn ghost" data-act="cancel">Abbrechen</button>' +
        '<button type="submit" class="btn primary">Wiederherstellen</button></div></form>'
    );
    const form = m.querySelector("form");
    form.elements.username.focus();
    m.querySelector("[data-act=cancel]").addEventListener("click", () => m.close());
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const button = form.querySelector("button[type=submit]");
      const msg = form.querySelector(".form-msg");
      msg.textContent = "";
      button.disabled = true;
      try {
        await K.api("POST", "/api/backup/apply", { username: form.elements.username.value, password: form.elements.password.value });
      } catch (e) {
        button.disabled = false;
        if (e.message !== "401") msg.textContent = tr(e.message);
        return;
      }
      m.close();
      K.waitForRestart();
    });
  }

  // ---- Updates ----

  function updateHtml(u) {
    const checked = zeroTime(u.checked) ? "noch nie" : germanDateTime(u.checked);
    let out = `<p class="update-head">Installiert: Version ${escape(u.current)} · zuletzt geprüft: ${escape(checked)}</p>`;
    if (page.updateMsg) out += `<p class="error">${escape(tr(page.updateMsg))}</p>`;
    if (u.error) out += `<p class="error">${escape(tr(u.error))}</p>`;
    if (u.state === "waiting") {
      out +=
        "<p><b>Wird nach der laufenden Aufnahme installiert</b></p>" +
        `<p class="dim">Sobald keine Aufnahme mehr läuft, startet der Server mit Version ${escape(u.latest)} neu.</p>`;
    } else if (u.state === "downloading") {
      out += '<p><span class="spinner small"></span> Update wird geladen …</p>';
    } else if (u.state === "installing") {
      out += '<p><span class="spinner small"></span> Update wird installiert …</p>';
    } else if (u.available) {
      out += `<p><b>Version ${escape(u.latest)} ist verfügbar</b></p>`;
      if (u.notes) out += `<pre class="notes">${escape(String(u.notes).trim())}</pre>`;
      out += u.installable
        ? '<div class="row"><button type="button" class="btn primary" data-act="install">Jetzt installieren</button></div>'
        : '<p class="dim">Installieren geht nur in der installierten Mac-App.</p>';
    } else {
      out += '<p class="ok">✓ Du hast die neueste Version.</p>';
    }
    return out;
  }

  function drawUpdate() {
    const box = main() && main().querySelector(".update-box");
    if (!box) return;
    const u = page.update;
    if (!u) {
      box.innerHTML = `<p class="error">${escape(tr(page.updateMsg))}</p>`;
      return;
    }
    box.innerHTML = updateHtml(u);
    box.querySelector("[data-act=install]")?.addEventListener("click", installDialog);
    // While something is under way the box follows it every 5 s.
    clearInterval(state.timer);
    state.timer = null;
    if (["waiting", "downloading", "installing"].includes(u.state)) {
      state.timer = setInterval(async () => {
        if (page.tab !== "updates" || !main() || !main().querySelector(".update-box")) return;
        try {
          page.update = await apiObject("GET", "/api/update");
          drawUpdate();
        } catch {
          // the server may be restarting for the update
        }
      }, 5000);
    }
  }

  async function updateCheck() {
    page.updateMsg = "";
    try {
      page.update = await apiObject("POST", "/api/update/check");
    } catch (e) {
      if (e.message === "401") return;
      page.updateMsg = e.message;
      try {
        page.update = await apiObject("GET", "/api/update");
      } catch {
        page.update = null;
      }
    }
    drawUpdate();
  }

  function installDialog() {
    const u = page.update;
    const titles = Array.isArray(u.recording) ? u.recording : [];
    const body = titles.length
      ? "<h2>Gerade läuft eine Aufnahme</h2>" +
        `<p>${escape(titles.map((t) => "„" + t + "“").join(", "))} wird gerade aufgenommen. Für das Update startet der Server neu.</p>` +
        '<div class="col">' +
        '<button type="button" class="btn primary" data-mode="after">Nach der Aufnahme automatisch installieren</button>' +
        '<button type="button" class="btn" data-mode="now">Aufnahme beenden und jetzt installieren</button>' +
        '<button type="button" class="btn ghost" data-act="cancel">Abbrechen</button></div>'
      : `<h2>Update auf Version ${escape(u.latest)} installieren?</h2>` +
        "<p>Der Server startet dabei kurz neu – das dauert meist weniger als eine Minute. Deine Einstellungen und Aufnahmen bleiben erhalten.</p>" +
        '<div class="row end"><button type="button" class="btn ghost" data-act="cancel">Abbrechen</button>' +
        '<button type="button" class="btn primary" data-mode="now">Installieren</button></div>';
    const m = K.modal(body);
    m.querySelector("[data-act=cancel]").addEventListener("click", () => m.close());
    m.querySelectorAll("[data-mode]").forEach((b) =>
      b.addEventListener("click", async () => {
        m.querySelectorAll("button").forEach((x) => (x.disabled = true));
        let a;
        try {
          a = await apiObject("POST", "/api/update/install", { mode: b.dataset.mode });
        } catch (e) {
          m.close();
          if (e.message !== "401") alert(tr(e.message));
          return;
        }
        m.close();
        if (a.state === "waiting") {
          page.update = a;
          drawUpdate();
          return;
        }
        waitForVersion(u.latest);
      })
    );
  }

  // The server restarts with the new version; up to six minutes.
  async function waitForVersion(latest) {
    const m = K.modal(
      '<div class="spinner" aria-hidden="true"></div><h2>Update wird installiert …</h2>' +
        `<p class="dim">Der Server startet gleich mit Version ${escape(latest)} neu.</p>`
    );
    for (let i = 0; i < 180; i++) {
      await K.sleep(2000);
      try {
        const res = await fetch("/api/info", { cache: "no-store", credentials: "same-origin" });
        if (res.ok) {
          const info = await res.json();
          if (info.version === latest) {
            location.reload();
            return;
          }
        }
        const u = await apiObject("GET", "/api/update");
        if (u.state === "error") {
          m.close();
          page.update = u;
          drawUpdate();
          return;
        }
      } catch {
        // restarting
      }
    }
    m.close();
    alert("Der Server meldet sich nicht zurück. Starte die App „Kavolin Media Server“ bitte von Hand.");
  }

  K.definePage("settings", settingsPage);
})((window.KVL = window.KVL || {}));
