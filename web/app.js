// The web application. Shows the server's name and version from /api/info.
(function () {
  const t = (s) => (window.KVL_I18N ? window.KVL_I18N.t(s) : s);
  const escape = (s) =>
    String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

  function render(info) {
    const app = document.getElementById("app");
    const name = info && info.name ? info.name : "Kavolin Media Server";
    const version = info && info.version ? "Version " + info.version : "";
    app.innerHTML =
      '<img src="logo.svg" alt="">' +
      "<h1>" + escape(t(name)) + "</h1>" +
      '<p class="muted">' + escape(version || t("Weboberfläche wird geladen …")) + "</p>";
  }

  render(null);
  fetch("/api/info", { credentials: "same-origin" })
    .then((r) => (r.ok ? r.json() : null))
    .then((info) => {
      if (info && window.KVL_I18N && info.language) window.KVL_I18N.lang = info.language;
      render(info);
    })
    .catch(() => render(null));
})();
