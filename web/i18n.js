// Translation layer: the page is written in German; for English the German
// texts are replaced in place.
(function () {
  const en = {
    "Kavolin Media Server": "Kavolin Media Server",
    "Weboberfläche wird geladen …": "Loading the web interface …",
  };
  window.KVL_I18N = {
    lang: "de",
    t(text) {
      return this.lang === "en" && en[text] ? en[text] : text;
    },
  };
})();
