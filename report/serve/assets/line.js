// The dashboard's pages, kept live: at each change the server announces on
// /events, the page's JSON is fetched again and the page redrawn from it in
// place; a lost stream or an unreadable database is said at the top.
"use strict";

const page = document.body.dataset.page;
const api = document.body.dataset.api;

// Elements with attributes and children; text always goes in as text.
function make(e, attrs, children) {
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c instanceof Node ? c : String(c));
  return e;
}
const el = (tag, attrs, ...children) => make(document.createElement(tag), attrs, children);
const sv = (tag, attrs, ...children) => make(document.createElementNS("http://www.w3.org/2000/svg", tag), attrs, children);
const pad = (n) => String(n).padStart(2, "0");
function clock(iso, full) {
  if (!iso) return "-";
  const d = new Date(iso);
  const t = pad(d.getHours()) + ":" + pad(d.getMinutes());
  return full ? d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + t + ":" + pad(d.getSeconds()) : t;
}
const pct = (v) => (v === null ? "-" : v.toFixed(1) + " %");
const fixed = (v, n) => (v === null || v === undefined ? "-" : v.toFixed(n));
const td = (v, numeric) => el("td", numeric ? { class: "n" } : null, v);
function table(id, head, rows) {
  const t = el("table", id ? { id } : null, el("tr", null, ...head.map((h) => el("th", null, h))));
  for (const r of rows) t.append(r);
  return t;
}

function status(db, now) {
  const s = document.getElementById("status");
  if (db.state === "up") {
    s.className = "ok";
    s.textContent = "Live: figures as of " + clock(now, true) + ".";
  } else {
    s.className = "down";
    s.textContent = "The database cannot be read since " + clock(db.down_since, true) + " (" + db.error + "): the figures " +
      (db.stale_since ? "are stale since " + clock(db.stale_since, true) : "are not known") + ".";
  }
}

function hours(st, win, now) {
  const slots = Math.ceil((Date.parse(now) - Date.parse(win.since)) / 3600e3);
  const w = 8, h = 24;
  const svg = sv("svg", { class: "hours", width: slots * w, height: h, role: "img" }, sv("title", null, "first-pass yield per hour"));
  for (const y of st.hours) {
    if (!y.yield.devices) continue;
    const share = y.yield.first_pass_ok / y.yield.devices;
    const x = Math.floor((Date.parse(y.hour) - Date.parse(win.since)) / 3600e3) * w;
    svg.append(sv("rect", { x, y: (h * (1 - share)).toFixed(1), width: w - 1, height: (h * share).toFixed(1) },
      sv("title", null, clock(y.hour) + ": " + pct(y.yield.first_pass_yield) + " of " + y.yield.devices)));
  }
  return svg;
}

const stationHead = ["station", "state", "last device", "devices", "first-pass yield", "final yield", "open alarms",
  "first-pass yield per hour"];
function stationRow(st, win, now, link) {
  const state = st.state === "idle" ? "idle since " + clock(st.last_record_at) : st.state;
  return el("tr", null, el("td", null, link ? el("a", { href: st.href + "?window=" + win.name }, st.name) : st.name),
    el("td", { class: "state " + (st.state === "testing" ? "testing" : "idle") }, state),
    td(st.last ? "d=" + st.last.dnum + " " + st.last.verdict : "-"), td(st.window.devices, true),
    td(pct(st.window.first_pass_yield), true), td(pct(st.window.final_yield), true), td(st.open_alarms, true),
    el("td", null, hours(st, win, now)));
}

function alarms(list, asOf) {
  if (!asOf) return el("p", { id: "alarms" }, "The alarms are being read.");
  const when = el("p", { id: "alarms" }, "As of " + clock(asOf, true).slice(11) + ".");
  if (!list.length) return el("div", null, when, el("p", null, "No open alarms."));
  return el("div", null, when, table(null, ["time", "station", "item", "rule", "value", "device"], list.map((a) =>
    el("tr", null, td(clock(a.at, true)), td(a.station), td(a.item + " " + a.description), td(a.rules.join(", ")),
      td(fixed(a.value, 3) + " " + a.unit, true), td("d=" + a.dnum)))));
}

function drawLine(d) {
  const w = d.window, y = d.line;
  const parts = [el("h2", null, "The line, " + w.label),
    table("total", ["devices", "retested", "first-pass yield", "final yield"],
      [el("tr", null, td(y.devices, true), td(y.retested, true), td(pct(y.first_pass_yield), true), td(pct(y.final_yield), true))]),
    el("h2", null, "Stations"), table("stations", stationHead, d.stations.map((s) => stationRow(s, w, d.now, true))),
    el("h2", null, "Failing items (Pareto, failed tests)")];
  parts.push(d.pareto.length ? table("pareto", ["item", "failed tests", "cumulative"], d.pareto.map((p) =>
    el("tr", null, td(p.item + " " + p.description + " [" + p.unit + "]"), td(p.failed_tests, true), td(pct(p.cumulative_percent), true))))
    : el("p", null, "No record written NG has an item outside its limits."));
  parts.push(el("h2", null, "Latest alarms"), alarms(d.alarms, d.alarms_as_of));
  return parts;
}

// The control charts come drawn by the server, as the file report draws them.
function charts(items) {
  const box = el("div", { id: "charts" });
  for (const it of items) {
    const s = el("section", null, el("h3", null, "Item " + it.item + ": " + it.description));
    const holder = el("div");
    holder.innerHTML = it.charts;
    s.append(holder);
    box.append(s);
  }
  return box;
}

function drawStation(d) {
  const w = d.window;
  const parts = [table("stations", stationHead, [stationRow(d.station, w, d.now, false)]),
    el("h2", null, "Items"),
    el("p", { class: "small" }, "Over its " + d.records_summarised + " latest records. Cp and Cpk against s within, Pp and Ppk against the overall standard deviation."),
    table("items", ["#", "item", "unit", "low", "high", "values", "outside", "mean", "stdev", "s within", "Cp", "Cpk", "Pp", "Ppk",
      "points breaking a rule"], d.items.map((i) => el("tr", null, td(i.item, true), td(i.description), td(i.unit),
      td(fixed(i.low, 3), true), td(fixed(i.high, 3), true), td(i.values, true), td(i.outside, true), td(fixed(i.mean, 3), true),
      td(fixed(i.stdev, 4), true), td(fixed(i.s_within, 4), true), td(fixed(i.cp, 2), true), td(fixed(i.cpk, 2), true),
      td(fixed(i.pp, 2), true), td(fixed(i.ppk, 2), true), td(i.points_flagged, true)))),
    el("h2", null, "Control charts"), charts(d.items), el("h2", null, "Open alarms"), alarms(d.alarms, d.alarms_as_of),
    el("h2", null, "Latest records"),
    table("latest", ["time", "device", "verdict", "recomputed", "file", "line"], d.latest.map((r) =>
      el("tr", null, td(clock(r.at, true)), td("d=" + r.dnum), td(r.verdict), td(r.recomputed), td(r.path), td(r.line, true))))];
  return parts;
}

let fetching = false, again = false;
async function refresh() {
  if (fetching) { again = true; return; }
  fetching = true;
  try {
    const r = await fetch(api, { cache: "no-store" });
    const d = await r.json();
    if (d.database) status(d.database, d.now);
    if (d.now) {
      document.getElementById("content").replaceChildren(...(page === "line" ? drawLine(d) : drawStation(d)));
      document.body.dataset.redraws = (Number(document.body.dataset.redraws || 0) + 1).toString();
    }
  } catch (e) {
    lost("the figures could not be fetched (" + e.message + ")");
  } finally {
    fetching = false;
    if (again) { again = false; refresh(); }
  }
}

function lost(why) {
  const s = document.getElementById("status");
  s.className = "lost";
  s.textContent = "Connection to the server lost: " + why + "; reconnecting. The figures below may be stale.";
}

const events = new EventSource("/events");
events.addEventListener("change", refresh);
events.onerror = () => lost("the event stream broke");
