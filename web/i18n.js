// English for the web interface. The pages are written in German only; while
// the page language is English (the application sets <html lang> from the
// server's language), this layer rewrites German texts in place: text nodes,
// the attributes placeholder, title and aria-label, and the messages of
// confirm() and alert(). Texts it does not know stay German.
(function () {
  "use strict";

  // German → English. When a German text occurs twice, the later entry counts.
  const ENTRIES = [
    // Navigation and general words
    ["Übersicht", "Overview"],
    ["Aufnahmen", "Recordings"],
    ["Aufnahme", "Recording"],
    ["Programm planen", "Plan programmes"],
    ["Geplant", "Scheduled"],
    ["Verbundene Profile", "Connected profiles"],
    ["Benutzer", "Users"],
    ["Einstellungen", "Settings"],
    ["Protokoll", "Log"],
    ["Hilfe", "Help"],
    ["Rechtliches", "Legal"],
    ["Mein Konto", "My account"],
    ["Menü", "Menu"],
    ["Menü öffnen", "Open menu"],
    ["Abmelden", "Sign out"],
    ["ADMIN", "ADMIN"],
    ["BENUTZER", "USER"],
    ["Admin", "Admin"],
    ["Zur Anmeldung", "To sign-in"],
    ["Online · im Heimnetz und unterwegs", "Online · at home and on the go"],
    ["Der Media Server ist im Heimnetz und von unterwegs erreichbar", "The Media Server can be reached at home and on the go"],
    ["Online · nur im Heimnetz ⚠", "Online · home network only ⚠"],
    ["Media Server ist von außen nicht erreichbar", "The Media Server cannot be reached from outside"],
    ["Online · nur im Heimnetz", "Online · home network only"],
    ["Fernzugriff ist aus – der Media Server ist nur im Heimnetz erreichbar", "Remote access is off – the Media Server can only be reached in the home network"],
    ["Server startet neu …", "Server is restarting …"],
    ["Gleich wieder da.", "Back in a moment."],
    ["Server jetzt neu starten? Laufende Aufnahmen gehen danach weiter.", "Restart the server now? Running recordings continue afterwards."],
    ["Gleich wieder da – die Seite lädt sich selbst neu.", "Back in a moment – the page reloads by itself."],
    ["Der Server antwortet noch nicht – Seite später neu laden.", "The server is not answering yet – reload the page later."],
    ["Schließen", "Close"],
    ["Der Media Server antwortet gerade nicht.", "The Media Server is not answering right now."],
    ["Neu laden", "Reload"],
    ["Keine Verbindung zum Server", "No connection to the server"],
    ["Abbrechen", "Cancel"],
    ["Löschen", "Delete"],
    ["Entfernen", "Remove"],
    ["Zurück", "Back"],
    ["Weiter", "Next"],
    ["Speichern", "Save"],
    ["Wird geladen …", "Loading …"],
    ["nie", "never"],
    ["noch nie", "never"],
    ["gerade aktiv", "active now"],
    ["Alle", "All"],
    ["Admins", "Admins"],
    ["Ja", "Yes"],
    ["Nein", "No"],

    // Login
    ["Anmelden", "Sign in"],
    ["Hilfe und häufige Fragen", "Help and frequently asked questions"],
    ["Wer bist du?", "Who are you?"],
    ["Anderer Benutzer", "Other user"],
    ["Mit Benutzernamen anmelden", "Sign in with user name"],
    ["Benutzername", "User name"],
    ["Passwort", "Password"],
    ["Zurück zur Auswahl", "Back to the selection"],
    ["Angemeldet bleiben", "Stay signed in"],
    ["Hallo", "Hello"],

    // Own account
    ["Profilbild", "Profile picture"],
    ["Bild auswählen …", "Choose picture …"],
    ["Bild konnte nicht übernommen werden:", "The picture could not be used:"],
    ["Die Datei ist kein lesbares Bild", "The file is not a readable picture"],
    ["Aktuelles Passwort", "Current password"],
    ["Neues Passwort (8–20 Zeichen)", "New password (8–20 characters)"],
    ["Neues Passwort wiederholen", "Repeat new password"],
    ["Das Passwort braucht 8 bis 20 Zeichen.", "The password needs 8 to 20 characters."],
    ["Die neuen Passwörter stimmen nicht überein.", "The new passwords do not match."],
    ["Passwort geändert.", "Password changed."],
    ["Passwort ändern", "Change password"],
    ["Bitte lege ein eigenes Passwort fest, bevor es weitergeht.", "Please set a password of your own before you continue."],

    // Consent and legal texts
    ["Neue Nutzungsbedingungen und Datenschutzhinweise", "New terms of use and privacy notice"],
    ["Bitte einmal bestätigen", "Please confirm once"],
    ["Bitte lies den Haftungshinweis, die Nutzungsbedingungen und den Datenschutzhinweis.", "Please read the disclaimer, the terms of use and the privacy notice."],
    ["Bitte lies den Haftungshinweis, die Nutzungsbedingungen und den Datenschutzhinweis", "Please read the disclaimer, the terms of use and the privacy notice"],
    ["– sie wurden geändert", "– they have changed"],
    ["Ich stimme den Nutzungsbedingungen zu und habe den Haftungshinweis und den Datenschutz gelesen.", "I agree to the terms of use and have read the disclaimer and the privacy notice."],
    ["Deine Entscheidung wird mit Datum, Uhrzeit, IP-Adresse und Browser gespeichert (Nachweis, siehe Datenschutz).", "Your decision is stored with date, time, IP address and browser (as proof, see Privacy)."],
    ["Zustimmen", "Agree"],
    ["Bitte zuerst das Kästchen ankreuzen.", "Please tick the box first."],
    ["Ablehnen und abmelden", "Decline and sign out"],
    ["Nutzungsbedingungen", "Terms of Use"],
    ["Haftungshinweis", "Disclaimer"],
    ["Datenschutz", "Privacy"],

    // Setup wizard and backup
    ["Sprache", "Language"],
    ["Start", "Start"],
    ["Sicherung", "Backup"],
    ["Speicherort", "Storage"],
    ["App verbinden", "Connect app"],
    ["Ersteinrichtung · Schritt", "Initial setup · step"],
    ["Einrichtung abschließen", "Finish setup"],
    ["Überspringen", "Skip"],
    ["Abbrechen / Zurücksetzen", "Cancel / reset"],
    ["Deinen IPTV-Zugang musst du hier nicht eingeben – eine Kavolin-App überträgt ihn beim Verbinden.", "You do not need to enter your IPTV access here – a Kavolin app transfers it when it connects."],
    ["Willkommen", "Welcome"],
    ["Der Kavolin Media Server nimmt in deinem Heimnetz auf – alles bleibt auf diesem Gerät.", "The Kavolin Media Server records in your home network – everything stays on this device."],
    ["Name des Servers", "Server name"],
    ["z. B. Wohnzimmer-Mac", "e.g. Living-room Mac"],
    ["Bitte den Nutzungsbedingungen zustimmen.", "Please agree to the terms of use."],
    ["Wie möchtest du starten?", "How would you like to start?"],
    ["Neuen Media Server erstellen", "Create a new Media Server"],
    ["Du legst ein Admin-Konto an und wählst den Ordner für Aufnahmen.", "You create an admin account and choose the folder for recordings."],
    ["Aus Backup wiederherstellen", "Restore from backup"],
    ["Import einer .kvlbackup-Datei, mit Benutzern, Profilen und Einstellungen.", "Import of a .kvlbackup file, with users, profiles and settings."],
    ["Admin-Konto anlegen", "Create admin account"],
    ["Passwort wiederholen", "Repeat password"],
    ["unverändert", "unchanged"],
    ["8 bis 20 Zeichen.", "8 to 20 characters."],
    ["Bitte einen Benutzernamen angeben.", "Please enter a user name."],
    ["Die Passwörter stimmen nicht überein.", "The passwords do not match."],
    ["Speicherort & Fernzugriff", "Storage & remote access"],
    ["Ordner für Aufnahmen", "Folder for recordings"],
    ["Der Ordner wird angelegt, falls es ihn noch nicht gibt.", "The folder is created if it does not exist yet."],
    ["Fernzugriff aktivieren", "Enable remote access"],
    ["Damit erreichen deine Kavolin-Apps den Server auch von unterwegs. Die Weboberfläche bleibt im Heimnetz.", "This lets your Kavolin apps reach the server on the go as well. The web interface stays in the home network."],
    ["Mit der Kavolin-App verbinden", "Connect with the Kavolin app"],
    ["Öffne die Kavolin-App auf einem Gerät im selben WLAN.", "Open the Kavolin app on a device in the same Wi-Fi."],
    ["Öffne dort in den Einstellungen den Punkt „Media Server“ und tippe auf „Einrichten“.", "In its settings, open “Media Server” and tap “Set up”."],
    ["Die Anfrage erscheint hier – bestätige sie mit „Verbinden“.", "The request appears here – confirm it with “Connect”."],
    ["Ablehnen", "Decline"],
    ["Verbinden", "Connect"],
    ["vorläufig verbunden – endgültig mit „Einrichtung abschließen“", "connected for now – final with “Finish setup”"],
    ["Noch keine Anfrage – warte auf die App …", "No request yet – waiting for the app …"],
    ["Einrichtung abbrechen? Alle Eingaben werden verworfen und vorläufig verbundene Apps getrennt.", "Cancel the setup? All entries are discarded and provisionally connected apps are disconnected."],
    [".kvlbackup-Datei hierher ziehen", "Drag the .kvlbackup file here"],
    ["oder tippen, um eine Datei zu wählen", "or tap to choose a file"],
    ["Wird geprüft …", "Checking …"],
    ["Die Sicherung ist geprüft. Melde dich jetzt mit einem Administrator dieser Sicherung an.", "The backup has been checked. Now sign in with an administrator of this backup."],
    ["Administrator-Benutzername", "Administrator user name"],
    ["Wiederherstellen", "Restore"],
    ["Videodateien sind nicht in der Sicherung. Aufnahmen, die schon im Aufnahme-Ordner liegen, werden wieder zugeordnet.", "Video files are not part of the backup. Recordings that are already in the recording folder are matched again."],
    ["Datensicherung", "Backup"],
    ["Letzte Sicherung:", "Last backup:"],
    ["noch keine", "none yet"],
    ["Die Sicherungsdatei enthält Zugangsdaten und Schlüssel – gut aufbewahren und nicht weitergeben.", "The backup file contains access data and keys – keep it safe and do not share it."],
    ["Vollständige Sicherung herunterladen (.kvlbackup)", "Download full backup (.kvlbackup)"],
    ["Sicherung wiederherstellen: .kvlbackup-Datei hierher ziehen", "Restore backup: drag the .kvlbackup file here"],
    ["Backup wirklich wiederherstellen? Aktuelle Einstellungen werden überschrieben.", "Really restore the backup? Current settings are overwritten."],
    ["Admin der Sicherung", "Admin of the backup"],

    // Overview
    ["läuft seit", "running for"],
    ["keine Cloud – alles bleibt bei dir", "no cloud – everything stays with you"],
    ["Noch keine Kavolin-App verbunden.", "No Kavolin app connected yet."],
    ["möchte sich verbinden", "wants to connect"],
    ["jetzt bestätigen", "confirm now"],
    ["Adresse im Heimnetz", "Home network address"],
    ["Kavolin findet den Media Server automatisch", "Kavolin finds the Media Server automatically"],
    ["Speicher", "Storage"],
    ["AUFNAHME LÄUFT", "RECORDING"],
    ["Unterbrechungen", "interruptions"],
    ["Signal stabil", "Signal stable"],
    ["■ Aufnahme stoppen", "■ Stop recording"],
    ["Aufnahme jetzt stoppen? Das bisher Aufgenommene bleibt erhalten.", "Stop the recording now? What has been recorded so far is kept."],
    ["Datenrate erscheint nach den ersten Sekunden der Aufnahme.", "The data rate appears after the first seconds of the recording."],
    ["Als Nächstes geplant", "Up next"],
    ["Alle anzeigen", "Show all"],
    ["Nichts geplant. Aufnahmen planst du in den Kavolin-Apps im Live-TV.", "Nothing scheduled. You plan recordings in the Kavolin apps under Live TV."],
    ["Verwalten", "Manage"],
    ["Noch kein Profil verbunden.", "No profile connected yet."],
    ["Geplant von", "Scheduled by"],
    ["Zugang abgelaufen", "Access expired"],

    // Recordings and player
    ["nach Titel sortiert", "sorted by title"],
    ["Titel oder Sender suchen", "Search title or channel"],
    ["Serien", "Series"],
    ["Filme", "Films"],
    ["Sonstiges", "Other"],
    ["Alle Profile", "All profiles"],
    ["Noch keine Aufnahmen. Plane sie in den Kavolin-Apps im Live-TV.", "No recordings yet. Plan them in the Kavolin apps under Live TV."],
    ["ersetzt", "replaced"],
    ["● läuft", "● running"],
    ["teilweise", "partial"],
    ["fehlgeschlagen", "failed"],
    ["✓ gesehen", "✓ watched"],
    ["Abspielen", "Play"],
    ["Folgen ansehen", "View episodes"],
    ["← Alle Aufnahmen", "← All recordings"],
    ["Ersetzt durch bessere Qualität", "Replaced by better quality"],
    ["Diese Aufnahmen gibt es in besserer Qualität. Lösche sie, wenn du sie nicht mehr brauchst.", "These recordings exist in better quality. Delete them when you no longer need them."],
    ["endgültig löschen?", "delete for good?"],
    ["Die geplante Aufnahme wird entfernt.", "The scheduled recording is removed."],
    ["wird vom Speicher entfernt und ist auf allen Geräten weg. Das lässt sich nicht rückgängig machen.", "is removed from storage and gone on all devices. This cannot be undone."],
    ["Die Datei", "The file"],
    ["← Aufnahmen", "← Recordings"],
    ["Dieser Browser kann das Format nicht abspielen. Nutze Safari oder die Kavolin-App.", "This browser cannot play the format. Use Safari or the Kavolin app."],
    ["Folge", "episode"],
    ["Folgen", "episodes"],

    // Scheduled and programme planning
    ["geplante Aufnahmen · Planen geht in den Kavolin-Apps im Live-TV", "scheduled recordings · Planning works in the Kavolin apps under Live TV"],
    ["ALLE FOLGEN", "ALL EPISODES"],
    ["Nichts geplant.", "Nothing scheduled."],
    ["Sendungen suchen und aufnehmen – ohne Livebild, belegt keine Verbindung beim Anbieter", "Find and record programmes – without live picture, uses no connection at the provider"],
    ["Noch kein Profil verbunden. Verbinde zuerst ein Profil in einer Kavolin-App.", "No profile connected yet. First connect a profile in a Kavolin app."],
    ["Aufnehmen für", "Record for"],
    ["♥ Favoriten", "♥ Favourites"],
    ["Kategorien erscheinen, sobald die App dieses Profils Live-TV einmal geöffnet hat.", "Categories appear once this profile's app has opened Live TV."],
    ["Sender suchen, z. B. Das Erste", "Search channel, e.g. Das Erste"],
    ["Kein Sender gefunden", "No channel found"],
    ["Sender links wählen", "Choose a channel on the left"],
    ["LÄUFT", "LIVE"],
    ["im Archiv", "in the archive"],
    ["Für diesen Sender liefert der Anbieter kein Programm.", "The provider delivers no guide for this channel."],
    ["Schon geplant", "Already scheduled"],
    ["Nachträglich aufnehmen", "Record from archive"],
    ["Aufnehmen", "Record"],
    ["Alle Folgen", "All episodes"],
    ["Doppelte Aufnahmen, bessere Sender und freie Verbindungen prüft der Server wie bei Aufnahmen aus der App. Die Aufnahme erscheint sofort in den Apps unter „Geplant“.", "The server checks duplicates, better channels and free connections just as for recordings from the app. The recording appears in the apps under “Scheduled” at once."],

    // Connected profiles
    ["Jedes Kavolin-Profil verbindet sich einmal. Danach nutzen alle Geräte dieses Profils den Server automatisch.", "Every Kavolin profile connects once. After that all devices of this profile use the server automatically."],
    ["NEUE ANMELDUNG", "NEW SIGN-IN"],
    ["möchte diesen Server nutzen", "wants to use this server"],
    ["Steht auf dem Gerät derselbe Code?", "Does the device show the same code?"],
    ["Bestätigen", "Confirm"],
    ["Nur Admins können bestätigen.", "Only admins can confirm."],
    ["Profile", "Profiles"],
    ["NIMMT AUF", "RECORDING"],
    ["Trennen", "Disconnect"],
    ["Das Profil wird auf allen seinen Geräten sofort getrennt. Dort steht unter „Media Server“ dann wieder „Einrichten“. Aufnahmen bleiben erhalten.", "The profile is disconnected on all its devices at once. There, “Media Server” shows “Set up” again. Recordings are kept."],
    ["So funktioniert die Kopplung", "How pairing works"],
    ["Rein lokal", "Purely local"],
    ["Kopplung, Aufnahmen und Benutzer bleiben auf diesem Server.", "Pairing, recordings and users stay on this server."],
    ["Verbindung belegt durch:", "Connection used by:"],
    ["Verbindung belegt – von keinem Kavolin-Gerät gemeldet (anderes Gerät/App mit demselben Zugang oder Anbieter gibt sie noch frei)", "Connection in use – not reported by any Kavolin device (another device/app with the same access, or the provider is still releasing it)"],
    ["Geöffnet auf:", "Open on:"],
    ["noch nie aktiv", "never active"],
    ["Verbindungen: 0/0 belegt · Zugang abgelaufen", "Connections: 0/0 in use · access expired"],
    ["Verbindungen: werden geprüft …", "Connections: being checked …"],
    ["keine frei", "none free"],
    ["Gerät", "Device"],

    // Users
    ["Admins dürfen alles, Benutzer sehen, spielen und planen Aufnahmen.", "Admins may do everything, users watch, play and plan recordings."],
    ["Alle Benutzer", "All users"],
    ["angelegt von", "created by"],
    ["Ersteller", "creator"],
    ["Admin entziehen", "Remove admin"],
    ["Zum Admin machen", "Make admin"],
    ["Benutzer löschen?", "Delete user?"],
    ["du", "you"],
    ["Neuer Benutzer", "New user"],
    ["Passwort (8–20 Zeichen)", "Password (8–20 characters)"],
    ["Admin-Rechte", "Admin rights"],
    ["Benutzer anlegen, Geräte bestätigen, Aufnahmen löschen, Einstellungen", "Create users, confirm devices, delete recordings, settings"],
    ["Anlegen", "Create"],
    ["Wiederholen", "Repeat"],
    ["Zustimmungen", "Consents"],
    ["Aktuelle Fassung:", "Current version:"],
    ["zugestimmt", "agreed"],
    ["abgelehnt", "declined"],
    ["ältere Fassung", "older version"],
    ["noch keine Entscheidung", "no decision yet"],
    ["Alle Einträge", "All entries"],
    ["Noch keine Einträge.", "No entries yet."],
    ["unterwegs", "on the go"],
    ["Heimnetz", "home network"],

    // Settings
    ["Allgemein", "General"],
    ["Fernzugriff", "Remote access"],
    ["Konto", "Account"],
    ["System & Sicherung", "System & backup"],
    ["Updates", "Updates"],
    ["Einstellungen · gilt nur für diesen Server · Änderungen werden automatisch gespeichert", "Settings · apply to this server only · changes are saved automatically"],
    ["Ordner wählen …", "Choose folder …"],
    ["Server neu starten", "Restart server"],
    ["✓ Gespeichert", "✓ Saved"],
    ["Neu prüfen", "Check again"],
    ["Nicht gespeichert:", "Not saved:"],
    ["Server", "Server"],
    ["Eigener TMDB-Schlüssel (freiwillig)", "Own TMDB key (optional)"],
    ["leer = Schlüssel der Kavolin-App", "empty = key of the Kavolin app"],
    ["Änderungen werden automatisch gespeichert.", "Changes are saved automatically."],
    ["IPTV-Zugang", "IPTV access"],
    ["Aufnahme-Ordner", "Recording folder"],
    ["Öffnet den Finder (Mac) bzw. Explorer (Windows) auf dem Rechner, auf dem der Server läuft.", "Opens the Finder (Mac) or Explorer (Windows) on the computer the server runs on."],
    ["Ordner-Fenster ist auf dem Server-Rechner geöffnet …", "The folder window is open on the server computer …"],
    ["Gewählt:", "Chosen:"],
    ["Vorlauf (Min)", "Lead-in (min)"],
    ["Nachlauf (Min)", "Overrun (min)"],
    ["Fernzugriff erlauben", "Allow remote access"],
    ["Die Weboberfläche bleibt im Heimnetz – von unterwegs verbinden sich nur deine Kavolin-Apps.", "The web interface stays in the home network – only your Kavolin apps connect on the go."],
    ["Port für unterwegs", "Port for on the go"],
    ["Der Server startet dafür kurz neu.", "The server restarts briefly for this."],
    ["Standard ist 8443. Ändern nur, wenn der Port schon belegt ist oder du einen anderen möchtest – der Server startet dann kurz neu.", "The default is 8443. Change it only when the port is taken or you want another one – the server then restarts briefly."],
    ["Prüfe Router und Adressen …", "Checking router and addresses …"],
    ["IPv6 vorhanden", "IPv6 available"],
    ["IPv6 nicht vorhanden", "IPv6 not available"],
    ["IPv4 Port geöffnet", "IPv4 port open"],
    ["IPv4 nicht nutzbar (DS-Lite)", "IPv4 not usable (DS-Lite)"],
    ["IPv4 Port nicht geöffnet", "IPv4 port not open"],
    ["Mehr anzeigen", "Show more"],
    ["Adressen:", "Addresses:"],
    ["Direkt erreichbar, wenn der Router eingehende IPv6-Verbindungen zu diesem Gerät erlaubt.", "Directly reachable when the router allows incoming IPv6 connections to this device."],
    ["Der Anschluss oder Router vergibt keine öffentliche IPv6.", "The line or router hands out no public IPv6."],
    ["Adresse:", "Address:"],
    ["unbekannt", "unknown"],
    ["Keine eigene IPv4 (DS-Lite/CGNAT) – von unterwegs nur über IPv6.", "No own IPv4 (DS-Lite/CGNAT) – on the go only via IPv6."],
    ["aber der Router kennt keine öffentliche Adresse (weiteres Gerät davor, z. B. Kabelmodem).", "but the router knows no public address (another device in front of it, e.g. a cable modem)."],
    ["am Router geöffnet (UPnP).", "opened on the router (UPnP)."],
    ["am Router geöffnet", "opened on the router"],
    ["Port nicht geöffnet.", "Port not open."],
    ["Wird beim Einschalten am Router geöffnet.", "Is opened on the router when switched on."],
    ["So richtest du es ein", "How to set it up"],
    ["Erkannt:", "Detected:"],
    ["Anbieter:", "Provider:"],
    ["Router:", "Router:"],
    ["Die Hinweise passen zu den üblichen Menüs dieses Geräts – je nach Software-Stand können Namen abweichen (ohne Gewähr).", "The hints match the usual menus of this device – names may differ with its software version (no guarantee)."],
    ["Schalte oben „Fernzugriff erlauben“ ein – das wird sofort gespeichert.", "Switch on “Allow remote access” above – it is saved at once."],
    ["Fertig – der Port ist offen. Zum Testen am Handy das WLAN ausschalten und in der Kavolin-App die Aufnahmen öffnen.", "Done – the port is open. To test, switch off Wi-Fi on your phone and open the recordings in the Kavolin app."],
    ["IP-Adresse", "IP address"],
    ["MAC-Adresse", "MAC address"],
    ["Prüfe von außen … (bis zu 15 Sekunden)", "Checking from outside … (up to 15 seconds)"],
    ["Gerade wurde oft geprüft – die nächste Prüfung von außen ist in Kürze wieder möglich. Das ist kein Fehler deines Servers.", "There were many checks just now – the next check from outside is possible again shortly. This is not a fault of your server."],
    ["✓ Von außen erreichbar", "✓ Reachable from outside"],
    ["– schalte jetzt den Fernzugriff ein", "– now switch on remote access"],
    ["✕ Von außen nicht erreichbar", "✕ Not reachable from outside"],
    ["von außen erreichbar", "reachable from outside"],
    ["nicht erreichbar", "not reachable"],
    ["Keine öffentliche Adresse gefunden.", "No public address found."],
    ["Keine Antwort – die Portfreigabe fehlt oder kommt nicht durch (z. B. Kabelmodem davor, DS-Lite bei IPv4, IPv6-Firewall).", "No answer – the port forwarding is missing or does not get through (e.g. cable modem in front, DS-Lite with IPv4, IPv6 firewall)."],
    ["Router erreicht, aber der Port wird nicht weitergeleitet (oder zeigt auf ein Gerät ohne Media Server).", "Router reached, but the port is not forwarded (or points to a device without Media Server)."],
    ["Der Port ist offen, aber ein anderes Gerät antwortet – die Freigabe zeigt auf die falsche IP- oder MAC-Adresse.", "The port is open, but another device answers – the forwarding points to the wrong IP or MAC address."],
    ["Ein anderer Kavolin Media Server antwortet – die Freigabe zeigt auf ein anderes Gerät.", "Another Kavolin Media Server answers – the forwarding points to another device."],
    ["Diese Adresse ist von außen nicht erreichbar.", "This address cannot be reached from outside."],
    ["Der Prüfdienst ist gerade nicht erreichbar – später noch einmal versuchen.", "The check service cannot be reached right now – try again later."],
    ["Keine öffentliche Adresse vorhanden.", "No public address available."],
    ["Unbekannter Fehler bei der Prüfung.", "Unknown error during the check."],
    ["Erst eine Kavolin-App im Heimnetz mit dem Server verbinden – dann kann von außen geprüft werden.", "First connect a Kavolin app with the server in the home network – then it can be checked from outside."],
    ["Zu viele Prüfungen in kurzer Zeit – in einer Stunde noch einmal.", "Too many checks in a short time – try again in an hour."],
    ["Eigene Domain (optional, z. B. über den Reverse Proxy deines NAS)", "Own domain (optional, e.g. via the reverse proxy of your NAS)"],
    ["Externe Adresse", "External address"],
    ["Adresse prüfen", "Check address"],
    ["Prüfe …", "Checking …"],
    ["Kavolin-Konto", "Kavolin account"],
    ["Dieser Media Server gehört zu einem Kavolin-Konto", "This Media Server belongs to a Kavolin account"],
    ["Andere Konten können sich nicht verbinden.", "Other accounts cannot connect."],
    ["Noch mit keinem Konto verbunden. Das erste Konto, das sich im Heimnetz verbindet, besitzt den Server (bis zu 5 Profile).", "Not connected to any account yet. The first account that connects in the home network owns the server (up to 5 profiles)."],
    ["Verbindung zum Konto trennen", "Disconnect from the account"],
    ["Alle Profile trennen", "Disconnect all profiles"],
    ["Nach Updates suchen", "Check for updates"],
    ["Installiert: Version", "Installed: version"],
    ["zuletzt geprüft:", "last checked:"],
    ["zuletzt geprüft: noch nie", "last checked: never"],
    ["Wird nach der laufenden Aufnahme installiert", "Will be installed after the running recording"],
    ["Sobald keine Aufnahme mehr läuft, startet der Server mit Version", "As soon as no recording is running, the server restarts with version"],
    ["Update wird geladen …", "Downloading update …"],
    ["Update wird installiert …", "Installing update …"],
    ["ist verfügbar", "is available"],
    ["Jetzt installieren", "Install now"],
    ["Installieren geht nur in der installierten Mac-App.", "Installing works only in the installed Mac app."],
    ["✓ Du hast die neueste Version.", "✓ You have the latest version."],
    ["Gerade läuft eine Aufnahme", "A recording is running"],
    ["wird gerade aufgenommen. Für das Update startet der Server neu.", "is being recorded. The server restarts for the update."],
    ["Nach der Aufnahme automatisch installieren", "Install automatically after the recording"],
    ["Aufnahme beenden und jetzt installieren", "End recording and install now"],
    ["Der Server startet dabei kurz neu – das dauert meist weniger als eine Minute. Deine Einstellungen und Aufnahmen bleiben erhalten.", "The server restarts briefly – usually in less than a minute. Your settings and recordings are kept."],
    ["Installieren", "Install"],
    ["Der Server startet gleich mit Version", "The server restarts shortly with version"],
    ["Der Server meldet sich nicht zurück. Starte die App „Kavolin Media Server“ bitte von Hand.", "The server does not come back. Please start the app “Kavolin Media Server” by hand."],

    // Log
    ["Was passiert ist – Aufnahmen mit Profil, Kopplungen, Einstellungen", "What happened – recordings with profile, pairings, settings"],
    ["Was sich am Media Server geändert hat", "What changed on the Media Server"],
    ["Ereignisse", "Events"],
    ["Änderungen am Server", "Changes to the server"],
    ["Noch nichts.", "Nothing yet."],
    ["AKTUELL", "CURRENT"],
    ["Keine Einträge.", "No entries."],

    // Help
    ["Häufige Fragen", "Frequently asked questions"],
    ["und Kontakt zum Entwickler", "and contact to the developer"],
    ["Erste Schritte", "First steps"],
    ["Was macht der Kavolin Media Server?", "What does the Kavolin Media Server do?"],
    ["Wie verbinde ich eine App mit dem Server?", "How do I connect an app with the server?"],
    ["Unter welcher Adresse erreiche ich die Weboberfläche?", "At which address do I reach the web interface?"],
    ["Was bedeutet die Anzeige oben rechts in der Übersicht?", "What does the indicator at the top right of the overview mean?"],
    ["Kann ich die Weboberfläche von unterwegs öffnen?", "Can I open the web interface on the go?"],
    ["Wie bekomme ich Updates?", "How do I get updates?"],
    ["Kann ich die Oberfläche auf Englisch umstellen?", "Can I switch the interface to English?"],
    ["Anmelden & Benutzer", "Sign-in & users"],
    ["Warum sehe ich beim Anmelden die Namen aller Benutzer?", "Why do I see the names of all users when signing in?"],
    ["Was bedeutet „Angemeldet bleiben“?", "What does “Stay signed in” mean?"],
    ["Ich habe mein Passwort vergessen.", "I forgot my password."],
    ["Warum soll ich den Bedingungen erneut zustimmen?", "Why should I agree to the terms again?"],
    ["Warum kann sich ein anderes Konto nicht verbinden?", "Why can another account not connect?"],
    ["Kann ich meine Aufnahmen im Browser schauen?", "Can I watch my recordings in the browser?"],
    ["Wo liegen meine Aufnahmen?", "Where are my recordings?"],
    ["Warum steht bei einer Aufnahme „Wartet: keine Verbindung frei“?", "Why does a recording say “Waiting: no connection free”?"],
    ["Was bedeutet „teilweise“ bei einer Aufnahme?", "What does “partial” mean for a recording?"],
    ["Was ist „Nachträglich aufnehmen“?", "What is “Record from archive”?"],
    ["Was passiert mit geplanten Aufnahmen, wenn ein Profil gelöscht wird?", "What happens to scheduled recordings when a profile is deleted?"],
    ["Was passiert bei einem Update oder Neustart während einer Aufnahme?", "What happens with an update or restart during a recording?"],
    ["Unterwegs (Fernzugriff)", "On the go (remote access)"],
    ["Wie schaue ich Aufnahmen von unterwegs?", "How do I watch recordings on the go?"],
    ["„Von außen nicht erreichbar“ – was tun?", "“Not reachable from outside” – what to do?"],
    ["Warum fragt die App nach mobilen Daten?", "Why does the app ask about mobile data?"],
    ["Wie sichere ich meine Einstellungen?", "How do I back up my settings?"],
    ["Werden meine Aufnahmen mitgesichert?", "Are my recordings backed up too?"],
    ["Datenschutz & Rechtliches", "Privacy & legal"],
    ["Welche Daten gehen an den Entwickler?", "Which data goes to the developer?"],
    ["Was ist die Bericht-Nr. (KVL-…)?", "What is the report no. (KVL-…)?"],
    ["Problem melden", "Report a problem"],
    ["Was klappt nicht?", "What is not working?"],
    ["E-Mail für Rückfragen (freiwillig)", "E-mail for questions (optional)"],
    ["Protokoll mitsenden (die letzten 300 Einträge – kann Sendungstitel und Profilnamen enthalten)", "Send the log too (the last 300 entries – may contain programme titles and profile names)"],
    ["Bericht senden", "Send report"],
    ["Mit dem Senden willigst du ein, dass der Bericht zur Fehlersuche gespeichert wird (höchstens 12 Monate).", "By sending, you agree that the report is stored for troubleshooting (at most 12 months)."],
    ["Einen Diagnose-Bericht an den Entwickler kannst du nach dem Anmelden hier senden.", "You can send a diagnostics report to the developer here after signing in."],
    ["Beschreibe bitte kurz, was nicht klappt.", "Please describe briefly what is not working."],
    ["Wird gesendet …", "Sending …"],
    ["Danke – Bericht gesendet", "Thank you – report sent"],
    ["Deine Bericht-Nr.:", "Your report no.:"],
    ["Nenne diese Nummer, wenn du den Entwickler kontaktierst.", "Quote this number when you contact the developer."],
    ["Nutzungsbedingungen, Haftungshinweis und Datenschutz.", "Terms of use, disclaimer and privacy."],
    ["Ansehen", "View"],
    ["← Hilfe", "← Help"],
    ["Häufige Fragen", "FAQ"],

    // Settings, users, log, help and legal pages: their own paragraphs and help answers
    ["Adressen", "Addresses"],
    ["Den IPTV-Zugang musst du hier nicht eingeben: Jede verbundene Kavolin-App überträgt ihn automatisch, sobald sie sich mit dem Media Server verbindet.", "You do not need to enter the IPTV access here: every connected Kavolin app transfers it automatically when it connects to the Media Server."],
    ["Aufnahmen beginnen so viele Minuten früher und enden so viele Minuten später als die Sendung laut Programm – so fehlt nichts, wenn der Sender verschiebt.", "Recordings start this many minutes earlier and end this many minutes later than the programme guide says – so nothing is missing when the channel runs late."],
    ["Mit Fernzugriff erreichen deine Kavolin-Apps den Media Server auch von unterwegs. Der Server öffnet dafür selbst einen Port am Router (UPnP) und nutzt IPv6, wo es das gibt. Die Verbindung ist mit dem eigenen Zertifikat des Servers verschlüsselt, dem nur deine Apps vertrauen.", "With remote access your Kavolin apps reach the Media Server on the go. The server opens a port on the router itself (UPnP) and uses IPv6 where available. The connection is encrypted with the server's own certificate, which only your apps trust."],
    ["Wenn du schon eine eigene Adresse mit gültigem Zertifikat hast, kann dein NAS die Verbindungen an den Media Server weiterreichen:", "If you already have your own address with a valid certificate, your NAS can pass the connections on to the Media Server:"],
    ["Systemsteuerung → Anmeldeportal → Erweitert → Reverse Proxy → Erstellen; Quelle HTTPS mit deiner Domain, Ziel", "Control Panel → Login Portal → Advanced → Reverse Proxy → Create; source HTTPS with your domain, destination"],
    ["Systemsteuerung → Netzwerk- und Dateidienste → Reverse Proxy → Hinzufügen; Quelle HTTPS mit deiner Domain, Ziel", "Control Panel → Network & File Services → Reverse Proxy → Add; source HTTPS with your domain, destination"],
    ["Im Heimnetz ist der Media Server immer unter", "In the home network the Media Server can always be reached at"],
    ["erreichbar – auch wenn sich seine IP-Adresse ändert.", "– even when its IP address changes."],
    ["Laufende Aufnahmen halten beim Neustart kurz an und gehen danach in derselben Datei weiter.", "Running recordings pause briefly on a restart and then continue in the same file."],
    ["Keine gültige Antwort vom Server", "No valid answer from the server"],
    ["Darf von unterwegs zugreifen", "May connect from outside"],
    ["Verbindung zum Konto trennen?", "Disconnect from the account?"],
    ["Aufnahmen und geplante Aufnahmen bleiben erhalten.", "Recordings and scheduled recordings are kept."],
    ["Die Apps müssen sich danach im Heimnetz neu verbinden – auch mit einem anderen Konto.", "The apps then have to connect again in the home network – possibly with another account."],
    ["Profile werden getrennt", "profiles are disconnected"],
    ["Der Media Server sichert jeden Tag automatisch Einstellungen, Benutzer, verbundene Profile und die Liste der Aufnahmen und hebt die Sicherungen 14 Tage auf.", "Every day the Media Server automatically backs up settings, users, connected profiles and the list of recordings, and keeps the backups for 14 days."],
    ["Aufnahmen werden nicht gesichert – nur der Server selbst. Deine Videodateien kopierst du bitte selbst.", "Recordings are not backed up – only the server itself. Please copy your video files yourself."],
    ["Enthält Einstellungen, Benutzer, verbundene Profile, Serien-Regeln, die Liste der Aufnahmen, Profilbilder und das Zertifikat – so verbinden sich die Apps auch von unterwegs wieder ohne Fehler.", "Contains settings, users, connected profiles, series rules, the list of recordings, profile pictures and the certificate – so the apps reconnect from outside without errors."],
    ["Diese Sicherung stammt von einem anderen Server oder Admin. Melde dich mit einem Administrator aus der Sicherung an.", "This backup comes from another server or admin. Sign in with an administrator from the backup."],
    ["Gib diesem Gerät im Router eine", "In the router, give this device a"],
    ["feste IP-Adresse", "fixed IP address"],
    ["(oft „Immer die gleiche IPv4-Adresse zuweisen“).", "(often \"Always assign the same IPv4 address\")."],
    ["Dieses Gerät nutzt im WLAN eine private (zufällige) Adresse, die sich ändern kann.", "This device uses a private (random) Wi-Fi address that can change."],
    ["Schalte sie aus: Systemeinstellungen → WLAN → Details zum Netzwerk → „Private WLAN-Adresse“ aus. Besser noch: den Server per Kabel anschließen.", "Switch it off: System Settings → Wi-Fi → network details → \"Private Wi-Fi address\" off. Better still: connect the server by cable."],
    ["Erlaube im Router", "In the router, allow"],
    ["für dieses Gerät, dann öffnet der Server den Port selbst:", "for this device, then the server opens the port itself:"],
    ["Oder lege die", "Or create the"],
    ["Portweiterleitung", "port forwarding"],
    ["von Hand an:", "by hand:"],
    ["Erlaube", "Allow"],
    ["eingehende IPv6-Verbindungen", "incoming IPv6 connections"],
    ["zu diesem Gerät:", "to this device:"],
    ["Vor deinem Router hängt noch ein Gerät, zum Beispiel ein", "There is another device in front of your router, for example a"],
    ["Kabelmodem", "cable modem"],
    [". Auch dort muss der Port an deinen Router weitergeleitet werden.", ". The port must be forwarded to your router there too."],
    ["Einfacher: im vorderen Gerät deinen Router als „Exposed Host“/DMZ eintragen oder das Gerät in den Bridge-Modus schalten.", "Simpler: enter your router as \"exposed host\"/DMZ in the front device or switch that device to bridge mode."],
    ["Dein Anschluss hat", "Your connection has"],
    ["keine eigene IPv4-Adresse", "no IPv4 address of its own"],
    ["(DS-Lite/CGNAT) – da hilft keine Portweiterleitung. Frag deinen Anbieter nach einer öffentlichen IPv4-Adresse („Dual-Stack“) oder nutze IPv6.", "(DS-Lite/CGNAT) – port forwarding cannot help. Ask your provider for a public IPv4 address (\"dual stack\") or use IPv6."],
    ["Tipp: Schalte im Router", "Tip: switch on"],
    ["ein – dann geht es oft auch ohne Portweiterleitung für IPv4.", "in the router – then it often works without IPv4 port forwarding."],
    ["Danach", "Then tap"],
    ["tippen. Zum Testen am Handy das WLAN ausschalten und in der Kavolin-App die Aufnahmen öffnen.", ". To test, switch off Wi-Fi on the phone and open the recordings in the Kavolin app."],
    ["Fertig – der Port ist offen.", "Done – the port is open."],
    ["Zum Testen am Handy das WLAN ausschalten und in der Kavolin-App die Aufnahmen öffnen.", "To test, switch off Wi-Fi on the phone and open the recordings in the Kavolin app."],
    ["Schalte oben", "Switch on"],
    ["ein – das wird sofort gespeichert.", "above – it is saved at once."],
    ["bei den meisten Routern unter Heimnetz, Netzwerk oder Freigaben → UPnP.", "on most routers under home network, network or sharing → UPnP."],
    ["im Router unter Portfreigabe, Portweiterleitung oder NAT eine neue Regel anlegen.", "create a new rule in the router under port sharing, port forwarding or NAT."],
    ["· Adressen:", "· Addresses:"],
    ["· Adresse:", "· Address:"],
    ["· ältere Fassung", "· older version"],
    ["Hier steht, wer den Nutzungsbedingungen, dem Haftungshinweis und dem Datenschutz zugestimmt oder sie abgelehnt hat – mit Datum, Uhrzeit, IP-Adresse, Ort im Netz und Browser.", "This is the record of who accepted or declined the terms of use, the disclaimer and the privacy notice – with date, time, IP address, place in the network and browser."],
    ["Zugestimmt: Stand", "Agreed: version"],
    ["Im Heimnetz immer unter kavolin.local. Klappt das nicht, nimm die IP-Adresse aus dem Menü-Symbol des Servers oder aus der Übersicht.", "In the home network always at kavolin.local. If that does not work, use the IP address from the server's menu-bar icon or from the overview."],
    ["Nein, die Weboberfläche gibt es nur im Heimnetz. Von unterwegs verbinden sich nur deine Kavolin-Apps.", "No, the web interface is only available in the home network. From outside only your Kavolin apps connect."],
    ["Unter Einstellungen → Updates mit einem Klick. Läuft gerade eine Aufnahme, kannst du wählen, ob das Update danach automatisch installiert wird.", "Under Settings → Updates with one click. If a recording is running, you can choose to install the update automatically afterwards."],
    ["Ja: Einstellungen → Allgemein → Sprache. Die Seite lädt sich danach neu.", "Yes: Settings → General → Language. The page then reloads."],
    ["Die Anmeldung bietet die Benutzer dieses Servers zum Antippen an. Das ist unbedenklich, weil die Weboberfläche nur im Heimnetz erreichbar ist.", "The sign-in offers this server's users to tap. That is harmless because the web interface can only be reached in the home network."],
    ["Du bleibst in diesem Browser 90 Tage angemeldet. Ohne den Haken endet die Anmeldung, wenn du den Browser schließt, spätestens nach 12 Stunden.", "You stay signed in in this browser for 90 days. Without the tick the sign-in ends when you close the browser, after 12 hours at the latest."],
    ["Ein anderer Admin kann dir unter „Benutzer“ ein neues Passwort setzen. Gibt es keinen, sende einen Diagnose-Bericht und nenne die Bericht-Nr.", "Another admin can set a new password for you under \"Users\". If there is none, send a diagnostics report and quote the report number."],
    ["Wenn sich die Texte ändern, wirst du einmal neu gefragt. Wer ablehnt, wird abgemeldet. Jede Entscheidung wird gespeichert und ist für Admins sichtbar.", "When the texts change you are asked once again. Declining signs you out. Every decision is recorded and visible to admins."],
    ["Ein Media Server gehört zu einem Kavolin-Konto mit bis zu 5 Profilen. Unter Einstellungen → Konto kannst du den Server freigeben.", "A Media Server belongs to one Kavolin account with up to 5 profiles. Under Settings → Account you can release the server."],
    ["Ja, im Heimnetz über die Website von Kavolin – für Profile, die schon mit dem Server verbunden sind. Von unterwegs geht das noch nicht.", "Yes, in the home network through the Kavolin website – for profiles already connected to the server. Not yet from outside."],
    ["Im Aufnahme-Ordner (Einstellungen → Aufnahmen), ein Ordner pro Sendung, Filme im Ordner „Filme“.", "In the recording folder (Settings → Recordings), one folder per show, films in the folder \"Filme\"."],
    ["Dein Anbieter erlaubt nur eine bestimmte Zahl gleichzeitiger Verbindungen. Der Server wartet lieber, statt jemandem mitten im Fernsehen die Verbindung wegzunehmen.", "Your provider allows only so many simultaneous connections. The server would rather wait than cut off someone who is watching."],
    ["Die Aufnahme hat Lücken, weil der Stream unterbrochen war. Läuft die Folge noch einmal, wird sie automatisch ersetzt.", "The recording has gaps because the stream was interrupted. When the episode runs again, it is replaced automatically."],
    ["Eine Aufnahme aus dem Archiv deines Anbieters für Sendungen, die schon gelaufen sind – das geht schneller als in Echtzeit.", "A recording from your provider's archive for programmes that have already aired – faster than real time."],
    ["Die geplanten Aufnahmen dieses Profils entfallen, fertige bleiben. Wird nur das Konto freigegeben, bleiben beide.", "The profile's scheduled recordings are dropped, finished ones stay. If only the account is released, both stay."],
    ["Die Aufnahme hält kurz an und geht danach in derselben Datei weiter.", "The recording pauses briefly and then continues in the same file."],
    ["Häufige Ursachen sind ein ausgeschaltetes UPnP, ein Kabelmodem vor dem Router oder ein Anschluss ohne eigene IPv4-Adresse. Der Server zeigt unter Einstellungen → Fernzugriff die passenden Schritte für deinen Router.", "Common causes are UPnP switched off, a cable modem in front of the router or a connection without its own IPv4 address. The server shows the steps for your router under Settings → Remote access."],
    ["Die Apps spielen Aufnahmen über mobile Daten erst ab, nachdem sie dich einmal gefragt haben – Videos verbrauchen viel Datenvolumen.", "The apps play recordings over mobile data only after asking you once – videos use a lot of data."],
    ["Nein, nur der Server selbst. Deine Videodateien kopierst du bitte selbst.", "No, only the server itself. Please copy your video files yourself."],
    ["Nur was der Fernzugriff braucht und – wenn du ihn sendest – ein Diagnose-Bericht. Passwörter und IPTV-Zugangsdaten sind nie dabei.", "Only what remote access needs and – when you send one – a diagnostics report. Passwords and IPTV access data are never included."],
    ["Die Nummer, die nach dem Senden eines Diagnose-Berichts erscheint. Nenne sie, wenn du den Entwickler kontaktierst.", "The number shown after sending a diagnostics report. Quote it when you contact the developer."],
    ["Der Bericht enthält technische Daten (Version, System, Einstellungen, Netzwerkstatus mit gekürzten IP-Adressen, letzte Fehler) – nie Passwörter, Schlüssel oder IPTV-Zugangsdaten.", "The report contains technical data (version, system, settings, network status with shortened IP addresses, recent errors) – never passwords, keys or IPTV access data."],
    ["Der Media Server startet gleich neu.", "The Media Server restarts shortly."],

    // Messages of the server that reach the page
    ["Bitte anmelden", "Please sign in"],
    ["Anfrage von einer fremden Seite abgelehnt", "Request from a foreign page refused"],
    ["Für dich ist der Zugriff von unterwegs nicht freigegeben – frag einen Admin", "Access on the go is not enabled for you – ask an admin"],
    ["Nur für Admins", "Admins only"],
    ["Benutzername oder Passwort falsch", "Wrong user name or password"],
    ["Zu viele Fehlversuche – noch", "Too many failed attempts – locked for another"],
    ["Min gesperrt", "min"],
    ["Fernzugriff ist ausgeschaltet", "Remote access is switched off"],
    ["Von unterwegs nur über HTTPS erreichbar", "Reachable on the go via HTTPS only"],
    ["Nur im Heimnetz möglich", "Only possible in the home network"],
    ["Benutzername angeben. Das Passwort braucht 8 bis 20 Zeichen", "Enter a user name. The password needs 8 to 20 characters"],
    ["Diesen Benutzernamen gibt es schon", "This user name already exists"],
    ["Es muss mindestens einen Admin geben", "There must be at least one admin"],
    ["Das Passwort braucht 8 bis 20 Zeichen", "The password needs 8 to 20 characters"],
    ["Du kannst dich nicht selbst löschen", "You cannot delete yourself"],
    ["Das aktuelle Passwort stimmt nicht", "The current password is wrong"],
    ["Nur für Benutzer der Weboberfläche", "Only for users of the web interface"],
    ["Bild zu groß (max. 3 MB)", "Picture too large (max. 3 MB)"],
    ["Bitte ein JPEG- oder PNG-Bild wählen", "Please choose a JPEG or PNG picture"],
    ["Bild konnte nicht gespeichert werden", "The picture could not be saved"],
    ["Kein Profilbild", "No profile picture"],
    ["Ungültig", "Invalid"],
    ["Der Media Server wird noch eingerichtet", "The Media Server is still being set up"],
    ["Anfrage nicht gefunden oder abgelaufen", "Request not found or expired"],
    ["Profil nicht verbunden", "Profile not connected"],
    ["Nur für verbundene Profile", "Only for connected profiles"],
    ["Anderes Konto", "Other account"],
    ["Nur für gekoppelte Geräte", "Only for paired devices"],
    ["Ungültige Angaben", "Invalid details"],
    ["Anbieter nicht erreichbar", "Provider not reachable"],
    ["Sender fehlt", "Channel missing"],
    ["Ungültige Daten", "Invalid data"],
    ["Sender und Zeit angeben", "Give channel and time"],
    ["Die Sendung ist schon vorbei", "The programme is already over"],
    ["Nicht geplant (doppelt)", "Not scheduled (duplicate)"],
    ["Nicht gefunden oder schon gestartet", "Not found or already started"],
    ["Nicht gefunden", "Not found"],
    ["Fertige Aufnahmen löschen nur Admins", "Only admins delete finished recordings"],
    ["Läuft nicht", "Not running"],
    ["Keine externe Adresse eingetragen", "No external address entered"],
    ["Erreichbar – aber gesperrt (Fernzugriff aus oder kein HTTPS)", "Reachable – but blocked (remote access off or no HTTPS)"],
    ["Schon eingerichtet", "Already set up"],
    ["Bitte eine Option wählen.", "Please choose an option."],
    ["Ordner kann nicht angelegt werden:", "The folder cannot be created:"],
    ["Ungültiger Schritt", "Invalid step"],
    ["Entwurf konnte nicht gespeichert werden:", "The draft could not be saved:"],
    ["Gerade nicht möglich", "Not possible right now"],
    ["Die Einrichtung ist noch nicht vollständig", "The setup is not complete yet"],
    ["Port bitte zwischen 1024 und 65535", "Please choose a port between 1024 and 65535"],
    ["Kein Ordner gewählt", "No folder chosen"],
    ["Die externe Adresse muss mit https:// beginnen", "The external address must begin with https://"],
    ["Ungültige externe Adresse", "Invalid external address"],
    ["Das ist keine gültige Kavolin-Sicherung", "This is not a valid Kavolin backup"],
    ["Konnte nicht gespeichert werden:", "Could not be saved:"],
    ["Bitte die Sicherung erneut hochladen", "Please upload the backup again"],
    ["Das ist keine .kvlbackup-Datei", "This is not a .kvlbackup file"],
    ["Die Sicherung enthält keinen Admin", "The backup contains no admin"],
    ["Kein Update verfügbar", "No update available"],
    ["Updates lassen sich nur in der installierten Mac-App einspielen", "Updates can only be installed in the installed Mac app"],
    ["Das Update wird bereits installiert", "The update is already being installed"],
    ["Datei zu groß", "File too large"],
    ["Update-Dienst nicht erreichbar", "Update service not reachable"],
    ["Beschreibe kurz, was nicht klappt", "Describe briefly what is not working"],
    ["Der Bericht konnte nicht gesendet werden (keine Internetverbindung?)", "The report could not be sent (no internet connection?)"],
    ["Fehler", "Error"],

    // Composed texts: the fixed parts of texts with values in them
    ["in HD", "in HD"],
    ["Verb.", "conn."],
    ["aktiv:", "active:"],
    ["zuletzt", "last"],
    ["Profil", "Profile"],
    ["geplant von", "scheduled by"],
    ["Code", "Code"],
    ["Archiv", "Archive"],
    ["Tage", "days"],
    ["nimmt", "recording"],
    ["schaut", "watching"],
    ["Stand", "Version"],
    ["Version", "Version"],
    ["Bericht-Nr.", "Report no."],

    // Overview, recordings, player, scheduled, programme planning, connected profiles
    ["Öffne in einer Kavolin-App die Aufnahme-Einstellungen und wähle diesen Media Server – der IPTV-Zugang wird dabei automatisch übertragen.", "Open the recording settings in a Kavolin app and choose this Media Server – the IPTV access is transferred automatically."],
    ["REC", "REC"],
    ["Wählst du ihn im Profil aus, zeigt das Gerät einen Code.", "Choose it in the profile and the device shows a code."],
    ["Hier erscheint die Anfrage mit demselben Code.", "The request appears here with the same code."],
    ["Bestätigen – fertig. Weitere Geräte desselben Profils verbinden sich danach von selbst.", "Confirm – done. Other devices of the same profile then connect by themselves."],
  ];

  const DICT = new Map();
  for (const [de, en] of ENTRIES) DICT.set(de.trim(), en.trim());

  // Longer dictionary texts are also replaced where they occur inside other
  // texts; longest first, so a phrase is never cut by a shorter one.
  const PHRASES = [...DICT.keys()]
    .filter((k) => k.includes(" ") && k.length >= 8)
    .sort((a, b) => b.length - a.length);

  // Texts with numbers in them, applied in this order.
  const PATTERNS = [
    [/step (\d+) von (\d+)/g, "step $1 of $2"],
    [/\bvor (\d+) Min\b/g, "$1 min ago"],
    [/\bvor (\d+) Std\b/g, "$1 h ago"],
    [/\bvor (\d+) Tagen\b/g, "$1 days ago"],
    [/\bzuletzt\b/g, "last"],
    [/\baktiv\b/g, "active"],
    [/(\d+) Tg (\d+) Std (\d+) Min/g, "$1 d $2 h $3 min"],
    [/(\d+) Std (\d+) Min/g, "$1 h $2 min"],
    [/ca\. (\d+) Std in HD/g, "approx. $1 h in HD"],
    [/ca\. (\d+) Std\b/g, "approx. $1 h"],
    [/ GB frei/g, " GB free"],
    [/ TB frei/g, " TB free"],
    [/\bin HD\b/g, "in HD"],
    [/oder ca\. (\d+) Std in 4K/g, "or approx. $1 h in 4K"],
    [/Platte zu (\d+) % belegt/g, "Disk $1 % used"],
    [/Aufnahmen: /g, "Recordings: "],
    [/(\d+) fertig/g, "$1 done"],
    [/(\d+) geplant\b/g, "$1 scheduled"],
    [/(\d+) Profile\b/g, "$1 profiles"],
    [/(\d+) Benutzer\b/g, "$1 users"],
    [/(\d+) Aufnahmen\b/g, "$1 recordings"],
    [/(\d+) Folgen?\b/g, "$1 episodes"],
    [/(\d+) von (\d+) Profilen/g, "$1 of $2 profiles"],
    [/Verbindungen: (\d+)\/(\d+) belegt/g, "Connections: $1/$2 in use"],
    [/(\d+) frei\b/g, "$1 free"],
    [/Schritt (\d) von 2/g, "step $1 of 2"],
    [/Zugestimmt: Stand/g, "Agreed: version"],

    // Overview, recordings, player, scheduled, programme planning, connected profiles
    [/\boder approx\. /g, "or approx. "],
    [/^ca\. ([\d.]+) Std in HD$/g, "approx. $1 h in HD"],
    [/\bor ca\. ([\d.]+) Std in 4K/g, "or approx. $1 h in 4K"],
    [/^oder ca\. ([\d.]+) Std in 4K/g, "or approx. $1 h in 4K"],
    [/\b1 episodes\b/g, "1 episode"],
    [/^(\d+) Unterbrechungen$/g, "$1 interruptions"],
    [/^↺ Archiv (\d+) Tage$/g, "↺ Archive $1 days"],
    [/^Profil „(.*)“ trennen\?$/g, "Disconnect profile „$1“?"],
    [/^Profil „(.*)“ wants to use this server$/g, "Profile „$1“ wants to use this server"],
    [/^Die Kavolin-App findet den Server „(.*)“ automatisch im Heimnetz\.$/g, "The Kavolin app finds the server „$1“ in the home network by itself."],
    [/\(nimmt „(.*?)“ auf\)/g, "(recording „$1“)"],
    [/\(schaut „(.*?)“\)/g, "(watching „$1“)"],
    [/^last (.+) ago active$/g, "last active $1 ago"],
    [/^Profil (.+)$/g, "Profile $1"],
    [/ · Profil /g, " · Profile "],
  ];

  function translate(text) {
    const s = String(text);
    const t = s.trim();
    if (!t) return s;
    const whole = DICT.get(t);
    if (whole !== undefined) return s.replace(t, () => whole);
    let out = s;
    for (const p of PHRASES) {
      if (out.includes(p)) out = out.split(p).join(DICT.get(p));
    }
    for (const [re, to] of PATTERNS) out = out.replace(re, to);
    return out;
  }

  const english = () => document.documentElement.lang === "en";

  // The English form of a text while the page is English, else the text.
  function trUI(text) {
    return english() ? translate(text) : text;
  }

  // ---- The page ----

  const ATTRIBUTES = ["placeholder", "title", "aria-label"];
  const SKIP = new Set(["SCRIPT", "STYLE", "TEXTAREA", "NOSCRIPT"]);

  function skipped(node) {
    for (let n = node.parentNode; n && n.nodeType === 1; n = n.parentNode) {
      if (SKIP.has(n.nodeName)) return true;
    }
    return false;
  }

  // What this layer wrote, so its own writes are not translated again (the
  // English "Profile" is also a German word).
  const written = new WeakMap();

  function translateText(node) {
    const v = node.nodeValue;
    if (written.get(node) === v) return;
    const t = translate(v);
    if (t !== v) {
      node.nodeValue = t;
      written.set(node, t);
    }
  }

  function translateAttributes(el) {
    for (const a of ATTRIBUTES) {
      const v = el.getAttribute(a);
      if (!v) continue;
      let mine = written.get(el);
      if (mine && mine[a] === v) continue;
      const t = translate(v);
      if (t !== v) {
        el.setAttribute(a, t);
        if (!mine) written.set(el, (mine = {}));
        mine[a] = t;
      }
    }
  }

  function walk(root) {
    if (root.nodeType === 3) {
      if (!skipped(root)) translateText(root);
      return;
    }
    if (root.nodeType !== 1 || SKIP.has(root.nodeName) || skipped(root)) return;
    translateAttributes(root);
    const it = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode: (n) => (n.nodeType === 1 && SKIP.has(n.nodeName) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
    });
    for (let n = it.nextNode(); n; n = it.nextNode()) {
      if (n.nodeType === 3) translateText(n);
      else translateAttributes(n);
    }
  }

  function onMutations(records) {
    if (!english()) return;
    for (const r of records) {
      if (r.type === "childList") r.addedNodes.forEach(walk);
      else if (r.type === "characterData") walk(r.target);
      else if (r.type === "attributes" && !skipped(r.target)) translateAttributes(r.target);
    }
  }

  function start() {
    new MutationObserver(onMutations).observe(document.body, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ATTRIBUTES,
    });
    // The application sets the language once it knows the server's; the
    // page is walked whole when it becomes English.
    new MutationObserver(() => {
      if (english()) walk(document.body);
    }).observe(document.documentElement, { attributes: true, attributeFilter: ["lang"] });
    if (english()) walk(document.body);
  }

  const nativeConfirm = window.confirm.bind(window);
  const nativeAlert = window.alert.bind(window);
  window.confirm = (message) => nativeConfirm(trUI(String(message ?? "")));
  window.alert = (message) => nativeAlert(trUI(String(message ?? "")));

  window.trUI = trUI;
  window.KVL_I18N = { translate, trUI };

  if (document.body) start();
  else document.addEventListener("DOMContentLoaded", start);
})();
