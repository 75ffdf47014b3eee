// The boost map's land mask: which 0.2° cells of the globe are land, from Natural Earth's
// 1:50m land polygons (the world-atlas package). Rows run from 78° north down to 56° south;
// each row is a list of base-36 numbers that add up from 180° west, in cells, to where land
// begins, then ends, then begins again.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { feature } from "topojson-client";

export const STEP = 0.2;
export const NORTH = 78;
export const ROWS = 670;
export const COLUMNS = 1800;

export function loadLandPolygons() {
  const require = createRequire(import.meta.url);
  const topology = JSON.parse(readFileSync(require.resolve("world-atlas/land-50m.json"), "utf8"));
  const land = feature(topology, topology.objects.land);
  const shapes = land.type === "FeatureCollection" ? land.features.map((f) => f.geometry) : [land.geometry];
  return shapes.flatMap((shape) => (shape.type === "Polygon" ? [shape.coordinates] : shape.coordinates));
}

// Where a row's centre line crosses the rings' edges, as longitudes, in order. Holes are rings
// too, so inside means an odd number of crossings to the west (the even-odd rule).
function crossings(polygons, lat) {
  const found = [];
  for (const rings of polygons) {
    for (const ring of rings) {
      for (let i = 1; i < ring.length; i++) {
        const [lon0, lat0] = ring[i - 1];
        const [lon1, lat1] = ring[i];
        if (lat0 <= lat === lat1 <= lat) continue;
        found.push(lon0 + ((lat - lat0) / (lat1 - lat0)) * (lon1 - lon0));
      }
    }
  }
  return found.sort((a, b) => a - b);
}

// The land cells of one row: a cell is land when its centre is.
function rowCells(polygons, row) {
  const lat = NORTH - (row + 0.5) * STEP;
  const edges = crossings(polygons, lat);
  const land = new Uint8Array(COLUMNS);
  for (let i = 0; i + 1 < edges.length; i += 2) {
    const first = Math.max(0, Math.ceil((edges[i] + 180) / STEP - 0.5));
    const last = Math.min(COLUMNS - 1, Math.floor((edges[i + 1] + 180) / STEP - 0.5));
    for (let c = first; c <= last; c++) land[c] = 1;
  }
  return land;
}

// Cells from the row's start to where land begins, then its length, and so on; the sea after
// the last land is left out.
export function encodeRow(cells) {
  const counts = [];
  let from = 0;
  for (let c = 0; c < cells.length; c++) {
    if (!cells[c]) continue;
    let end = c;
    while (end < cells.length && cells[end]) end++;
    counts.push(c - from, end - c);
    from = end;
    c = end;
  }
  return counts.map((n) => n.toString(36)).join(" ");
}

export function makeLandRows(polygons = loadLandPolygons()) {
  return Array.from({ length: ROWS }, (_, row) => encodeRow(rowCells(polygons, row)));
}

export function landModule(rows) {
  return [
    "// Made by scripts/make-data.mjs from Natural Earth's land (world-atlas); do not edit.",
    "// One row per 0.2° of latitude from 78° north; base-36 cell counts from 180° west to where",
    "// land begins, ends, begins again.",
    "export const LAND_ROWS: readonly string[] = [",
    ...rows.map((row) => `  "${row}",`),
    "];",
    "",
  ].join("\n");
}
