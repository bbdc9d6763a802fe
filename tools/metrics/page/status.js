"use strict";
// Fetches the page again every data-refresh-ms and swaps in its devices and header: one renderer
// (the server's), no reload flash, the scroll position kept, and a page that outlives a restart
// of zne-host, saying so until the host answers again.
(() => {
  const period = Math.max(1000, Number(document.body.dataset.refreshMs) || 5000);
  const conn = document.getElementById("conn");
  let answered = new Date();
  const swap = (doc, id) => {
    const fresh = doc.getElementById(id);
    const old = document.getElementById(id);
    if (!fresh || !old) throw new Error("unexpected page");
    old.replaceWith(document.adoptNode(fresh));
  };
  const tick = async () => {
    try {
      const reply = await fetch(location.pathname, {cache: "no-store"});
      if (!reply.ok) throw new Error("HTTP " + reply.status);
      const doc = new DOMParser().parseFromString(await reply.text(), "text/html");
      swap(doc, "devices");
      swap(doc, "summary");
      document.title = doc.title;
      answered = new Date();
      conn.hidden = true;
      conn.textContent = "";
    } catch (e) {
      conn.hidden = false;
      conn.textContent = "No answer from zne-host since " + answered.toLocaleTimeString() +
          " (" + e.message + "): what follows is as of then.";
    }
    setTimeout(tick, period);
  };
  setTimeout(tick, period);
})();
