import { readFileSync, readdirSync } from "node:fs";
import { render } from "svelte/server";
import { describe, expect, it } from "vitest";
import { flagSvg } from "../scripts/data/flags.mjs";
import { GAMES, PLAIN, WIDE, gameSvg } from "../scripts/data/games.mjs";
import { ROWS, encodeRow, makeLandRows } from "../scripts/data/land.mjs";
import { encodeWebp, locationCountries } from "../scripts/make-data.mjs";
import Flag from "../src/components/Flag.svelte";
import GameTile from "../src/components/GameTile.svelte";
import { fitProjection, landDots } from "../src/lib/boost_map";
import { LAND_ROWS } from "../src/lib/data/land";
import { isLand } from "../src/lib/land";
import { LOCATIONS, type City } from "../src/lib/locations";
import { flagUrl, gamePagePicture } from "../src/lib/pictures";

const data = new URL("../src/lib/data/", import.meta.url);
const files = (folder: string): string[] => readdirSync(new URL(folder, data)).sort();

describe("flags", () => {
  it("the script takes one flag for each country of the location table", () => {
    const countries = [...new Set(Object.values(LOCATIONS).map((place) => place.country))].sort();
    expect(locationCountries()).toEqual(countries);
    expect(files("flags/")).toEqual(countries.map((country) => `${country}.svg`));
    for (const country of countries) {
      expect(readFileSync(new URL(`flags/${country}.svg`, data), "utf8")).toBe(flagSvg(country));
      expect(flagUrl(country)).toMatch(new RegExp(`${country}\\.svg$`));
    }
  });

  it("a country without a flag shows its letters, an unknown place a globe", () => {
    const place = (country: string): City => ({ city: "Somewhere", country, lat: 0, lon: 0 });
    expect(flagUrl("zz")).toBeNull();
    expect(render(Flag, { props: { place: place("de") } }).body).toMatch(/<img[^>]*src="[^"]*de\.svg"[^>]*alt=""/);
    expect(render(Flag, { props: { place: place("zz") } }).body).toMatch(/aria-hidden="true"[^>]*>ZZ</);
    expect(render(Flag, { props: { place: place("zz"), label: "Somewhere" } }).body).toMatch(/role="img" aria-label="Somewhere"[^>]*>ZZ</);
    expect(render(Flag, { props: { place: null } }).body).toContain("◍");
  });
});

describe("game pictures", () => {
  const catalogue = readdirSync(new URL("../../../src/profiles/catalog/", import.meta.url))
    .map((file) => file.replace(/\.toml$/, ""))
    .sort();

  it("every built-in game but the generic ones has a picture; luanti's is a drawing", () => {
    const drawn = Object.keys(GAMES);
    expect([...drawn, "generic-tcp", "generic-udp", "luanti"].sort()).toEqual(catalogue);
    const wide = drawn.filter((id) => GAMES[id as keyof typeof GAMES].wide);
    expect(wide).toHaveLength(28);
    const expected = [...drawn.map((id) => `${id}.webp`), ...wide.map((id) => `${id}-wide.webp`), "luanti.svg"];
    expect(files("games/")).toEqual(expected.sort());
  });

  it("the same game always gets the same picture, and each game its own", async () => {
    expect(gameSvg("valheim", WIDE)).toBe(gameSvg("valheim", WIDE));
    expect(gameSvg("valheim", WIDE)).not.toBe(gameSvg("rust", WIDE));
    expect(gameSvg("valheim", PLAIN)).not.toContain("<text");
    const [a, b] = await Promise.all([encodeWebp(gameSvg("factorio", PLAIN)), encodeWebp(gameSvg("factorio", PLAIN))]);
    expect(a.equals(b)).toBe(true);
    expect(a.subarray(8, 12).toString()).toBe("WEBP");
  });

  it.each([
    ["minecraft-java", "minecraft-java-wide.webp", true],
    ["beammp", "beammp.webp", false],
    ["simple-voice-chat", "simple-voice-chat.webp", false],
    ["luanti", "luanti.svg", false],
    ["generic-tcp", null, false],
    ["not-a-game", null, false],
  ])("the page of %s shows %s", (profile, file, wide) => {
    const picture = gamePagePicture(profile);
    expect(picture?.url.split("/").at(-1) ?? null).toBe(file);
    expect(picture?.wide ?? false).toBe(wide);
  });

  it("a tile shows a drawn symbol or the first letter", () => {
    expect(render(GameTile, { props: { profile: "terraria", name: "Terraria", label: "Terraria" } }).body).toMatch(/aria-label="Terraria"[^>]*>\s*<!--[^]*<svg/);
    expect(render(GameTile, { props: { profile: "generic-udp", name: "Generic UDP" } }).body).toContain("<svg");
    expect(render(GameTile, { props: { profile: "7", name: "quake" } }).body).toMatch(/>\s*Q\s*</);
  });
});

describe("land mask", () => {
  it("is what the script makes from the map data", () => {
    expect(LAND_ROWS).toHaveLength(ROWS);
    expect(makeLandRows()).toEqual(LAND_ROWS);
  });

  it.each([
    [[0, 0, 0, 0], ""],
    [[0, 1, 1, 0], "1 2"],
    [[1, 1, 0, 1], "0 2 1 1"],
    [[...Array<number>(40).fill(0), 1], "14 1"],
  ])("a row %j reads %j", (cells, text) => {
    expect(encodeRow(cells)).toBe(text);
  });

  it.each([
    ["Frankfurt", 50.11, 8.68, true],
    ["the Sahara", 23, 10, true],
    ["Canberra", -35.28, 149.13, true],
    ["Greenland", 72, -40, true],
    ["Alaska, next to 180°", 65, -165, true],
    ["the Gulf of Guinea", 0, 0, false],
    ["the Atlantic", 30, -40, false],
    ["the Pacific", 0, -150, false],
    ["the Indian Ocean", -20, 80, false],
    ["north of the mask", 85, 30, false],
    ["south of the mask", -70, 0, false],
  ])("%s is land: %s", (_, lat, lon, land) => {
    expect(isLand(lat, lon)).toBe(land);
  });

  it("the boost map draws dots on land only", () => {
    const projection = fitProjection([LOCATIONS.mad, LOCATIONS.nyc]);
    const dots = new Set(landDots(projection).match(/M\d+ \d+/g));
    const nearest = (lat: number, lon: number): string => {
      const { x, y } = projection.at({ lat, lon });
      const row = Math.round((y - 4) / 8);
      const left = row % 2 === 0 ? 4 : 8;
      return `M${left + Math.round((x - left) / 8) * 8} ${4 + row * 8}`;
    };
    expect(dots.has(nearest(40.42, -3.7))).toBe(true);
    expect(dots.has(nearest(40, -40))).toBe(false);
  });
});
