// Formatting shared by every page. Dates and numbers are German (de-DE); the
// translation layer turns the few words into English when the server speaks it.
// Pure functions: no state, no DOM (the unit tests load this file alone).
(function (K) {
  "use strict";

  const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

  // Every value from the server passes through here before it touches markup,
  // in text and in attributes alike.
  function escape(v) {
    return String(v ?? "").replace(/[&<>"']/g, (c) => ENTITIES[c]);
  }

  const oneDecimal = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 1 });
  const whole = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 0 });

  // Bytes as "1,5 GB" from 10^9 on, below as whole megabytes ("1.000 MB").
  function gb(bytes) {
    const b = Number(bytes) || 0;
    if (b >= 1e9) return oneDecimal.format(b / 1e9) + " GB";
    return whole.format(Math.max(0, Math.round(b / 1e6))) + " MB";
  }

  // A point in time from an RFC 3339 text, a Date or milliseconds; null when
  // it cannot be read.
  function toDate(t) {
    if (t instanceof Date) return isNaN(t) ? null : t;
    if (t === null || t === undefined || t === "") return null;
    const d = new Date(t);
    return isNaN(d) ? null : d;
  }

  // One formatter each: toLocaleString builds a new one per call, which costs
  // more than half a second for the dates of a thousand tiles.
  const dateTime = new Intl.DateTimeFormat("de-DE", {
    weekday: "short", day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit",
  });
  const timeOnly = new Intl.DateTimeFormat("de-DE", { hour: "2-digit", minute: "2-digit" });

  // "Mo., 05.01., 14:30"
  function when(t) {
    const d = toDate(t);
    return d ? dateTime.format(d) : "";
  }

  // "14:30"
  function hm(t) {
    const d = toDate(t);
    return d ? timeOnly.format(d) : "";
  }

  // How long ago, for last-seen times; the zero time of the server reads "nie".
  function ago(t, now = Date.now()) {
    if (!t || String(t).startsWith("0001")) return "nie";
    const d = toDate(t);
    if (!d) return "nie";
    const age = (now - d.getTime()) / 1000;
    if (age < 90) return "gerade aktiv";
    if (age < 3600) return "vor " + Math.round(age / 60) + " Min";
    if (age < 86400) return "vor " + Math.round(age / 3600) + " Std";
    return "vor " + Math.round(age / 86400) + " Tagen";
  }

  // Seconds as "1 Tg 2 Std 3 Min"; the day part only when there is one.
  function dur(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const d = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    return (d > 0 ? d + " Tg " : "") + h + " Std " + m + " Min";
  }

  Object.assign(K, { escape, gb, when, hm, ago, dur, toDate });
})((window.KVL = window.KVL || {}));
