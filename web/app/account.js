// The own account: picture and password (#/konto, #/passwort).
(function (K) {
  "use strict";
  const { state, escape } = K;

  const PHOTO_SIZE = 320;
  const PHOTO_QUALITY = 0.88;

  function codePoints(s) {
    return [...s].length;
  }

  function accountHtml(me) {
    const must = me.mustChange
      ? '<p class="note warn">Bitte lege ein eigenes Passwort fest, bevor es weitergeht.</p>'
      : "";
    return (
      '<div class="page-head"><div><h1>Mein Konto</h1>' +
      `<p class="dim"><span class="me-name">${escape(me.name)}</span> · <span>${me.admin ? "Admin" : "Benutzer"}</span></p></div></div>` +
      '<div class="grid two">' +
      '<section class="card"><h2>Profilbild</h2><div class="photo-row">' +
      K.userPic(me.id, me.name, me.photo, 84) +
      '<div class="photo-actions">' +
      '<label class="btn file-btn"><input type="file" accept="image/*" data-act="photo-pick" hidden><span>Bild auswählen …</span></label>' +
      (Number(me.photo) ? '<button type="button" class="btn ghost" data-act="photo-remove">Entfernen</button>' : "") +
      "</div></div>" +
      '<p class="form-msg error photo-msg" role="alert"></p></section>' +
      '<section class="card"><h2>Passwort</h2>' +
      must +
      '<form class="form pw-form" autocomplete="off">' +
      `<input type="text" name="username" value="${escape(me.name)}" autocomplete="username" hidden>` +
      '<label class="field"><span>Aktuelles Passwort</span><input type="password" name="old" autocomplete="current-password" required></label>' +
      '<label class="field"><span>Neues Passwort (8–20 Zeichen)</span><input type="password" name="new1" maxlength="20" autocomplete="new-password" required></label>' +
      '<label class="field"><span>Neues Passwort wiederholen</span><input type="password" name="new2" maxlength="20" autocomplete="new-password" required></label>' +
      '<p class="form-msg pw-msg" role="alert"></p>' +
      '<button type="submit" class="btn primary">Passwort ändern</button>' +
      "</form></section></div>"
    );
  }

  async function accountPage() {
    const me = state.me;
    if (!K.shell("me", accountHtml(me))) return;
    const main = document.querySelector(".main");
    main.querySelector("[data-act=photo-pick]").addEventListener("change", (ev) => {
      const file = ev.target.files && ev.target.files[0];
      ev.target.value = "";
      if (file) choosePhoto(file);
    });
    const remove = main.querySelector("[data-act=photo-remove]");
    if (remove) remove.addEventListener("click", removePhoto);
    const form = main.querySelector(".pw-form");
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      changePassword(form);
    });
  }

  function photoMessage(text) {
    const el = document.querySelector(".photo-msg");
    if (el) el.textContent = text;
  }

  async function choosePhoto(file) {
    photoMessage("");
    try {
      const jpeg = await squareJpeg(file);
      const answer = await K.upload("/api/me/photo", jpeg, "image/jpeg");
      state.me.photo = answer.photo;
      accountPage();
    } catch (e) {
      if (e.message === "401") return;
      photoMessage("Bild konnte nicht übernommen werden: " + e.message);
    }
  }

  async function removePhoto() {
    photoMessage("");
    try {
      await K.api("DELETE", "/api/me/photo");
      state.me.photo = 0;
      accountPage();
    } catch (e) {
      if (e.message !== "401") photoMessage(e.message);
    }
  }

  // The largest centred square of the picture, scaled to 320 × 320 and
  // encoded as JPEG in the browser, so uploads stay small.
  async function squareJpeg(file) {
    const url = URL.createObjectURL(file);
    try {
      const img = await new Promise((resolve, reject) => {
        const i = new Image();
        i.onload = () => resolve(i);
        i.onerror = () => reject(new Error("Die Datei ist kein lesbares Bild"));
        i.src = url;
      });
      const w = img.naturalWidth;
      const h = img.naturalHeight;
      const side = Math.min(w, h);
      if (!side) throw new Error("Die Datei ist kein lesbares Bild");
      const canvas = document.createElement("canvas");
      canvas.width = PHOTO_SIZE;
      canvas.height = PHOTO_SIZE;
      const g = canvas.getContext("2d");
      g.fillStyle = "#121120"; // transparent pictures get the page's colour, not black
      g.fillRect(0, 0, PHOTO_SIZE, PHOTO_SIZE);
      g.imageSmoothingQuality = "high";
      g.drawImage(img, (w - side) / 2, (h - side) / 2, side, side, 0, 0, PHOTO_SIZE, PHOTO_SIZE);
      return await new Promise((resolve, reject) =>
        canvas.toBlob(
          (b) => (b ? resolve(b) : reject(new Error("Die Datei ist kein lesbares Bild"))),
          "image/jpeg",
          PHOTO_QUALITY
        )
      );
    } finally {
      URL.revokeObjectURL(url);
    }
  }

  async function changePassword(form) {
    const msg = form.querySelector(".pw-msg");
    const say = (text, ok) => {
      msg.textContent = text;
      msg.className = "form-msg pw-msg " + (ok ? "ok" : "error");
    };
    const old = form.elements.old.value;
    const pw = form.elements.new1.value;
    const n = codePoints(pw);
    if (n < 8 || n > 20) return say("Das Passwort braucht 8 bis 20 Zeichen.");
    if (pw !== form.elements.new2.value) return say("Die neuen Passwörter stimmen nicht überein.");
    const button = form.querySelector("button[type=submit]");
    button.disabled = true;
    try {
      await K.api("POST", "/api/me/password", { old, new: pw });
    } catch (e) {
      button.disabled = false;
      if (e.message !== "401") say(e.message);
      return;
    }
    button.disabled = false;
    const wasHeld = state.me.mustChange;
    state.me.mustChange = false;
    form.reset();
    say("Passwort geändert.", true);
    const note = document.querySelector(".main .note.warn");
    if (wasHeld && note) note.remove();
  }

  K.definePage("account", accountPage);
})((window.KVL = window.KVL || {}));
