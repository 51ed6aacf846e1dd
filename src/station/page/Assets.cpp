#include "station/page/Assets.h"

namespace page {

// The script fills in the tiles from the event stream: every event is the whole state, so a page
// opened (or reconnected) mid-run shows the current state with its first event. Text from boards
// and tools goes in as text, never as markup.
const char* page_html()
{
    return R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zqstation</title>
<style>
:root { color-scheme: light; font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; }
body { margin: 0; background: #eef0f3; color: #111; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.4em 1.4em; padding: 0.5em 1em;
         background: #20252c; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; }
#totals span { margin-right: 1.2em; white-space: nowrap; }
#link { margin-left: auto; font-size: 0.9em; }
#link.lost { background: #b00020; padding: 0.1em 0.5em; font-weight: bold; }
#stopped, #records { background: #b00020; color: #fff; padding: 0.4em 1em; font-weight: bold; }
#stopped:empty, #records:empty { display: none; }
#notice { background: #8a5a00; color: #fff; padding: 0.4em 1em; }
#notice:empty { display: none; }
main { padding: 0.6em; }
#tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(17em, 1fr)); gap: 0.6em; }
.tile { border-radius: 0.4em; padding: 0.5em 0.7em; border: 0.25em solid #888; background: #fff; min-height: 7.5em;
        overflow: hidden; }
.tile h2 { margin: 0; font-size: 1.5em; display: flex; justify-content: space-between; }
.tile .elapsed { font-size: 0.65em; font-weight: normal; align-self: center; }
.tile .state { font-size: 1.25em; font-weight: bold; margin: 0.2em 0; }
.tile .detail, .tile .serial { overflow-wrap: anywhere; }
.tile .serial { font-family: "DejaVu Sans Mono", monospace; }
.bar { height: 0.5em; background: #d5dbe3; border-radius: 0.25em; margin: 0.3em 0; }
.bar div { height: 100%; background: #1d5fbf; border-radius: 0.25em; }
.empty, .settling, .not_run { border-color: #9aa3ad; background: #f7f8fa; color: #444; }
.waiting { border-color: #b8860b; background: #fff6d6; }
.running { border-color: #1d5fbf; background: #e3eeff; }
.ok { border-color: #1b7f2a; background: #d9f5de; }
.failed, .set_aside { border-color: #b00020; background: #ffe0e0; }
.interrupted, .not_started { border-color: #c25e00; background: #ffe9d2; }
.ok .state { color: #0f5a1c; }
.failed .state, .set_aside .state { color: #8a0018; }
section.results { margin-top: 0.8em; }
section.results h2 { font-size: 1.1em; margin: 0.3em 0; }
table { border-collapse: collapse; width: 100%; background: #fff; font-size: 0.9em; }
td, th { text-align: left; padding: 0.2em 0.5em; border-bottom: 1px solid #d5dbe3; }
td.r-ok { color: #0f5a1c; font-weight: bold; }
td.r-failed { color: #8a0018; font-weight: bold; }
@media (max-width: 900px) {
  body { font-size: 13px; }
  #tiles { grid-template-columns: repeat(auto-fill, minmax(12.5em, 1fr)); gap: 0.4em; }
  .tile { min-height: 6.5em; padding: 0.3em 0.5em; }
  .tile h2 { font-size: 1.3em; }
  .tile .state { font-size: 1.1em; }
  .col-wide { display: none; }
}
</style>
</head>
<body>
<header>
<h1 id="title">zqstation</h1>
<div id="totals"><span id="t-ok">ok -</span><span id="t-failed">failed -</span><span id="t-yield">yield -</span><span id="t-rate">- boards/h</span></div>
<div id="link">connecting</div>
</header>
<div id="stopped"></div>
<div id="records"></div>
<div id="notice"></div>
<main>
<div id="tiles"></div>
<section class="results"><h2>Last results</h2>
<table><thead><tr><th>Ended</th><th>Slot</th><th>Serial</th><th>Result</th><th class="col-wide">Time</th><th>Log</th></tr></thead>
<tbody id="results"></tbody></table></section>
</main>
<script>
"use strict";
const WORDS = {
  empty: "Empty: plug a board", waiting: "Waiting for a job", settling: "Settling: board pulled",
  ok: "OK: pull the board", failed: "FAILED: set it aside", interrupted: "Interrupted",
  not_started: "Not started", set_aside: "Set aside: failed too often", not_run: "Not run"
};
let received = 0;
let state = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}

function duration(s) {
  if (s < 60) return s.toFixed(1) + " s";
  const m = Math.floor(s / 60);
  return m + " min " + Math.floor(s - 60 * m) + " s";
}

function logLink(name) {
  const a = el("a", null, "log");
  a.href = "/log/" + encodeURIComponent(name);
  return a;
}

function stateWords(t) {
  if (t.state === "running") {
    let w = "Running step " + t.step + "/" + t.steps;
    if (t.percent !== null) w += " \u00b7 " + t.percent + "%";
    return w;
  }
  if (t.state === "failed" && t.failed_line !== null)
    return "FAILED at line " + t.failed_line + ": set it aside";
  if (t.state === "interrupted" && t.failed_line !== null)
    return "Interrupted at line " + t.failed_line;
  return WORDS[t.state] || t.state;
}

function tile(t) {
  const s = el("section", "tile " + t.state);
  s.dataset.slot = t.slot;
  s.dataset.state = t.state;
  const h = el("h2", null);
  h.appendChild(el("span", "slot", t.slot));
  const elapsed = el("span", "elapsed");
  elapsed.dataset.elapsed = t.elapsed;
  elapsed.dataset.running = t.state === "running" ? "1" : "";
  h.appendChild(elapsed);
  s.appendChild(h);
  s.appendChild(el("div", "state", stateWords(t)));
  if (t.state === "running") {
    const bar = el("div", "bar");
    const fill = el("div");
    fill.style.width = (t.percent === null ? 0 : t.percent) + "%";
    bar.appendChild(fill);
    s.appendChild(bar);
    s.appendChild(el("div", "detail", t.words));
  } else if (t.reason) {
    s.appendChild(el("div", "detail reason", t.reason));
  } else if (t.last && t.state !== "ok") {
    s.appendChild(el("div", "detail", "last: " + t.last));
  }
  const serial = el("div", "serial", t.serial ? "serial " + t.serial : "");
  if (t.log && t.state !== "running" && t.state !== "empty") {
    serial.appendChild(document.createTextNode(" "));
    serial.appendChild(logLink(t.log));
  }
  s.appendChild(serial);
  return s;
}

function tick() {
  if (!state) return;
  const since = (Date.now() - received) / 1000;
  for (const e of document.querySelectorAll(".elapsed")) {
    const base = parseFloat(e.dataset.elapsed);
    if (e.dataset.running) e.textContent = duration(base + since);
    else e.textContent = base > 0 ? duration(base) : "";
  }
}

function render(s) {
  state = s;
  received = Date.now();
  const tiles = document.getElementById("tiles");
  tiles.replaceChildren(...s.slots.map(tile));
  const t = s.totals;
  document.getElementById("t-ok").textContent = "ok " + t.ok;
  document.getElementById("t-failed").textContent = "failed " + t.failed;
  document.getElementById("t-yield").textContent = "yield " + (t.yield === null ? "-" : t.yield.toFixed(1) + "%");
  document.getElementById("t-rate").textContent =
    (t.boards_per_hour === null ? "-" : t.boards_per_hour.toFixed(1)) + " boards/h";
  document.getElementById("stopped").textContent = s.stopped ? "Line stopped: " + s.stopped : "";
  document.getElementById("records").textContent = s.records ? "Records: " + s.records : "";
  document.getElementById("notice").textContent = s.notice || "";
  const rows = s.results.map(r => {
    const tr = el("tr");
    tr.dataset.id = r.id;
    tr.appendChild(el("td", null, r.ended_at.replace("T", " ").replace(/\.\d+Z$/, "")));
    tr.appendChild(el("td", null, r.slot));
    tr.appendChild(el("td", null, r.serial || "-"));
    let what = r.result.replace("_", " ");
    if (r.failed_line !== null) what += " at line " + r.failed_line;
    if (r.reason) what += ": " + r.reason;
    tr.appendChild(el("td", "r-" + r.result, what));
    tr.appendChild(el("td", "col-wide", duration(r.seconds)));
    const log = el("td");
    if (r.log) log.appendChild(logLink(r.log));
    tr.appendChild(log);
    return tr;
  });
  document.getElementById("results").replaceChildren(...rows);
  tick();
}

function setLink(ok) {
  const link = document.getElementById("link");
  link.textContent = ok ? "live" : "station lost: reconnecting";
  link.className = ok ? "" : "lost";
}

// EventSource reconnects by itself after a lost stream; a stream the server refused (an HTTP
// error) is opened anew after a second.
function connect() {
  const source = new EventSource("/events");
  source.onopen = () => setLink(true);
  source.onmessage = e => { setLink(true); render(JSON.parse(e.data)); };
  source.onerror = () => {
    setLink(false);
    if (source.readyState === EventSource.CLOSED) setTimeout(connect, 1000);
  };
}
setInterval(tick, 500);
connect();
</script>
</body>
</html>
)PAGE";
}

}  // namespace page
