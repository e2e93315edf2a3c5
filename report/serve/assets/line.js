// The dashboard's pages, kept live. One event stream serves all the tabs of
// a browser (held by a shared worker; a tab opens its own where there is
// none). At each change the page fetches itself again and puts the new
// content in place: the server draws the pages, the script only follows
// them. The status line says whenever the page is not live.
"use strict";

const statusLine = () => document.getElementById("status");
// The server sends a change at least every 30 s.
const quietLimit = 45e3;
let lastNews = Date.now();
let lostWhy = "";

function say(cls, text) {
  const s = statusLine();
  s.className = cls;
  s.textContent = text;
}

function lost(why) {
  const t = statusLine().querySelector("time");
  const asOf = t ? " (as of " + t.textContent + ")" : "";
  lostWhy = why;
  say("lost", "Not live: " + why + "; reconnecting. The figures below may be stale" + asOf + ".");
}

// The children of an element of the fetched page, taken into this one
// (copied out first: adopting takes each from the live list).
const adopt = (e) => Array.from(e.childNodes).map((n) => document.adoptNode(n));

let fetching = false, again = false;
async function refresh() {
  if (fetching) { again = true; return; }
  fetching = true;
  try {
    const r = await fetch(location.href, { cache: "no-store", headers: { Accept: "text/html" } });
    const doc = new DOMParser().parseFromString(await r.text(), "text/html");
    const content = doc.getElementById("content"), status = doc.getElementById("status");
    if (!content || !status) throw new Error("the server answered " + r.status);
    document.getElementById("content").replaceChildren(...adopt(content));
    const s = statusLine();
    s.replaceChildren(...adopt(status));
    s.className = status.className;
    lostWhy = "";
    if (status.className === "ok") {
      const when = s.querySelector("time");
      s.replaceChildren("Live: figures as of ", when || "", ".");
    }
    document.body.dataset.redraws = String(Number(document.body.dataset.redraws || 0) + 1);
  } catch (e) {
    lost("the figures could not be fetched (" + e.message + ")");
  } finally {
    fetching = false;
    if (again) { again = false; refresh(); }
  }
}

function news(kind) {
  lastNews = Date.now();
  if (kind === "error") lost("the event stream broke");
  else refresh();
}

// Without news for a while the stream is dead however it looks.
setInterval(() => {
  if (Date.now() - lastNews > quietLimit && !lostWhy) lost("no news from the server for " + quietLimit / 1e3 + " s");
}, 5e3);

if (typeof SharedWorker === "function") {
  const worker = new SharedWorker("/line-worker.js");
  worker.port.onmessage = (m) => { if (m.data.kind !== "connecting") news(m.data.kind); };
  worker.port.start();
  addEventListener("pagehide", () => worker.port.postMessage("bye"));
} else {
  const events = new EventSource("/events");
  events.onopen = () => news("open");
  events.onerror = () => news("error");
  events.addEventListener("change", () => news("change"));
}

// The custom range: sent by the script, since the pages' policy lets no form be sent.
const range = document.getElementById("range");
if (range) {
  range.addEventListener("submit", (e) => {
    e.preventDefault();
    const from = range.elements.from.value, to = range.elements.to.value;
    if (!from || !to) return;
    const q = new URLSearchParams({ window: "range", from, to });
    if (document.body.classList.contains("wall")) q.set("wall", "1");
    location.assign(range.dataset.base + (range.dataset.base.includes("?") ? "&" : "?") + q);
  });
}
