// Pure functions of the web interface, run in node: the shared formatting
// (web/app/format.js) and the translation of single texts (web/i18n.js).

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const web = join(dirname(fileURLToPath(import.meta.url)), "../../../web");
// Files the build makes from web/ (legal.js with the provider filled in).
const built = process.env.KVL_WEB_GEN || join(dirname(fileURLToPath(import.meta.url)), "../../../build/test/web");

// Dates are shown in the browser's zone; the cases are written for Berlin.
process.env.TZ = "Europe/Berlin";

function load(path, globals) {
  const context = vm.createContext({ window: {}, ...globals });
  vm.runInContext(readFileSync(path, "utf8"), context, { filename: path });
  return context.window;
}

const K = load(join(web, "app/format.js")).KVL;

test("gb: gigabytes from 10^9 bytes on, whole megabytes below, German digits", () => {
  const cases = [
    [0, "0 MB"],
    [-5e6, "0 MB"],
    [499_999, "0 MB"],
    [500_000, "1 MB"],
    [1_234_567, "1 MB"],
    [999_999_999, "1.000 MB"],
    [1e9, "1 GB"],
    [1_500_000_000, "1,5 GB"],
    [1_449_999_999, "1,4 GB"],
    [12_345_000_000, "12,3 GB"],
    [2_500_000_000_000, "2.500 GB"],
    [undefined, "0 MB"],
    ["3000000", "3 MB"],
  ];
  for (const [bytes, want] of cases) assert.equal(K.gb(bytes), want, `gb(${bytes})`);
});

test("ago: the zero time reads nie, then minutes, hours and days rounded", () => {
  const now = Date.parse("2026-11-13T12:00:00Z");
  const before = (s) => new Date(now - s * 1000).toISOString();
  const cases = [
    ["", "nie"],
    [null, "nie"],
    ["0001-01-01T00:00:00Z", "nie"],
    ["no time", "nie"],
    [before(0), "gerade aktiv"],
    [before(89), "gerade aktiv"],
    [before(90), "vor 2 Min"],
    [before(149), "vor 2 Min"],
    [before(3599), "vor 60 Min"],
    [before(3600), "vor 1 Std"],
    [before(5400), "vor 2 Std"],
    [before(86399), "vor 24 Std"],
    [before(86400), "vor 1 Tagen"],
    [before(86400 * 10.4), "vor 10 Tagen"],
    [new Date(now + 60000).toISOString(), "gerade aktiv"],
    ["2026-11-13T13:00:00+01:00", "gerade aktiv"],
  ];
  for (const [t, want] of cases) assert.equal(K.ago(t, now), want, `ago(${t})`);
});

test("dur: days only when there are any, hours and minutes always", () => {
  const cases = [
    [90061, "1 Tg 1 Std 1 Min"],
    [59, "0 Std 0 Min"],
    [0, "0 Std 0 Min"],
    [3600, "1 Std 0 Min"],
    [86399, "23 Std 59 Min"],
    [86400, "1 Tg 0 Std 0 Min"],
    [3 * 86400 + 5 * 3600 + 7 * 60 + 59.9, "3 Tg 5 Std 7 Min"],
    [-10, "0 Std 0 Min"],
    [undefined, "0 Std 0 Min"],
  ];
  for (const [s, want] of cases) assert.equal(K.dur(s), want, `dur(${s})`);
});

test("when and hm: German weekday, day, month and 24-hour time in the local zone", () => {
  assert.equal(K.when("2026-11-13T18:05:00Z"), "Fr., 13.11., 19:05");
  assert.equal(K.when("2026-07-01T06:30:00+02:00"), "Mi., 01.07., 06:30");
  assert.equal(K.when(new Date("2026-03-29T01:30:00Z")), "So., 29.03., 03:30");
  assert.equal(K.hm("2026-11-13T18:05:00Z"), "19:05");
  assert.equal(K.hm("2026-11-13T23:59:00+01:00"), "23:59");
  assert.equal(K.when(""), "");
  assert.equal(K.hm("not a time"), "");
});

test("escape: the five markup characters, and nothing else", () => {
  assert.equal(K.escape(`<a href="x" title='y'>&amp;</a>`), "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  assert.equal(K.escape("Übersicht – „gut“"), "Übersicht – „gut“");
  assert.equal(K.escape(null), "");
  assert.equal(K.escape(undefined), "");
  assert.equal(K.escape(0), "0");
});

// i18n.js translates only while <html lang="en">; here it is loaded with a
// document that is English and has no body yet.
function loadI18n(lang) {
  const win = { confirm: (m) => m, alert: (m) => m };
  const document = { documentElement: { lang }, body: null, addEventListener() {} };
  const context = vm.createContext({ window: win, document });
  vm.runInContext(readFileSync(join(web, "i18n.js"), "utf8"), context, { filename: "i18n.js" });
  return win;
}

test("translation: entries, phrases inside texts, patterns with numbers", () => {
  const { trUI } = loadI18n("en");
  const cases = [
    ["Übersicht", "Overview"],
    ["  Übersicht ", "  Overview "],
    ["Übersicht der Woche", "Übersicht der Woche"],
    ["vor 5 Min", "5 min ago"],
    ["vor 3 Std", "3 h ago"],
    ["vor 12 Tagen", "12 days ago"],
    ["1 Tg 2 Std 3 Min", "1 d 2 h 3 min"],
    ["0 Std 45 Min", "0 h 45 min"],
    ["Ersteinrichtung · Schritt 2 von 6", "Initial setup · step 2 of 6"],
    ["Benutzername oder Passwort falsch", "Wrong user name or password"],
    ["Zu viele Fehlversuche – noch 15 Min gesperrt", "Too many failed attempts – locked for another 15 min"],
    ["Häufige Fragen", "FAQ"],
    ["Eine Meldung, die niemand kennt", "Eine Meldung, die niemand kennt"],
    ["Platte zu 42 % belegt · Aufnahmen: 3 GB", "Disk 42 % used · Recordings: 3 GB"],
    ["3 fertig · 2 geplant", "3 done · 2 scheduled"],
    ["1 Folge", "1 episode"],
    ["zuletzt vor 4 Min", "last 4 min ago"],
    ["", ""],
  ];
  for (const [de, en] of cases) assert.equal(trUI(de), en, `trUI(${JSON.stringify(de)})`);
});

test("translation: nothing changes while the page is German", () => {
  const { trUI } = loadI18n("de");
  for (const t of ["Übersicht", "vor 5 Min", "Benutzername oder Passwort falsch"]) assert.equal(trUI(t), t);
});

test("translation: confirm and alert carry the English text", () => {
  const win = loadI18n("en");
  assert.equal(win.confirm("Server jetzt neu starten? Laufende Aufnahmen gehen danach weiter."),
    "Restart the server now? Running recordings continue afterwards.");
  assert.equal(win.alert("Benutzer löschen?"), "Delete user?");
});

test("legal texts: both languages with the three documents, provider filled in", () => {
  const source = readFileSync(join(built, "legal.js"), "utf8");
  assert.doesNotMatch(source, /@KVL_/, "build settings filled in");
  const win = load(join(built, "legal.js"));
  assert.match(win.LEGAL_VERSION, /^\d{4}-\d{2}-\d{2}\.\d+$/);
  for (const lang of ["de", "en"]) {
    for (const doc of ["terms", "disclaimer", "privacy"]) {
      const d = win.LEGAL[lang][doc];
      assert.ok(d.title && d.body.trim().length > 200, `${lang}.${doc}`);
    }
  }
  assert.deepEqual(
    ["terms", "disclaimer", "privacy"].map((k) => win.LEGAL.de[k].title),
    ["Nutzungsbedingungen", "Haftungshinweis", "Datenschutz"]
  );
  assert.deepEqual(
    ["terms", "disclaimer", "privacy"].map((k) => win.LEGAL.en[k].title),
    ["Terms of Use", "Disclaimer", "Privacy"]
  );
  const terms = win.LEGAL.de.terms.body;
  for (let i = 1; i <= 11; i++) assert.match(terms, new RegExp(`^${i}\\. `, "m"), `section ${i}`);
  for (const lang of ["de", "en"]) assert.doesNotMatch(win.LEGAL[lang].privacy.body, /jsdelivr|CDN/i);
});

test("changelog: newest first, five versions with their dates and change counts", () => {
  const log = JSON.parse(readFileSync(join(web, "changelog.json"), "utf8"));
  assert.deepEqual(
    log.map((v) => [v.version, v.date, v.changes.length]),
    [["0.5", "2026-11-13", 2], ["0.4", "2026-11-12", 6], ["0.3", "2026-11-11", 41], ["0.2", "2026-11-11", 7], ["0.1", "2026-11-10", 14]]
  );
  for (const v of log) for (const c of v.changes) assert.ok(typeof c === "string" && c.length > 10);
});
