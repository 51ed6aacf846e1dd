/*
 * Holds the browser side of the live page as text compiled into the program, so no asset files are
 * read at run time. The markup pulls in the style sheet and the script by the paths /page.css and
 * /page.js. Once running, the script listens to the event stream at /events, turns each JSON state
 * into tiles and result rows, and between events moves the timers on with the browser's clock. The
 * three texts are tied together by element ids and class names that no compiler checks, so
 * renaming one means changing it in the others too.
 */
#include "station/page/Assets.h"

namespace page {

// The page before any state has come: dashes for the totals, empty containers for the rest. The
// script fills these by id and doesn't test whether the lookup found an element, so dropping an id
// such as t-rate or notice makes render() throw partway and leaves the page half updated. The six
// column heads must match the six cells render() builds for each result, in the same order; Time
// carries col-wide in both places so that a narrow screen hides head and cells together. The
// caller gets a pointer to a string literal and must not free it.
const char* page_html()
{
    // The script tag's defer makes the script run after the markup is parsed; without it the tag
    // in the head would run before the elements it looks up exist. The divs stopped, records and
    // notice must have nothing between their tags, not even a space or a line break, because the
    // style sheet hides them through :empty and whitespace can count as content.
    return R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zqstation</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header>
<h1 id="title">zqstation</h1>
<div id="totals"><span id="t-ok">ok -</span><span id="t-failed">failed -</span><span id="t-yield">yield -</span><span id="t-rate">- boards/h</span><span id="t-runs">runs -</span></div>
<div id="link">connecting</div>
<div id="updated"></div>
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
</body>
</html>
)PAGE";
}

// Colours follow class names made from the data: a tile gets its state as a class, a result cell
// gets "r-" and its result. A running tile is therefore "tile running" and a failed result
// "r-failed". A state with no rule here still shows, with the grey border and white ground of
// .tile, and a result other than ok or failed stays in plain text. The link's classes lost, quiet
// and ended are set by showLink() in the script, which clears the class when the link is live or
// connecting.
const char* page_style()
{
    // Order matters here: .tile and the state rules are equally specific, so the state rules have
    // to come later for their border-color and background to win over the defaults. For the same
    // reason the max-width block stands last; moved up, its smaller tile sizes would be overridden
    // again. Banners take no room while empty, as the script sets their text to "" and :empty then
    // matches.
    return R"PAGE(:root { color-scheme: light; font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; }
body { margin: 0; background: #eef0f3; color: #111; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.4em 1.4em; padding: 0.5em 1em;
         background: #20252c; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; }
#totals span { margin-right: 1.2em; white-space: nowrap; }
#link { margin-left: auto; font-size: 0.9em; }
#link.lost, #link.quiet { background: #b00020; padding: 0.1em 0.5em; font-weight: bold; }
#link.ended { background: #5a6470; padding: 0.1em 0.5em; font-weight: bold; }
#updated { font-size: 0.9em; color: #c8ced6; }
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
.empty, .settling, .not_run, .stopped { border-color: #9aa3ad; background: #f7f8fa; color: #444; }
.tile .note { font-weight: bold; color: #8a0018; overflow-wrap: anywhere; }
.tile .stale { font-weight: bold; background: #b00020; color: #fff; padding: 0 0.3em; }
.tile .stale:empty { display: none; }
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
)PAGE";
}

// The script keeps two times, both from the browser's clock. received moves with a full state and
// drives the timers: a run sent with elapsed 58 shows "1 min 3 s" five seconds later. heard moves
// with heartbeats too and drives the silence warning: 12.4 seconds without a word gives "no news
// for 12 s". onmessage must set heard before it calls render(), which ends in tick(); on the first
// event heard would still be 0 and every tile would claim a huge silence. The station's own clock
// is used for displayed times, not for these differences.
const char* page_script()
{
    // Missing values must arrive as null, not be left out: the tests are !== null, so an absent
    // failed_line would read "at line undefined" and an absent yield would throw. The runs total
    // also counts interrupted runs, so 8 ok, 1 failed and 1 interrupted show as "runs 10 (8 ok, 1
    // failed)". On an error connect() is called again only when the stream is CLOSED or the
    // station has ended, and in the latter case the source is closed first; otherwise the
    // browser's own retry would run beside a second stream. The PAGE delimiter is needed because
    // the script itself contains a parenthesis followed by a quote, which would end a plain raw
    // string.
    return R"PAGE("use strict";
// Every state event is the whole state, so a page opened (or reconnected) mid-run shows the
// current state with its first event. Text from boards and tools goes in as text, never as markup.
const WORDS = {
  empty: "Empty: plug a board", waiting: "Waiting for a job", settling: "Settling: board pulled",
  ok: "OK: pull the board", failed: "FAILED: set it aside", interrupted: "Interrupted",
  not_started: "Not started", set_aside: "Set aside: failed too often", not_run: "Not run",
  stopped: "Line stopped"
};
const QUIET = 10;  // seconds without a word from the station before the page says so
let received = 0;  // when the state shown arrived
let heard = 0;     // when the station was last heard (a state or a heartbeat)
let state = null;
let ended = null;  // the station's end: {status, at}
let source = null;
let link = "connecting";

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

function two(n) { return String(n).padStart(2, "0"); }
function clock(d, seconds) {
  return two(d.getHours()) + ":" + two(d.getMinutes()) + (seconds ? ":" + two(d.getSeconds()) : "");
}
// A UTC time of the API in the browser's own time; the date too when it is not today's.
function localTime(iso) {
  const d = new Date(iso);
  if (isNaN(d)) return iso;
  const today = new Date();
  const day = d.toDateString() === today.toDateString() ? "" :
    d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " ";
  return day + clock(d, true);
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
  if (t.state === "failed" && t.gone) return WORDS.failed;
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
  } else if (t.gone) {
    // The board left after it failed: the slot stays red until another board comes.
    let w = "failed";
    if (t.failed_line !== null) w += " at line " + t.failed_line;
    if (t.reason) w += ": " + t.reason;
    s.appendChild(el("div", "detail reason", w + "; board gone"));
  } else if (t.reason) {
    s.appendChild(el("div", "detail reason", t.reason));
  } else if (t.last && t.state !== "ok" && t.state !== "empty") {
    s.appendChild(el("div", "detail", "last: " + t.last));
  }
  if (t.note) s.appendChild(el("div", "note", t.note));
  const serial = el("div", "serial", t.serial ? "serial " + t.serial : "");
  if (t.log && t.state !== "running" && t.state !== "empty") {
    serial.appendChild(document.createTextNode(" "));
    serial.appendChild(logLink(t.log));
  }
  s.appendChild(serial);
  s.appendChild(el("div", "stale"));
  return s;
}

function showLink() {
  const e = document.getElementById("link");
  const quiet = heard ? (Date.now() - heard) / 1000 : 0;
  if (ended) {
    e.textContent = "station ended at " + clock(new Date(ended.at), false);
    e.title = "exit status " + ended.status;
    e.className = "ended";
  } else if (link === "lost") {
    e.textContent = "connection lost: reconnecting";
    e.className = "lost";
  } else if (heard && quiet >= QUIET) {
    e.textContent = "no news for " + Math.floor(quiet) + " s";
    e.className = "quiet";
  } else {
    e.textContent = link === "live" ? "live" : "connecting";
    e.className = "";
  }
  document.getElementById("updated").textContent = heard ? "as of " + clock(new Date(heard), true) : "";
}

// Twice a second: the running timers (frozen once the station ended), the link, and on every
// tile how long the station has been silent once that passes QUIET.
function tick() {
  showLink();
  if (!state) return;
  const now = ended ? ended.heard : Date.now();
  const since = (now - received) / 1000;
  for (const e of document.querySelectorAll(".elapsed")) {
    const base = parseFloat(e.dataset.elapsed);
    if (e.dataset.running) e.textContent = duration(base + since);
    else e.textContent = base > 0 ? duration(base) : "";
  }
  const quiet = (Date.now() - heard) / 1000;
  const stale = !ended && quiet >= QUIET ? "no news for " + Math.floor(quiet) + " s" : "";
  for (const e of document.querySelectorAll(".stale")) e.textContent = stale;
}

function render(s) {
  state = s;
  received = Date.now();
  const tiles = document.getElementById("tiles");
  tiles.replaceChildren(...s.slots.map(tile));
  const t = s.totals;
  document.getElementById("t-ok").textContent = "ok " + t.boards_ok;
  document.getElementById("t-failed").textContent = "failed " + t.boards_failed;
  document.getElementById("t-yield").textContent = "yield " + (t.yield === null ? "-" : t.yield.toFixed(1) + "%");
  document.getElementById("t-rate").textContent =
    (t.boards_per_hour === null ? "-" : t.boards_per_hour.toFixed(1)) + " boards/h";
  document.getElementById("t-runs").textContent =
    "runs " + (t.ok + t.failed + t.interrupted) + " (" + t.ok + " ok, " + t.failed + " failed)";
  document.getElementById("stopped").textContent = s.stopped ? "Line stopped: " + s.stopped : "";
  document.getElementById("records").textContent = s.records ? "Records: " + s.records : "";
  document.getElementById("notice").textContent = s.notice || "";
  const rows = s.results.map(r => {
    const tr = el("tr");
    tr.dataset.id = r.id;
    const when = el("td", null, localTime(r.ended_at));
    when.title = r.ended_at;
    tr.appendChild(when);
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

// EventSource reconnects by itself after a lost stream; a stream the server refused (an HTTP
// error) is opened anew after a second. After the station's end the page stays as it was and
// looks for a station at its address every few seconds: one that answers is followed.
function connect() {
  source = new EventSource("/events");
  source.onopen = () => { if (!ended) link = "live"; showLink(); };
  source.onmessage = e => {
    ended = null;
    link = "live";
    heard = Date.now();
    render(JSON.parse(e.data));
  };
  source.addEventListener("heartbeat", () => { heard = Date.now(); showLink(); });
  source.addEventListener("ended", e => {
    heard = Date.now();
    const end = JSON.parse(e.data);
    // A page that reconnects to a station that already ended hears its end again: the tiles
    // stay frozen at the time they were first frozen.
    ended = ended || {status: end.status, at: end.at, heard: Date.now()};
    source.close();
    setTimeout(connect, 5000);
    tick();
  });
  source.onerror = () => {
    if (ended) {
      source.close();
      setTimeout(connect, 5000);
    } else {
      link = "lost";
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, 1000);
    }
    showLink();
  };
}
setInterval(tick, 500);
connect();
)PAGE";
}

}  // namespace page
