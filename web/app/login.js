// The login screen: user tiles with pictures, or name and password.
(function (K) {
  "use strict";
  const { state, escape } = K;

  let picked = null; // the tile chosen, a { id, name, photo } of the list
  let typing = false; // the plain form although tiles exist

  async function loginPage() {
    const mine = K.routeSeq();
    let users = null;
    try {
      const res = await fetch("/api/login-users", { credentials: "same-origin", cache: "no-store" });
      if (res.ok) users = await res.json();
    } catch {
      users = null;
    }
    if (mine !== K.routeSeq()) return;
    state.loginUsers = Array.isArray(users) ? users : null;
    if (picked && !tiles().some((u) => u.id === picked.id)) picked = null;
    drawLogin();
  }

  function tiles() {
    return state.loginUsers || [];
  }

  function headHtml() {
    const name = (state.info && state.info.name) || "Kavolin Media Server";
    return (
      '<div class="login-head"><img src="logo.svg" alt="" width="56" height="56">' +
      `<h1>${escape(name)}</h1><p class="dim">Anmelden</p></div>`
    );
  }

  function rememberHtml() {
    return '<label class="check"><input type="checkbox" name="remember" checked><span>Angemeldet bleiben</span></label>';
  }

  function bodyHtml() {
    const list = tiles();
    if (list.length && !picked && !typing) {
      return (
        '<h2 class="login-q">Wer bist du?</h2><div class="tiles">' +
        list
          .map(
            (u) =>
              `<button type="button" class="tile" data-id="${escape(u.id)}">${K.loginPic(u.id, u.name, u.photo, 64)}` +
              `<span class="tile-name">${escape(u.name)}</span></button>`
          )
          .join("") +
        '</div><button type="button" class="link-btn" data-act="typing">Mit Benutzernamen anmelden</button>'
      );
    }
    if (picked) {
      return (
        '<form class="form login-form" autocomplete="on">' +
        `<div class="picked">${K.loginPic(picked.id, picked.name, picked.photo, 56)}` +
        `<div><b class="picked-name">${escape(picked.name)}</b>` +
        '<button type="button" class="link-btn" data-act="other">Anderer Benutzer</button></div></div>' +
        `<input type="hidden" name="username" value="${escape(picked.name)}" autocomplete="username">` +
        '<label class="field"><span>Passwort</span><input type="password" name="password" autocomplete="current-password" required></label>' +
        rememberHtml() +
        '<p class="form-msg error" role="alert"></p>' +
        '<button type="submit" class="btn primary wide">Anmelden</button></form>'
      );
    }
    return (
      '<form class="form login-form" autocomplete="on">' +
      '<label class="field"><span>Benutzername</span><input type="text" name="username" autocomplete="username" autocapitalize="none" spellcheck="false" required></label>' +
      '<label class="field"><span>Passwort</span><input type="password" name="password" autocomplete="current-password" required></label>' +
      rememberHtml() +
      '<p class="form-msg error" role="alert"></p>' +
      '<button type="submit" class="btn primary wide">Anmelden</button>' +
      (list.length ? '<button type="button" class="link-btn" data-act="back">Zurück zur Auswahl</button>' : "") +
      "</form>"
    );
  }

  function drawLogin() {
    K.drawBare(
      '<div class="center-wrap"><div class="card login">' +
        headHtml() +
        bodyHtml() +
        '<p class="login-foot"><a href="#/hilfe">Hilfe und häufige Fragen</a></p>' +
        "</div></div>"
    );
    const root = document.querySelector(".login");
    root.querySelectorAll(".tile").forEach((b) =>
      b.addEventListener("click", () => {
        picked = tiles().find((u) => u.id === b.dataset.id) || null;
        drawLogin();
      })
    );
    root.querySelectorAll("[data-act]").forEach((b) =>
      b.addEventListener("click", () => {
        picked = null;
        typing = b.dataset.act === "typing";
        drawLogin();
      })
    );
    const form = root.querySelector("form");
    if (form) {
      form.addEventListener("submit", (ev) => {
        ev.preventDefault();
        submit(form);
      });
      const first = picked ? form.elements.password : form.elements.username;
      first.focus();
    }
  }

  async function submit(form) {
    const msg = form.querySelector(".form-msg");
    const button = form.querySelector("button[type=submit]");
    msg.textContent = "";
    button.disabled = true;
    let answer;
    try {
      answer = await K.api("POST", "/api/login", {
        username: form.elements.username.value,
        password: form.elements.password.value,
        remember: form.elements.remember.checked,
      });
      await K.boot();
    } catch (e) {
      msg.textContent = e.message;
      button.disabled = false;
      form.elements.password.select();
      return;
    }
    picked = null;
    typing = false;
    await welcome();
    K.go(answer && answer.mustChange ? "#/passwort" : "#/");
  }

  async function welcome() {
    const me = state.me || {};
    K.drawBare(
      '<div class="center-wrap"><div class="welcome">' +
        K.userPic(me.id, me.name, me.photo, 120) +
        `<h1><span>Hallo</span> ${escape(me.name || "")}</h1>` +
        '<div class="spinner" aria-hidden="true"></div>' +
        "</div></div>"
    );
    await K.sleep(1100);
  }

  K.loginPage = loginPage;
})((window.KVL = window.KVL || {}));
