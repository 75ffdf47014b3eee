// Where the boost map puts our locations: an equirectangular projection fitted to them in an
// 800 × 400 view, with a margin for the labels.

import type { City } from "./locations";

export const MAP_WIDTH = 800;
export const MAP_HEIGHT = 400;
const MARGIN = 60;

export type Projection = (place: City) => { x: number; y: number };

export function fitProjection(places: City[]): Projection {
  if (places.length === 0) return () => ({ x: MAP_WIDTH / 2, y: MAP_HEIGHT / 2 });
  const west = Math.min(...places.map((p) => p.lon));
  const east = Math.max(...places.map((p) => p.lon));
  const south = Math.min(...places.map((p) => p.lat));
  const north = Math.max(...places.map((p) => p.lat));
  // At least 20 degrees each way, so that one or two nearby places do not fill the map.
  const spanX = Math.max(east - west, 20);
  const spanY = Math.max(north - south, 10);
  const scale = Math.min((MAP_WIDTH - 2 * MARGIN) / spanX, (MAP_HEIGHT - 2 * MARGIN) / spanY);
  const midLon = (west + east) / 2;
  const midLat = (north + south) / 2;
  return (place) => ({
    x: MAP_WIDTH / 2 + (place.lon - midLon) * scale,
    y: MAP_HEIGHT / 2 - (place.lat - midLat) * scale,
  });
}

// The index of the place with the lowest ping, or -1 when none answered.
export function fastest(pings: (number | null)[]): number {
  let best = -1;
  pings.forEach((ping, i) => {
    if (ping !== null && (best < 0 || ping < (pings[best] ?? Infinity))) best = i;
  });
  return best;
}
