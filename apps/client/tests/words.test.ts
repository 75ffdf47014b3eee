import { describe, expect, it } from "vitest";
import { LOCATIONS, locationName } from "../src/lib/locations";
import { routeOf } from "../src/lib/routes";
import { themeOf, cookieDomains } from "../src/lib/theme";
import { codeLifetime, startErrorSentence } from "../src/texts/setup";
import { sendErrorSentence } from "../src/texts/bug_report";
import { statusWords } from "../src/texts/status_words";

describe("status words", () => {
  it.each([
    ["online", "You’re online", "Online", "online"],
    ["connecting", "Connecting…", "Connecting…", "checking"],
    ["offline", "Can’t reach our locations", "Offline", "offline"],
    ["not_set_up", "Not set up yet", "Not set up yet", "attention"],
    ["waiting_for_network", "Almost ready", "Almost ready", "checking"],
    ["no_locations", "No locations to connect to", "No locations", "offline"],
    ["paused", "Your account is paused", "Account paused", "attention"],
    ["update_needed", "Update needed", "Update needed", "attention"],
    ["something_new", "Status unknown", "Status unknown", "unknown"],
    ["toString", "Status unknown", "Status unknown", "unknown"],
  ])("%s", (state, title, short, kind) => {
    const words = statusWords(state);
    expect([words.title, words.short, words.class]).toEqual([title, short, kind]);
    expect(words.text).toMatch(/\.$/);
  });
});

describe("location names", () => {
  it.each([
    ["FRA", "Frankfurt", "de"],
    ["fra", "Frankfurt", "de"],
    ["fra-2", "Frankfurt 2", "de"],
    ["fra-1", "Frankfurt", "de"],
    ["  ams 3 ", "Amsterdam 3", "nl"],
    ["ams3", "Amsterdam 3", "nl"],
    ["Frankfurt 3", "Frankfurt 3", "de"],
    ["São Paulo", "São Paulo", "br"],
    ["new york 12", "New York 12", "us"],
    ["LHR", "London", "gb"],
    ["lon-100", "London 100", "gb"],
    ["xyz", "xyz", null],
    ["fra-1000", "fra-1000", null],
    ["constructor", "constructor", null],
    ["", "Unnamed location", null],
    ["   ", "Unnamed location", null],
  ])("%j reads %j", (name, text, country) => {
    const shown = locationName(name);
    expect(shown.text).toBe(text);
    expect(shown.place?.country ?? null).toBe(country);
  });

  it("the table has 82 codes, flags of 42 countries, and places on the globe", () => {
    expect(Object.keys(LOCATIONS)).toHaveLength(82);
    expect(new Set(Object.values(LOCATIONS).map((place) => place.country)).size).toBe(42);
    expect(LOCATIONS.fra).toMatchObject({ city: "Frankfurt", country: "de", lat: 50.11, lon: 8.68 });
    expect(LOCATIONS.lhr).toMatchObject({ city: "London", country: "gb", lat: 51.51, lon: -0.13 });
    expect(LOCATIONS.syd).toMatchObject({ city: "Sydney", country: "au", lat: -33.87, lon: 151.21 });
    for (const place of Object.values(LOCATIONS)) {
      expect(Math.abs(place.lat)).toBeLessThanOrEqual(90);
      expect(Math.abs(place.lon)).toBeLessThanOrEqual(180);
    }
  });
});

describe("routes", () => {
  it.each([
    ["/", true, "games"],
    ["/games/17", true, "game"],
    ["/connection", false, "connection"],
    ["/settings", false, "settings"],
    ["/boost", true, "boost"],
    ["/boost", false, null],
    ["/games/", true, null],
    ["/games/abc", true, null],
    ["/settings/", true, null],
    ["/nothing", true, null],
  ])("%s with boost %s shows %s", (path, hasBoost, screen) => {
    expect(routeOf(path, hasBoost)?.screen ?? null).toBe(screen);
  });
});

describe("theme cookie", () => {
  it.each([
    ["", "dark"],
    ["veskaloom-theme=light", "light"],
    ["a=1; veskaloom-theme=system; b=2", "system"],
    ["veskaloom-theme=blue", "dark"],
    ["other-veskaloom-theme=light", "dark"],
  ])("%j gives %s", (cookies, theme) => expect(themeOf(cookies)).toBe(theme));

  it("is tried for the parent domain, the host, then without a domain", () => {
    expect(cookieDomains("app.example.com")).toEqual(["example.com", "app.example.com", null]);
    expect(cookieDomains("localhost")).toEqual(["localhost", null]);
  });
});

describe("error sentences", () => {
  it.each([
    ["already_set_up", "This computer is already set up."],
    ["stopped", "The host app isn’t answering. Start it, then try again."],
    ["stopping", "The host app isn’t answering. Start it, then try again."],
    ["unexpected", "Setup didn’t start. Try again."],
  ])("claim start %s", (code, sentence) => expect(startErrorSentence(code)).toBe(sentence));

  it.each([
    ["no_internet", "We can’t reach our servers. Check your internet, then try again."],
    ["busy", "We got too many reports. Try again later."],
    ["stopping", "The host app isn’t answering. Start it, then try again."],
    ["refused", "This didn’t send. Try again later."],
  ])("bug report %s", (code, sentence) => expect(sendErrorSentence(code)).toBe(sentence));

  it.each([
    [0, "The code works for 1 more minute."],
    [60, "The code works for 1 more minute."],
    [61, "The code works for 2 more minutes."],
    [900, "The code works for 15 more minutes."],
  ])("a code with %s seconds left", (seconds, line) => expect(codeLifetime(seconds)).toBe(line));
});
