// Makes the app's data files, which are committed: run it (npm run make-data) after changing
// the list of locations or games, or a data package. The app's build only reads them.
//   src/lib/data/flags/<country>.svg   flags of our locations' countries (country-flag-icons)
//   src/lib/data/games/<profile>.webp  game pictures drawn by scripts/data/games.mjs, and
//   src/lib/data/games/<profile>-wide.webp and luanti.svg
//   src/lib/data/land.ts               the boost map's land mask (world-atlas)

import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import sharp from "sharp";
import { flagSvg } from "./data/flags.mjs";
import { GAMES, PLAIN, WIDE, gameSvg, luantiSvg } from "./data/games.mjs";
import { landModule, makeLandRows } from "./data/land.mjs";

const data = new URL("../src/lib/data/", import.meta.url);

// The countries of the location table, read from its source so that there is one list.
export function locationCountries() {
  const source = readFileSync(new URL("../src/lib/locations.ts", import.meta.url), "utf8");
  return [...new Set([...source.matchAll(/city\("[^"]+", "([a-z]{2})"/g)].map((m) => m[1]))].sort();
}

export function encodeWebp(svg) {
  return sharp(Buffer.from(svg)).webp({ quality: 80, effort: 6 }).toBuffer();
}

function fresh(folder) {
  const url = new URL(`${folder}/`, data);
  rmSync(url, { recursive: true, force: true });
  mkdirSync(url, { recursive: true });
  return url;
}

async function main() {
  const flags = fresh("flags");
  for (const country of locationCountries()) writeFileSync(new URL(`${country}.svg`, flags), flagSvg(country));

  const games = fresh("games");
  for (const [id, { wide }] of Object.entries(GAMES)) {
    writeFileSync(new URL(`${id}.webp`, games), await encodeWebp(gameSvg(id, PLAIN)));
    if (wide) writeFileSync(new URL(`${id}-wide.webp`, games), await encodeWebp(gameSvg(id, WIDE)));
  }
  writeFileSync(new URL("luanti.svg", games), luantiSvg());

  writeFileSync(new URL("land.ts", data), landModule(makeLandRows()));
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
