// Legal texts shown in the consent dialog, with their version.
window.KVL_LEGAL = {
  version: "0",
  texts: {
    de: { title: "Rechtliche Hinweise", body: "Die rechtlichen Hinweise folgen." },
    en: { title: "Legal notices", body: "The legal notices will follow." },
  },
};
