// Legal texts of the Kavolin Media Server: terms of use, disclaimer and privacy
// notice in German and English, with their version. Raising LEGAL_VERSION makes
// every user accept again; the server stores what each user accepted.
// The provider's identity is filled in by the build (KVL_PROVIDER_* settings).
(function () {
  "use strict";

  const PROVIDER = {
    name: "@KVL_JS_PROVIDER_NAME@",
    address: "@KVL_JS_PROVIDER_ADDRESS@",
    email: "@KVL_JS_PROVIDER_EMAIL@",
    web: "@KVL_JS_PROVIDER_WEB@",
  };

  function providerLines(lang) {
    const de = lang === "de";
    const lines = [PROVIDER.name || (de ? "der Herausgeber dieser Ausgabe der Software" : "the publisher of this edition of the software")];
    for (const l of PROVIDER.address.split(";")) if (l.trim()) lines.push(l.trim());
    if (PROVIDER.email) lines.push((de ? "E-Mail: " : "E-mail: ") + PROVIDER.email);
    if (PROVIDER.web) lines.push("Web: " + PROVIDER.web);
    return lines.map((l) => "   " + l).join("\n");
  }

  const contactDe = PROVIDER.email ? "per E-Mail an " + PROVIDER.email : "über die oben genannten Kontaktwege";
  const contactEn = PROVIDER.email ? "by e-mail to " + PROVIDER.email : "through the contact details above";

  const de = {
    terms: {
      title: "Nutzungsbedingungen",
      body: `
1. Anbieter und Geltungsbereich
   Diese Bedingungen gelten für die Nutzung des Kavolin Media Servers (im Folgenden „Software“) einschließlich seiner Weboberfläche. Anbieter ist:
${providerLines("de")}
   Mit deiner Zustimmung in der Weboberfläche erkennst du diese Bedingungen an.

2. Was die Software ist – und was nicht
   Die Software ist ein Aufnahme-Server für dein Heimnetz. Sie nimmt Sendungen aus IPTV-Zugängen auf, die du selbst bei einem Anbieter deiner Wahl erworben hast, und spielt die Aufnahmen auf deinen Geräten ab. Der Anbieter der Software stellt keine Inhalte, Sender oder Zugänge bereit, vermittelt keine und prüft nicht, welche Inhalte du aufnimmst.

3. Nutzungsrecht
   Du darfst die Software für private, nicht gewerbliche Zwecke in deinem Haushalt nutzen. Das Nutzungsrecht ist einfach, nicht übertragbar und nicht unterlizenzierbar. Rechte an Bibliotheken anderer Urheber, die mit der Software ausgeliefert werden, richten sich nach deren Lizenzen.

4. Deine Pflichten und verbotene Nutzung
   Du nutzt die Software nur mit Zugängen und Inhalten, für die du die nötigen Rechte hast, und hältst dich an die Bedingungen deines IPTV-Anbieters und an das Urheberrecht. Verboten ist insbesondere, Aufnahmen öffentlich zugänglich zu machen, sie weiterzugeben oder zu verkaufen, Zugangsdaten Dritter zu verwenden, Schutzmaßnahmen zu umgehen oder die Software so zu betreiben, dass andere Personen oder Systeme gestört werden. Halte deine Passwörter geheim.

5. Freistellung
   Verletzt du durch deine Nutzung Rechte Dritter, stellst du den Anbieter von Ansprüchen frei, die Dritte deswegen gegen ihn erheben, einschließlich angemessener Kosten der Rechtsverteidigung. Das gilt nicht, soweit du die Verletzung nicht zu vertreten hast.

6. Haftung
   Die Software wird unentgeltlich überlassen. Der Anbieter haftet unbeschränkt bei Vorsatz und grober Fahrlässigkeit, bei Verletzung von Leben, Körper oder Gesundheit und nach dem Produkthaftungsgesetz. Im Übrigen ist die Haftung ausgeschlossen, insbesondere für verpasste, unvollständige oder verlorene Aufnahmen und für Datenverlust. Lege Sicherungen an.

7. Fernzugriff, Router-Einstellungen und Sicherheit
   Schaltest du den Fernzugriff ein, öffnet die Software auf Wunsch einen Port in deinem Router (UPnP) oder erklärt dir, wie du ihn selbst freigibst. Damit ist der Server aus dem Internet erreichbar. Die Verbindung ist verschlüsselt und nur für gekoppelte Kavolin-Apps freigegeben; trotzdem trägst du die Entscheidung und die Verantwortung für Änderungen an deinem Router und deinem Netz. Halte dein System aktuell.

8. Keine zugesicherte Verfügbarkeit
   Der Anbieter sichert nicht zu, dass die Software oder die Dienste des Entwicklers (Erreichbarkeitsprüfung, Updates, Diagnose-Berichte) jederzeit und fehlerfrei funktionieren. Aufnahmen hängen von deinem IPTV-Anbieter, deinem Netz und deinem Rechner ab.

9. Datenschutz
   Wie die Software mit Daten umgeht, steht im Datenschutzhinweis, der Teil dieser Bedingungen ist.

10. Änderungen
   Der Anbieter kann diese Bedingungen mit einer neuen Fassung der Software ändern. Eine geänderte Fassung gilt erst, wenn du ihr bei der nächsten Anmeldung zustimmst; lehnst du ab, wirst du abgemeldet und kannst die Weboberfläche nicht weiter nutzen.

11. Schlussbestimmungen
   Es gilt das Recht der Bundesrepublik Deutschland unter Ausschluss des UN-Kaufrechts; zwingende Verbraucherschutzvorschriften deines Wohnsitzstaates bleiben unberührt. Ist eine Bestimmung unwirksam, bleiben die übrigen wirksam.
`,
    },
    disclaimer: {
      title: "Haftungshinweis",
      body: `
• Der Kavolin Media Server stellt keine Inhalte bereit. Er nimmt nur auf, was dein eigener IPTV-Zugang liefert.
• Nutze ihn nur mit Zugängen und Inhalten, die du rechtmäßig nutzen darfst.
• Aufnahmen sind für dich und deinen Haushalt bestimmt – gib sie nicht weiter und mache sie nicht öffentlich zugänglich.
• Aufnahmen können fehlschlagen oder unvollständig sein, etwa wenn der Anbieter, das Netz oder der Rechner ausfällt. Verlass dich bei wichtigen Sendungen nicht allein darauf.
• Die Datensicherung enthält Einstellungen, Benutzer und Profile, aber keine Aufnahmen.
• Den Fernzugriff und Änderungen an deinem Router richtest du auf eigenes Risiko ein.
• Entstehen durch deine Nutzung Ansprüche Dritter, stellst du den Anbieter davon frei.
`,
    },
    privacy: {
      title: "Datenschutz",
      body: `
1. Verantwortlicher
   Für die Daten, die an den Entwickler gehen, ist verantwortlich:
${providerLines("de")}
   Für alles, was nur auf deinem Server liegt, bist du selbst verantwortlich.

2. Was auf deinem Gerät bleibt
   Benutzer und Passwörter (nur als Prüfsumme), Sitzungen, gekoppelte Profile mit ihren IPTV-Zugangsdaten, geplante und fertige Aufnahmen, Sehfortschritte, Einstellungen, Profilbilder, das Ereignisprotokoll und die täglichen Sicherungen liegen nur auf dem Rechner, auf dem der Server läuft. Die Weboberfläche speichert nichts in deinem Browser außer dem Anmelde-Cookie.

3. Was an den Entwickler geht – und wann
   • Fernzugriff: Ist er eingeschaltet, meldet der Server eine zufällige Server-Kennung, eine Prüfsumme eines Server-Geheimnisses, den Fingerabdruck seines Zertifikats, seine öffentlichen Adressen und den Port, damit deine Apps ihn von unterwegs finden.
   • Prüfung von außen: Auf deinen Wunsch prüft der Dienst des Entwicklers, ob der Server erreichbar ist. Dabei werden Server-Kennung, geprüfte Adresse und Zeitpunkt gespeichert und nach 30 Tagen gelöscht.
   • Router- und Anbietererkennung: Welchen Router und welchen Internetanbieter der Server erkennt, bleibt auf deinem Gerät.
   • Diagnose-Bericht: Nur wenn du ihn sendest. Er enthält technische Angaben (Version, System, Einstellungen ohne Zugangsdaten, Netzstatus mit gekürzten IP-Adressen, letzte Fehler), auf Wunsch das Protokoll und deine Nachricht, nie Passwörter, Schlüssel oder IPTV-Zugangsdaten. Er wird höchstens 12 Monate aufbewahrt.
   • Update-Prüfung: Einmal am Tag und auf Wunsch fragt der Server nach einer neuen Version. Die Anfrage enthält nur die installierte Version.
   • Zustimmungen: Jede Entscheidung zu diesen Texten wird pseudonym gemeldet – Server-Kennung, ein gehashter Benutzerschlüssel, Fassung der Texte, Entscheidung und Zeitpunkt, ohne Namen, Adresse oder Browser. Diese Meldungen werden bis zu 3 Jahre aufbewahrt.

4. Nachweis deiner Zustimmung auf dem Server
   Der Server speichert zu jeder Zustimmung oder Ablehnung deinen Benutzernamen, die Fassung der Texte, Datum und Uhrzeit, die IP-Adresse, ob du im Heimnetz oder unterwegs warst, unterwegs den Namen deines Internetanbieters, sowie Browser und Betriebssystem. Admins deines Servers können diesen Nachweis sehen. Es werden höchstens die letzten 5.000 Einträge behalten.

5. Weitergabe von Daten
   Der Entwickler gibt die Daten nicht weiter und verkauft sie nicht. Er setzt technische Dienstleister (Hosting des Cloud-Dienstes) ein, die die Daten nur in seinem Auftrag verarbeiten. Eine Weitergabe an Behörden erfolgt nur, wenn das Gesetz dazu verpflichtet.

6. Dienste anderer Anbieter
   Je nach Funktion verbindet sich dein Server mit: dem Cloud-Dienst des Entwicklers (Fernzugriff, Prüfung von außen, Diagnose, Zustimmungen), einem öffentlichen Dienst, der die eigene IPv4-Adresse nennt, dem RDAP-Verzeichnis der RIPE NCC (Name des Internetanbieters), kurz einem öffentlichen DNS-Resolver (damit der Router die dauerhafte IPv6-Adresse kennt), The Movie Database (Titelbilder; gesendet wird nur der Sendungstitel) und deinem IPTV-Anbieter (Sender, Programm und Aufnahmen). Die Weboberfläche selbst lädt nichts von anderen Servern; die Abspiel-Bibliotheken sind im Server enthalten.

7. Deine Rechte
   Du hast das Recht auf Auskunft, Berichtigung, Löschung, Einschränkung der Verarbeitung, Datenübertragbarkeit und Widerspruch sowie auf Beschwerde bei einer Datenschutz-Aufsichtsbehörde. Wende dich ${contactDe} und nenne deine Server-Kennung oder Bericht-Nr.
`,
    },
  };

  const en = {
    terms: {
      title: "Terms of Use",
      body: `
1. Provider and scope
   These terms govern the use of the Kavolin Media Server ("software") and its web interface. The provider is:
${providerLines("en")}

2. What the software is – and is not
   A recording server for your home network. It records from IPTV accounts that you bought yourself from a provider of your choice. The provider of the software supplies no content, channels or accounts.

3. Right of use
   Private, non-commercial use in your household; the right is simple, not transferable and not sublicensable. Bundled third-party libraries keep their own licences.

4. Your duties and forbidden use
   Use only accounts and content you are entitled to, and respect your IPTV provider's terms and copyright. Do not make recordings public, share or sell them, use other people's access data, circumvent protection measures or disturb other people or systems. Keep your passwords secret.

5. Indemnity
   If your use infringes third-party rights, you indemnify the provider against resulting claims, including reasonable defence costs, unless you are not responsible for the infringement.

6. Liability
   The software is provided free of charge. The provider is liable without limit for intent and gross negligence, injury to life, body or health, and under product liability law; otherwise liability is excluded, in particular for missed, incomplete or lost recordings and data loss. Keep backups.

7. Remote access, router settings and security
   Remote access opens a port in your router (UPnP) or explains how to forward it yourself, making the server reachable from the internet for paired Kavolin apps over an encrypted connection. Changes to your router and network are your decision and responsibility.

8. No guaranteed availability
   Neither the software nor the developer's services (reachability check, updates, diagnostics) are guaranteed to work at all times and without faults.

9. Privacy
   See the privacy notice, which is part of these terms.

10. Changes
   New versions of these terms apply once you accept them at your next sign-in; if you decline, you are signed out.

11. Final provisions
   German law applies, excluding the UN Convention on Contracts for the International Sale of Goods; mandatory consumer protection of your country of residence is not affected. Should a provision be invalid, the rest remain valid.
`,
    },
    disclaimer: {
      title: "Disclaimer",
      body: `
• The Kavolin Media Server provides no content; it records only what your own IPTV account delivers.
• Use it only with accounts and content you may lawfully use.
• Recordings are for you and your household – do not share them or make them public.
• Recordings can fail or be incomplete; do not rely on them alone for important programmes.
• The backup holds settings, users and profiles, but no recordings.
• You set up remote access and router changes at your own risk.
• You indemnify the provider against third-party claims arising from your use.
`,
    },
    privacy: {
      title: "Privacy",
      body: `
1. Controller
   For data sent to the developer:
${providerLines("en")}
   You are responsible for everything that stays on your own server.

2. What stays on your device
   Users and passwords (as hashes only), sessions, paired profiles with their IPTV access data, recordings, watch positions, settings, profile pictures, the event log and the daily backups stay on the computer running the server. The web interface stores nothing in your browser except the sign-in cookie.

3. What is sent to the developer – and when
   • Remote access (when on): a random server id, a hash of a server secret, the certificate fingerprint, public addresses and the port.
   • Outside test (on request): server id, tested address and time; deleted after 30 days.
   • Router and provider detection stays on your device.
   • Diagnostics report (only when you send it): technical data without passwords, keys or IPTV access data; kept at most 12 months.
   • Update checks (once a day and on request): only the installed version.
   • Consent record: server id, a hashed user key, text version, decision and time; kept up to 3 years.

4. Consent record on the server
   For every decision the server keeps your user name, the text version, date and time, IP address, home network or on the go, your internet provider's name when on the go, and browser and operating system; at most the last 5,000 entries. Admins of your server can see it.

5. Passing on of data
   The developer does not pass on or sell data; hosting providers process it only on the developer's behalf. Authorities receive data only where the law requires it.

6. Outside services
   Depending on the feature: the developer's cloud service, a public IPv4 echo service, the RIPE NCC RDAP registry, briefly a public DNS resolver (so the router learns the stable IPv6 address), The Movie Database (only programme titles) and your IPTV provider. The web interface loads nothing from other servers; the player libraries are built into the server.

7. Your rights
   Access, rectification, erasure, restriction, portability, objection, and complaint to a supervisory authority. Contact the provider ${contactEn}, quoting your server id or report no.
`,
    },
  };

  window.LEGAL_VERSION = "2026-11-13.1";
  window.LEGAL = Object.freeze({ de, en });
})();
