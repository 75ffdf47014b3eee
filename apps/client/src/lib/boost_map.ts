// Where the boost map puts our locations: an equirectangular projection fitted to them in an
// 800 × 400 view, with a margin for the labels.

import { isLand } from "./land";
import type { City } from "./locations";

export const MAP_WIDTH = 800;
export const MAP_HEIGHT = 400;
const MARGIN = 60;

export interface Projection {
  at(place: { lat: number; lon: number }): { x: number; y: number };
  // The point of the globe drawn at a point of the view.
  invert(x: number, y: number): { lat: number; lon: number };
}

// With no places: the whole world between the land mask's rows (78° north to 56° south).
const WORLD: Projection = frame(0, 11, 2.2);

function frame(midLon: number, midLat: number, scale: number): Projection {
  return {
    at: (place) => ({
      x: MAP_WIDTH / 2 + (place.lon - midLon) * scale,
      y: MAP_HEIGHT / 2 - (place.lat - midLat) * scale,
    }),
    invert: (x, y) => ({
      lon: midLon + (x - MAP_WIDTH / 2) / scale,
      lat: midLat - (y - MAP_HEIGHT / 2) / scale,
    }),
  };
}

export function fitProjection(places: City[]): Projection {
  if (places.length === 0) return WORLD;
  const west = Math.min(...places.map((p) => p.lon));
  const east = Math.max(...places.map((p) => p.lon));
  const south = Math.min(...places.map((p) => p.lat));
  const north = Math.max(...places.map((p) => p.lat));
  // At least 20 degrees each way, so that one or two nearby places do not fill the map.
  const spanX = Math.max(east - west, 20);
  const spanY = Math.max(north - south, 10);
  const scale = Math.min((MAP_WIDTH - 2 * MARGIN) / spanX, (MAP_HEIGHT - 2 * MARGIN) / spanY);
  return frame((west + east) / 2, (north + south) / 2, scale);
}

const DOT_STEP = 8;

// The land under the view as dots every 8 units, each other row offset by half a step: one
// path of zero-length lines that round caps draw as dots.
export function landDots(projection: Projection): string {
  const dots: string[] = [];
  for (let row = 0, y = DOT_STEP / 2; y < MAP_HEIGHT; row++, y += DOT_STEP) {
    for (let x = row % 2 === 0 ? DOT_STEP / 2 : DOT_STEP; x < MAP_WIDTH; x += DOT_STEP) {
      const { lat, lon } = projection.invert(x, y);
      if (isLand(lat, lon)) dots.push(`M${x} ${y}h0`);
    }
  }
  return dots.join("");
}

// The index of the place with the lowest ping, or -1 when none answered.
export function fastest(pings: (number | null)[]): number {
  let best = -1;
  pings.forEach((ping, i) => {
    if (ping !== null && (best < 0 || ping < (pings[best] ?? Infinity))) best = i;
  });
  return best;
}
