// The page of `vantrel web`: receives waterfall rows (binary) and status
// (JSON) over one WebSocket and draws a spectrum trace and a waterfall on
// canvases. The page's state is window.vantrelView, for people and tests.
"use strict";

const ROW_HEADER_BYTES = 48;      // see web_rows.ROW_HEADER
const HISTORY_ROWS = 360;         // rows kept to redraw the waterfall on zoom or colour change
const RECONNECT_MS = 1000;
const AXIS_PX = 64;               // the spectrum's left margin for the dB scale

const params = new URLSearchParams(location.search);
const el = (id) => document.getElementById(id);

const view = {
  rows: 0,            // waterfall rows received
  peakHz: null,       // absolute frequency of the strongest bin of the latest row
  peakDb: null,
  bins: 0, centerHz: 0, rateHz: 0,
  stream: params.get("stream") || null,
  state: "connecting", // connecting, waiting, live, idle, ended, failed
  connected: false,   // the page's socket
  lostRows: 0,        // rows the server dropped for this page (its queue was full)
  status: null,       // the server's latest status
  errors: [],
};
window.vantrelView = view;

const zoom = { lo: 0, hi: 1 };          // the visible part of the band, 0..1
const colour = { auto: true, min: -120, max: 0 };
let history = [];                       // {codes, db0, step}, newest first
let latestDb = null;
let holdDb = null;
let marker = null;                      // band fraction of the clicked frequency
let socket = null;

// Viridis-like colour table, 256 entries of [r, g, b].
const LUT = (() => {
  const stops = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];
  const out = [];
  for (let i = 0; i < 256; i++) {
    const t = (i / 255) * (stops.length - 1), k = Math.min(Math.floor(t), stops.length - 2), f = t - k;
    out.push(stops[k].map((c, j) => Math.round(c + f * (stops[k + 1][j] - c))));
  }
  return out;
})();

function siHz(hz) {
  const a = Math.abs(hz);
  if (a >= 1e9) return (hz / 1e9).toFixed(6).replace(/\.?0+$/, "") + " GHz";
  if (a >= 1e6) return (hz / 1e6).toFixed(6).replace(/\.?0+$/, "") + " MHz";
  if (a >= 1e3) return (hz / 1e3).toFixed(3).replace(/\.?0+$/, "") + " kHz";
  return hz.toFixed(1) + " Hz";
}

function socketUrl() {
  const q = new URLSearchParams();
  if (params.get("token")) q.set("token", params.get("token"));
  if (view.stream) q.set("stream", view.stream);
  return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws?" + q.toString();
}

function connect() {
  socket = new WebSocket(socketUrl());
  socket.binaryType = "arraybuffer";
  socket.onopen = () => { view.connected = true; showLink(); };
  socket.onclose = () => {
    view.connected = false; showLink();
    setTimeout(connect, RECONNECT_MS);
  };
  socket.onmessage = (event) => {
    if (typeof event.data === "string") onStatus(JSON.parse(event.data));
    else onRow(event.data);
  };
}

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function showLink() {
  const link = el("link");
  link.textContent = view.connected ? "socket open" : "socket closed, reconnecting";
  link.className = "badge " + (view.connected ? "live" : "failed");
}

// ---- rows -----------------------------------------------------------------

function onRow(buffer) {
  const dv = new DataView(buffer);
  const bins = dv.getUint32(4, true);
  if (buffer.byteLength !== ROW_HEADER_BYTES + bins) return;
  const row = {
    codes: new Uint8Array(buffer, ROW_HEADER_BYTES, bins),
    db0: dv.getFloat32(32, true), step: dv.getFloat32(36, true),
  };
  const centerHz = dv.getFloat64(16, true), rateHz = dv.getFloat64(24, true);
  if (bins !== view.bins || centerHz !== view.centerHz || rateHz !== view.rateHz) {
    history = []; holdDb = null;   // another band: old rows and the hold no longer line up
  }
  view.bins = bins; view.centerHz = centerHz; view.rateHz = rateHz;
  view.rows += 1;
  let peak = 0;
  for (let i = 1; i < bins; i++) if (row.codes[i] > row.codes[peak]) peak = i;
  view.peakHz = binHz(peak);
  view.peakDb = row.db0 + row.codes[peak] * row.step;
  latestDb = new Float32Array(bins);
  for (let i = 0; i < bins; i++) latestDb[i] = row.db0 + row.codes[i] * row.step;
  if (el("hold").checked) {
    if (!holdDb) holdDb = latestDb.slice();
    else for (let i = 0; i < bins; i++) holdDb[i] = Math.max(holdDb[i], latestDb[i]);
  }
  if (colour.auto) autoColour(latestDb);
  history.unshift(row);
  if (history.length > HISTORY_ROWS) history.length = HISTORY_ROWS;
  el("f-rows").textContent = view.rows;
  scrollWaterfall(row);
  requestDraw();
}

function binHz(i) { return view.centerHz + (i - view.bins / 2) * view.rateHz / view.bins; }

function autoColour(db) {
  const sorted = Float32Array.from(db).sort();
  const floor = sorted[Math.floor(sorted.length * 0.2)], top = sorted[sorted.length - 1];
  // Smoothed, so that the colours do not flicker from row to row.
  colour.min = colour.min * 0.9 + (floor - 10) * 0.1;
  colour.max = colour.max * 0.9 + Math.max(top + 5, floor + 20) * 0.1;
  el("cmin").value = Math.round(colour.min);
  el("cmax").value = Math.round(colour.max);
}

// ---- drawing ----------------------------------------------------------------

const wf = el("waterfall"), wfc = wf.getContext("2d");
const sp = el("spectrum"), spc = sp.getContext("2d");

function visibleBins() {
  return [Math.floor(zoom.lo * view.bins), Math.max(Math.ceil(zoom.hi * view.bins), Math.floor(zoom.lo * view.bins) + 1)];
}

function rowPixels(row, width) {
  const img = wfc.createImageData(width, 1);
  const [b0, b1] = visibleBins();
  const span = colour.max - colour.min || 1;
  for (let x = 0; x < width; x++) {
    // The strongest bin under each pixel, so that no carrier vanishes when zoomed out.
    const first = b0 + Math.floor((x * (b1 - b0)) / width);
    const last = Math.max(first + 1, b0 + Math.floor(((x + 1) * (b1 - b0)) / width));
    let code = 0;
    for (let i = first; i < last; i++) code = Math.max(code, row.codes[i]);
    const db = row.db0 + code * row.step;
    const level = Math.max(0, Math.min(255, Math.round(((db - colour.min) / span) * 255)));
    const [r, g, b] = LUT[level];
    img.data.set([r, g, b, 255], x * 4);
  }
  return img;
}

// The waterfall's rows live in a ring (an offscreen canvas, newest at
// ringTop): a row costs one line of pixels, and the screen is composed from
// the ring at most once a frame, however many rows arrive.
const ring = document.createElement("canvas");
ring.width = wf.width; ring.height = wf.height;
const ringc = ring.getContext("2d");
let ringTop = 0;

function scrollWaterfall(row) {
  ringTop = (ringTop - 1 + ring.height) % ring.height;
  ringc.putImageData(rowPixels(row, ring.width), 0, ringTop);
  requestDraw();
}

function redrawWaterfall() {
  ringc.fillStyle = "#000";
  ringc.fillRect(0, 0, ring.width, ring.height);
  ringTop = 0;
  history.forEach((row, y) => { if (y < ring.height) ringc.putImageData(rowPixels(row, ring.width), 0, y); });
  requestDraw();
}

function drawWaterfall() {
  const below = ring.height - ringTop;   // rows from the newest down to the ring's end
  wfc.drawImage(ring, 0, ringTop, ring.width, below, 0, 0, wf.width, below);
  if (ringTop) wfc.drawImage(ring, 0, 0, ring.width, ringTop, 0, below, wf.width, ringTop);
}

let drawPending = false;
function requestDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => { drawPending = false; drawWaterfall(); drawSpectrum(); });
}

function niceStep(span, target) {
  const raw = span / target, p = Math.pow(10, Math.floor(Math.log10(raw)));
  return [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw);
}

function drawSpectrum() {
  const w = sp.width, h = sp.height, plotW = w - AXIS_PX, plotH = h - 18;
  spc.fillStyle = "#000";
  spc.fillRect(0, 0, w, h);
  if (!latestDb) return;
  const lo = colour.min, hi = colour.max, span = hi - lo || 1;
  const y = (db) => plotH - ((db - lo) / span) * plotH;
  spc.font = "11px sans-serif";
  spc.strokeStyle = "#333"; spc.fillStyle = "#aaa";
  for (let db = Math.ceil(lo / 10) * 10; db <= hi; db += 10) {
    spc.beginPath(); spc.moveTo(AXIS_PX, y(db)); spc.lineTo(w, y(db)); spc.stroke();
    spc.fillText(db + " dBFS", 2, y(db) + 4);
  }
  const [b0, b1] = visibleBins();
  const f0 = binHz(b0), f1 = binHz(b1), fStep = niceStep(f1 - f0, 8);
  for (let f = Math.ceil(f0 / fStep) * fStep; f <= f1; f += fStep) {
    const x = AXIS_PX + ((f - f0) / (f1 - f0)) * plotW;
    spc.beginPath(); spc.moveTo(x, 0); spc.lineTo(x, plotH); spc.stroke();
    spc.fillText(siHz(f), x - 28, h - 4);
  }
  const trace = (db, style) => {
    spc.strokeStyle = style; spc.beginPath();
    for (let i = b0; i < b1; i++) {
      const x = AXIS_PX + ((i - b0 + 0.5) / (b1 - b0)) * plotW;
      if (i === b0) spc.moveTo(x, y(db[i])); else spc.lineTo(x, y(db[i]));
    }
    spc.stroke();
  };
  if (holdDb && el("hold").checked) trace(holdDb, "#e07b39");
  trace(latestDb, "#6cf");
  if (marker !== null) {
    const x = AXIS_PX + ((marker - zoom.lo) / (zoom.hi - zoom.lo)) * plotW;
    spc.strokeStyle = "#ffd75e"; spc.beginPath(); spc.moveTo(x, 0); spc.lineTo(x, plotH); spc.stroke();
  }
}

// ---- status -------------------------------------------------------------------

function text(id, value, digits) {
  el(id).textContent = value === null || value === undefined ? "—"
    : typeof value === "number" && digits !== undefined ? value.toFixed(digits) : String(value);
}

function onStatus(message) {
  if (message.type === "error") { view.errors.push(message.message); el("message").textContent = message.message; return; }
  if (message.type !== "status") return;
  view.status = message;
  const names = message.streams.map((s) => s.name);
  const pick = el("stream");
  if (pick.options.length !== names.length || names.some((n, i) => pick.options[i].value !== n)) {
    pick.replaceChildren(...names.map((n) => new Option(n, n)));
  }
  el("stream-pick").hidden = !message.wildcard;
  if (message.you && message.you.stream) view.stream = message.you.stream;
  if (view.stream) pick.value = view.stream;
  view.lostRows = message.you ? message.you.lost_rows : 0;
  text("f-lost", view.lostRows);
  text("f-connected", message.connected); text("f-reconnects", message.reconnects);
  text("f-dropped", message.dropped); text("f-refused", message.refused);
  const s = message.streams.find((x) => x.name === view.stream);
  el("stream-name").textContent = message.wildcard ? message.source + ": " + (view.stream || "") : message.source;
  let state = message.failure ? "failed" : s ? s.state : "waiting";
  let words = {
    waiting: "waiting for the stream", live: "live", idle: "no blocks for a while",
    ended: "the stream ended; waiting for it to start again", failed: message.failure,
  }[state];
  if (s && s.restarts && state === "live") words = `live (restarted ${s.restarts}×)`;
  view.state = state;
  const badge = el("state");
  badge.textContent = words; badge.className = "badge " + state;
  if (!s) return;
  view.restarts = s.restarts; view.ends = s.ends;
  text("f-type", s.sample_type || null);
  text("f-rate", s.rate_hz ? siHz(s.rate_hz).replace("Hz", "sps") : null);
  text("f-center", s.rate_hz ? siHz(s.center_hz) : null);
  text("f-blocks", s.figures.blocks_per_s, 1); text("f-msps", s.figures.msps, 3);
  text("f-mbps", s.figures.mb_per_s, 2); text("f-power", s.figures.power_dbfs, 2);
  text("f-gaps", s.gaps_total); text("f-joined", s.figures.joined);
  text("f-latency", s.figures.latency_ms, 2);
  for (const key of ["fft", "window", "average"]) {
    if (document.activeElement !== el(key)) el(key).value = String(s.settings[key]);
  }
}

// ---- controls -----------------------------------------------------------------

function setZoom(lo, hi) {
  const width = Math.min(1, Math.max(hi - lo, 4 / Math.max(view.bins, 4)));
  lo = Math.max(0, Math.min(lo, 1 - width));
  zoom.lo = lo; zoom.hi = lo + width;
  redrawWaterfall();
}

function bandFraction(canvas, event, leftPx) {
  const r = canvas.getBoundingClientRect();
  const scale = canvas.width / r.width;
  const x = (event.clientX - r.left) * scale - leftPx;
  return zoom.lo + Math.max(0, Math.min(1, x / (canvas.width - leftPx))) * (zoom.hi - zoom.lo);
}

// The strongest bin under the clicked pixel (`span`: the pixel's share of
// the band), as the waterfall draws it.
function readAt(fraction, span) {
  if (!latestDb) return;
  marker = fraction;
  const first = Math.max(0, Math.floor((fraction - span / 2) * view.bins));
  const last = Math.min(view.bins - 1, Math.max(first, Math.floor((fraction + span / 2) * view.bins)));
  let i = first;
  for (let k = first; k <= last; k++) if (latestDb[k] > latestDb[i]) i = k;
  const hold = holdDb && el("hold").checked ? `, hold ${holdDb[i].toFixed(1)} dBFS` : "";
  el("readout").textContent = `${siHz(binHz(i))}: ${latestDb[i].toFixed(1)} dBFS${hold}`;
  view.readout = { hz: binHz(i), db: latestDb[i] };
  requestDraw();
}

for (const [canvas, leftPx] of [[sp, AXIS_PX], [wf, 0]]) {
  let dragFrom = null, moved = false;
  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    const at = bandFraction(canvas, event, leftPx), factor = event.deltaY < 0 ? 0.8 : 1.25;
    setZoom(at - (at - zoom.lo) * factor, at + (zoom.hi - at) * factor);
  }, { passive: false });
  canvas.addEventListener("mousedown", (event) => { dragFrom = bandFraction(canvas, event, leftPx); moved = false; });
  canvas.addEventListener("mousemove", (event) => {
    if (dragFrom === null || !(event.buttons & 1)) return;
    const shift = dragFrom - bandFraction(canvas, event, leftPx);
    if (Math.abs(shift) > 1e-6) { moved = true; setZoom(zoom.lo + shift, zoom.hi + shift); }
  });
  canvas.addEventListener("mouseup", (event) => {
    if (!moved) readAt(bandFraction(canvas, event, leftPx), (zoom.hi - zoom.lo) / (canvas.width - leftPx));
    dragFrom = null;
  });
}

el("zoom-in").onclick = () => { const c = (zoom.lo + zoom.hi) / 2, h = (zoom.hi - zoom.lo) / 4; setZoom(c - h, c + h); };
el("zoom-out").onclick = () => { const c = (zoom.lo + zoom.hi) / 2, h = (zoom.hi - zoom.lo); setZoom(c - h, c + h); };
el("zoom-full").onclick = () => setZoom(0, 1);
el("hold").onchange = () => { holdDb = null; requestDraw(); };
el("hold-clear").onclick = () => { holdDb = null; requestDraw(); };
el("cauto").onchange = () => { colour.auto = el("cauto").checked; };
for (const id of ["cmin", "cmax"]) {
  el(id).onchange = () => {
    el("cauto").checked = colour.auto = false;
    colour.min = Number(el("cmin").value); colour.max = Number(el("cmax").value);
    redrawWaterfall();
  };
}
for (const id of ["fft", "window", "average"]) {
  el(id).onchange = () => send({
    type: "settings", fft: Number(el("fft").value), window: el("window").value, average: Number(el("average").value),
  });
}
function select(name) {
  view.stream = name;
  history = []; holdDb = null; latestDb = null;
  send({ type: "select", stream: name });
  redrawWaterfall();
}
el("stream").onchange = () => select(el("stream").value);

// Settable from tests and scripts, as the controls would.
view.setColour = (min, max) => { el("cmin").value = min; el("cmax").value = max; el("cmin").onchange(); };
view.setZoom = setZoom;
view.zoom = zoom;
view.select = select;

showLink();
connect();
