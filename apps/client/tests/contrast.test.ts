// Both themes keep text readable: WCAG 2 contrast of at least 4.5:1 for text and 3:1 for the
// status dots and the focus ring, against every surface they are drawn on.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const css = readFileSync(new URL("../src/styles.css", import.meta.url), "utf8");

// Each colour is "light-dark(<light>, <dark>)" in the page's root rule.
const PAIRS = [...css.matchAll(/--([\w-]+):\s*light-dark\((#[0-9a-f]{6}),\s*(#[0-9a-f]{6})\)/g)];
const palette = (index: 2 | 3): Record<string, string> =>
  Object.fromEntries(PAIRS.map((pair) => [pair[1], pair[index]]));

function luminance(hex: string): number {
  const channel = (i: number) => {
    const value = parseInt(hex.slice(i, i + 2), 16) / 255;
    return value <= 0.03928 ? value / 12.92 : ((value + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const THEMES = { light: palette(2), dark: palette(3) };
const SURFACES = ["bg", "panel", "panel-2"];

describe.each(Object.entries(THEMES))("the %s theme", (_, colours) => {
  it.each(["text", "muted", "accent", "offline"])("text in --%s is readable", (name) => {
    for (const surface of SURFACES) expect(contrast(colours[name], colours[surface])).toBeGreaterThanOrEqual(4.5);
  });

  it("text on the accent colour is readable", () => {
    expect(contrast(colours["accent-text"], colours.accent)).toBeGreaterThanOrEqual(4.5);
  });

  it.each(["online", "checking", "offline", "attention", "unknown", "paused", "focus"])("--%s stands out", (name) => {
    for (const surface of SURFACES) expect(contrast(colours[name], colours[surface])).toBeGreaterThanOrEqual(3);
  });
});
