// One event stream for every tab of a browser on this server: the tabs
// connect to this shared worker, which holds the stream and tells them
// each change and whether it is connected. A browser keeps six connections
// to a server; one stream per tab would leave the seventh tab unserved.
"use strict";

const ports = new Set();
let events = null;
let state = "connecting";

function tell(message) {
  for (const port of ports) port.postMessage(message);
}

function open() {
  events = new EventSource("/events");
  events.onopen = () => { state = "open"; tell({ kind: "open" }); };
  events.onerror = () => { state = "error"; tell({ kind: "error" }); };
  events.addEventListener("change", (e) => { state = "open"; tell({ kind: "change", data: e.data }); });
}

onconnect = (e) => {
  const port = e.ports[0];
  ports.add(port);
  // A tab going away says so; one that cannot is dropped at its next message.
  port.onmessage = (m) => { if (m.data === "bye") ports.delete(port); };
  port.start();
  if (!events) open();
  port.postMessage({ kind: state });
};
