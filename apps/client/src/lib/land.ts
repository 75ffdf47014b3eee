// Whether a point of the globe is land, by the boost map's land mask (data/land.ts): rows of
// 0.2° of latitude from 78° north, each a list of base-36 cell counts from 180° west to where
// land begins, ends, begins again.

import { LAND_ROWS } from "./data/land";

const STEP = 0.2;
const NORTH = 78;

// Each row as the cells where land begins (included) and ends (not included), in turn.
let edges: number[][] | null = null;

function landEdges(): number[][] {
  edges ??= LAND_ROWS.map((row) => {
    let at = 0;
    return row === "" ? [] : row.split(" ").map((count) => (at += parseInt(count, 36)));
  });
  return edges;
}

export function isLand(lat: number, lon: number): boolean {
  const rows = landEdges();
  const row = Math.floor((NORTH - lat) / STEP);
  if (row < 0 || row >= rows.length || lon < -180 || lon >= 180) return false;
  const cell = Math.floor((lon + 180) / STEP);
  const rowEdges = rows[row];
  for (let i = 0; i + 1 < rowEdges.length; i += 2) {
    if (cell < rowEdges[i]) return false;
    if (cell < rowEdges[i + 1]) return true;
  }
  return false;
}
