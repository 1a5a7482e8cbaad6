"use strict";
// The page: it only shows what the viewer's events carry.  Every text from a
// region (names above all) goes in through textContent, never as markup.

const params = new URLSearchParams(location.search);
const token = params.get("token");
let region = params.get("region");
if (region && !region.startsWith("/")) region = "/" + region; // as the list names it
let points = [];
let keepSeconds = 300;
let source = null;
const COLORS = ["#1565c0", "#c62828", "#2e7d32", "#6a1b9a", "#ef6c00", "#00838f", "#5d4037", "#ad1457"];

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells, numeric) {
  const tr = el("tr");
  cells.forEach((c, i) => tr.appendChild(el("td", c, numeric && numeric[i] ? "num" : "")));
  return tr;
}

function fill(table, rows) {
  const body = document.querySelector(table + " tbody");
  body.replaceChildren(...rows);
}

function liveness(alive) {
  return alive === true ? "alive" : alive === false ? "not alive" : "–";
}

function connect() {
  if (source) source.close();
  const q = new URLSearchParams();
  if (token) q.set("token", token);
  if (region) q.set("region", region);
  points = [];
  document.getElementById("region").hidden = !region;
  document.getElementById("thumbs").replaceChildren();
  document.getElementById("values").replaceChildren();
  source = new EventSource("events?" + q.toString());
  source.onopen = () => { document.getElementById("link").textContent = "live"; };
  source.onerror = () => { document.getElementById("link").textContent = "connection lost, retrying…"; };
  source.addEventListener("regions", (e) => showRegions(JSON.parse(e.data)));
  source.addEventListener("history", (e) => {
    const h = JSON.parse(e.data);
    points = h.points;
    keepSeconds = h.seconds;
    drawCharts();
  });
  source.addEventListener("region", (e) => showRegion(JSON.parse(e.data)));
  source.addEventListener("frame", (e) => showFrame(JSON.parse(e.data)));
}

function choose(name) {
  region = name;
  const q = new URLSearchParams();
  if (token) q.set("token", token);
  q.set("region", name);
  history.replaceState(null, "", "?" + q.toString());
  connect();
}

function showRegions(data) {
  const err = document.getElementById("list-error");
  err.hidden = !data.error;
  err.textContent = data.error || "";
  fill("#regions", data.regions.map((r) => {
    const tr = row([r.name, r.size, r.streams, r.readers_connected, r.frame_seq, liveness(r.publisher_alive)],
                   [false, true, true, true, true, false]);
    tr.dataset.name = r.name;
    tr.lastChild.className = r.publisher_alive ? "alive" : "dead";
    if (r.name === region) tr.classList.add("chosen");
    tr.onclick = () => choose(r.name);
    return tr;
  }));
}

function showRegion(data) {
  document.getElementById("region-name").textContent = data.region;
  const err = document.getElementById("region-error");
  err.hidden = !data.error;
  err.textContent = data.error ? "region gone: " + data.error : "";
  const badge = document.getElementById("publisher");
  const r = data.report;
  const alive = r ? r.publisher_alive : null;
  badge.textContent = r ? "publisher " + liveness(alive) : "gone";
  badge.className = "badge " + (alive ? "alive" : "dead");
  if (data.point) {
    points.push(data.point);
    const since = data.point.t - keepSeconds;
    while (points.length && points[0].t < since) points.shift();
    drawCharts();
  }
  const last = points.length ? points[points.length - 1] : null;
  document.getElementById("fps-now").textContent = last && last.fps !== null ? last.fps.toFixed(1) : "–";
  document.getElementById("age-now").textContent = last && last.age !== null ? last.age.toFixed(1) : "–";
  if (!r) return;
  document.getElementById("waiting-now").textContent = r.waiting_consumers ?? "–";
  fill("#header", Object.entries(r.header).map(([k, v]) => row([k, v], [false, true])));
  fill("#streams", r.streams.map((s) => row(
    [s.id, s.name, s.dtype, s.components, s.layout, s.bytes_per_elem,
     s.shape ? s.shape.join("×") : "", s.encoding || ""], [true, false, false, true, false, true])));
  fill("#consumers", r.consumers.map((c) => {
    const age = c.heartbeat_age_ms === null ? "–" : c.heartbeat_age_ms.toFixed(0);
    return row([c.slot, c.reader_id, liveness(c.alive), c.lag, age], [true, false, false, true, true]);
  }));
  const names = {};
  r.streams.forEach((s) => { names[s.id] = s.name; });
  window.streamNames = names;
}

function item(box, id, make) {
  let fig = document.getElementById(box + "-" + id);
  if (!fig) {
    fig = el("figure");
    fig.id = box + "-" + id;
    make(fig);
    fig.appendChild(el("figcaption"));
    document.getElementById(box).appendChild(fig);
  }
  return fig;
}

function showFrame(data) {
  const names = window.streamNames || {};
  document.getElementById("frame-now").textContent = data.frame_id;
  for (const [id, s] of Object.entries(data.streams)) {
    const label = (names[id] !== undefined ? names[id] : "stream " + id);
    if (s.jpeg) {
      const fig = item("thumbs", id, (f) => { const img = el("img"); img.id = "thumb-" + id; f.appendChild(img); });
      const img = fig.querySelector("img");
      img.width = s.width;
      img.height = s.height;
      img.src = "data:image/jpeg;base64," + s.jpeg;
      img.dataset.frameId = data.frame_id;
      const range = s.range ? " · " + s.range[0] + " … " + s.range[1] : "";
      fig.querySelector("figcaption").textContent = label + range;
    } else {
      const fig = item("values", id, (f) => { const v = el("div", "", "num"); v.id = "values-of-" + id; f.appendChild(v); });
      fig.querySelector("div").textContent = s.values.map((v) => typeof v === "number" ? +v.toPrecision(6) : v).join("  ");
      fig.querySelector("figcaption").textContent = label;
    }
  }
}

// ---- curves ----------------------------------------------------------------

const SVG = "http://www.w3.org/2000/svg";

function svgEl(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function chart(id, series) {
  const svg = document.getElementById(id);
  const w = 320, h = 120, left = 36, bottom = 14;
  const all = series.flatMap((s) => s.values).filter((p) => p[1] !== null);
  const t1 = points.length ? points[points.length - 1].t : 0;
  const t0 = points.length ? points[0].t : 0;
  const top = Math.max(1, ...all.map((p) => p[1])) * 1.1;
  const x = (t) => left + (t1 > t0 ? (t - t0) / (t1 - t0) : 1) * (w - left - 4);
  const y = (v) => h - bottom - (v / top) * (h - bottom - 6);
  const kids = [svgEl("line", { x1: left, y1: h - bottom, x2: w, y2: h - bottom, stroke: "#aaa" }),
                svgEl("line", { x1: left, y1: 0, x2: left, y2: h - bottom, stroke: "#aaa" }),
                svgEl("text", { x: 2, y: 12 }, top.toPrecision(3)),
                svgEl("text", { x: 2, y: h - bottom }, "0"),
                svgEl("text", { x: left, y: h - 2 }, t1 > t0 ? "last " + Math.round(t1 - t0) + " s" : "")];
  series.forEach((s, i) => {
    let d = "";
    let pen = "M";
    for (const [t, v] of s.values) {
      if (v === null) { pen = "M"; continue; }
      d += pen + x(t).toFixed(1) + "," + y(v).toFixed(1) + " ";
      pen = "L";
    }
    const color = COLORS[i % COLORS.length];
    if (d) kids.push(svgEl("path", { d, fill: "none", stroke: color, "stroke-width": 1.5 }));
    if (s.name) kids.push(svgEl("text", { x: w - 4, y: 12 + 11 * i, "text-anchor": "end", fill: color }, s.name));
  });
  svg.replaceChildren(...kids);
}

function drawCharts() {
  chart("chart-fps", [{ values: points.map((p) => [p.t, p.fps]) }]);
  chart("chart-age", [{ values: points.map((p) => [p.t, p.age]) }]);
  const readers = [...new Set(points.flatMap((p) => Object.keys(p.lags)))];
  chart("chart-lag", readers.map((r) => ({
    name: r.slice(0, 6),
    values: points.map((p) => [p.t, r in p.lags ? p.lags[r] : null]) })));
}

connect();
