// Country flags for our locations, copied from the country-flag-icons package (MIT) in its 3:2
// form, which is already small and clean SVG.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";

// The package exports only its scripts; its SVG files sit in 3x2/ beside them.
const root = dirname(createRequire(import.meta.url).resolve("country-flag-icons"));

export function flagSvg(country) {
  const svg = readFileSync(join(root, "3x2", `${country.toUpperCase()}.svg`), "utf8");
  return svg.trim() + "\n";
}
