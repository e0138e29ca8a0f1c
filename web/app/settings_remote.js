// Settings, remote-access tab: the switch and port, the check of router and
// addresses with a set-up guide for the detected router, the test from
// outside, and the own domain behind a NAS's reverse proxy.
(function (K) {
  "use strict";
  const { state, escape } = K;
  const S = K.settings;
  const { page, main, field, apiObject, tr, saveLine } = S;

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

  // A fresh network check, then the test from outside.
  function recheck() {
    return netCheck(true).then(() => portTest());
  }

  function bindRemote(root) {
    root.querySelector("[data-act=recheck]").addEventListener("click", recheck);
    root.querySelector("[data-act=remote-test]").addEventListener("click", remoteTest);
  }

  Object.assign(S, { remoteTab: tabRemote, bindRemote, recheck });
})((window.KVL = window.KVL || {}));
