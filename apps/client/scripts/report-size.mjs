// Prints how much JavaScript the built app sends, gzip-compressed; the goal is under 150 KB.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const GOAL = 150 * 1024;
const assets = new URL("../dist/assets/", import.meta.url);
let total = 0;
for (const name of readdirSync(assets).filter((file) => file.endsWith(".js"))) {
  total += gzipSync(readFileSync(join(assets.pathname, name)), { level: 9 }).length;
}
const kb = (total / 1024).toFixed(1);
console.log(`JavaScript: ${kb} KB gzip (goal: under ${GOAL / 1024} KB)`);
if (total >= GOAL) console.warn("JavaScript is over the size goal");
