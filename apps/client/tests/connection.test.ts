import { describe, expect, it } from "vitest";
import {
  backupSlotState,
  locationState,
  mainSlotState,
  manualChoice,
  orderLocations,
  pickBackup,
  pickMain,
  spokenSummary,
  switchingSoon,
  trafficOf,
  trendPoints,
  trendRange,
} from "../src/lib/connection";
import { eventSentence } from "../src/texts/events";
import { checkWords } from "../src/texts/checks";
import { playerLine } from "../src/lib/players";
import { location, player } from "./fixtures";

describe("location states", () => {
  it.each([
    [{ in_use: true, closing: true }, "In use"],
    [{ closing: true }, "Closing"],
    [{ state: "connected" }, "Ready as backup"],
    [{ state: "connecting" }, "Connecting…"],
    [{ state: "measuring" }, "Testing…"],
    [{ state: "not_needed" }, "Not needed"],
    [{ state: "no_answer" }, "Didn’t answer"],
    [{ state: "refused", refused: "suspended" }, "Account paused"],
    [{ state: "refused", refused: "unknown_agent" }, "Doesn’t know this computer yet"],
    [{ state: "waiting" }, "Trying again soon"],
  ])("%o reads %s", (fields, label) => {
    expect(locationState(location(fields)).label).toBe(label);
  });
});

describe("the list of locations", () => {
  it("in use, then connected, then the rest by ping; no ping last, silent ones left out", () => {
    const rows = [
      location({ id: 1, state: "connected", ping_ms: 40 }),
      location({ id: 2, state: "no_answer", ping_ms: null }),
      location({ id: 3, state: "not_needed", ping_ms: 15 }),
      location({ id: 4, in_use: true, ping_ms: 50 }),
      location({ id: 5, state: "connected", ping_ms: 10 }),
      location({ id: 6, state: "connected", ping_ms: null }),
    ];
    const { shown, more } = orderLocations(rows);
    expect(shown.map((l) => l.id)).toEqual([4, 5, 1, 6]);
    expect(more.map((l) => l.id)).toEqual([3]);
  });

  it.each([
    ["50 ms against 70 ms", 50, {}, true],
    ["60 ms against 70 ms", 60, {}, false],
    ["in use", 10, { in_use: true }, false],
    ["closing", 10, { closing: true }, false],
    ["not connected", 10, { state: "connecting" }, false],
  ])("switching soon: %s", (_, ping, fields, soon) => {
    const first = location({ id: 9, in_use: true, ping_ms: 70 });
    expect(switchingSoon(location({ ping_ms: ping, ...fields }), first)).toBe(soon);
  });
});

describe("trends", () => {
  it("keeps the last readings and pads the front with gaps", () => {
    expect(trendPoints([1, null, 3], 5)).toEqual([null, null, 1, null, 3]);
    expect(trendPoints([1, 2, 3, 4], 2)).toEqual([3, 4]);
  });

  it("traffic adds upload and download, a gap only where both are missing", () => {
    expect(trafficOf([1, null, null], [2, 5, null])).toEqual([3, 5, null]);
  });

  it.each([
    [[10, 20], 40, false, [10, 50]],
    [[10, 100], 40, false, [10, 100]],
    [[1, 2], 5, true, [0, 5]],
    [[], 40, false, [0, 40]],
  ] as const)("range of %o", (values, span, zero, range) => {
    expect(trendRange([...values], span, zero)).toEqual(range);
  });

  it.each([
    [[20, 10, 30], "lowest 10, highest 30, latest 30"],
    [[20, 10, null], "lowest 10, highest 20, no latest reading"],
    [[null, null], "no readings yet"],
  ] as const)("summary of %o", (values, summary) => {
    expect(spokenSummary([...values], String)).toBe(summary);
  });
});

describe("choosing locations", () => {
  it("manual: the closest is the main and the backup is at another site", () => {
    const rows = [
      location({ id: 1, ping_ms: 20, site: "a" }),
      location({ id: 2, ping_ms: 30, site: "a" }),
      location({ id: 3, ping_ms: 40, site: "b" }),
    ];
    expect(manualChoice(rows)).toEqual({ automatic: false, primary: 1, backup: 3 });
  });

  it("manual: the location in use is the main; connected ones come before answering ones", () => {
    const rows = [
      location({ id: 1, ping_ms: 20, state: "not_needed" }),
      location({ id: 2, ping_ms: 60, in_use: true }),
      location({ id: 3, ping_ms: 40 }),
    ];
    expect(manualChoice(rows)).toEqual({ automatic: false, primary: 2, backup: 3 });
  });

  it("manual without any other location has no backup", () => {
    expect(manualChoice([location({ id: 1 })])).toEqual({ automatic: false, primary: 1, backup: null });
  });

  const rows = [location({ id: 1, site: "a" }), location({ id: 2, site: "b" }), location({ id: 3, site: "b" })];
  it.each([
    ["no backup stays none", { primary: 1, backup: null }, 2, null],
    ["a backup at the new main's site gives way to the old main", { primary: 1, backup: 2 }, 3, 1],
    ["the old main becomes the backup", { primary: 1, backup: 2 }, 2, 1],
    ["the backup is kept when elsewhere", { primary: 2, backup: 1 }, 3, 1],
  ])("a new main: %s", (_, choice, picked, backup) => {
    const next = pickMain(rows[picked - 1], { automatic: false, ...choice }, rows);
    expect(next).toEqual({ automatic: false, primary: picked, backup });
  });

  it("a new backup keeps the main", () => {
    expect(pickBackup(null, { automatic: false, primary: 1, backup: 2 })).toEqual({
      automatic: false,
      primary: 1,
      backup: null,
    });
  });

  it.each([
    [undefined, "Not available any more"],
    [location({ in_use: true }), "In use"],
    [location({ state: "connecting" }), "Switching to it…"],
    [location({ state: "connected", closing: true }), "Can’t reach it right now"],
    [location({ state: "no_answer" }), "Can’t reach it right now"],
  ])("main slot %#: %s", (main, label) => {
    expect(mainSlotState(main).label).toBe(label);
  });

  it.each([
    ["a chosen backup", location({ id: 2 }), [], "Ready as backup"],
    ["a spare", undefined, [location({ id: 3, name: "ams" })], "Amsterdam is ready"],
    ["nothing", undefined, [location({ id: 1 })], "Finding the best one…"],
  ])("backup slot with %s", (_, backup, rows, label) => {
    expect(backupSlotState(backup, location({ id: 1 }), rows).label).toBe(label);
  });
});

describe("events", () => {
  const event = (kind: string, data: Record<string, unknown> | null = {}, level = "info") => ({
    seq: 1,
    at_unix_ms: 0,
    kind,
    level,
    text: "own text",
    data,
  });
  it.each([
    [event("started"), "The host app started."],
    [event("online", { location: "fra" }), "Online. Connected through Frankfurt."],
    [event("online", null), "Online. Connected through a location."],
    [event("offline", {}, "problem"), "Offline. Can’t reach any location."],
    [event("offline", {}, "warning"), "Connection lost. Reconnecting…"],
    [event("switched_location", { from: "fra", to: "ams", gap_ms: 1234 }), "Switched from Frankfurt to Amsterdam. Players waited 1.2 seconds."],
    [event("switched_location", {}), "Switched from a location to another."],
    [event("server_added", { id: "7" }), "Game 7 added."],
    [event("port_changed", { name: "Survival", port: 25570 }), "Survival now uses port 25570."],
    [event("port_changed", { name: "Survival" }), "Survival uses another port now."],
    [event("proxy_changed", { name: "Survival", version: "off" }), "Survival: PROXY protocol is off now."],
    [event("proxy_changed", { name: "Survival", version: "v1" }), "Survival uses PROXY protocol version 1 now."],
    [event("setup_done", { account: "Mira" }), "Setup finished. This computer belongs to Mira."],
    [event("setup_done", {}), "Setup finished."],
    [event("something_new"), "own text"],
  ])("%o", (e, sentence) => {
    expect(eventSentence(e)).toBe(sentence);
  });
});

describe("check titles", () => {
  const check = (name: string, result: string) => ({ name, result, detail: "" });
  it.each([
    [check("config", "ok"), "Settings file is fine"],
    [check("config", "fail"), "The settings file has a mistake"],
    [check("local target", "ok"), "Your game is answering"],
    [check("local target", "fail"), "Your game can’t be found"],
    [check("local target", "warn"), "Your game isn’t answering"],
    [check("agent", "fail"), "The host app isn’t running"],
    [check("dns", "fail"), "dns"],
  ])("%o", (c, title) => {
    expect(checkWords(c, "Your game").title).toBe(title);
  });
});

describe("players", () => {
  const rows = [location({ id: 4, name: "ams" })];
  it.each([
    ["a name of spaces", { name: "   " }, "Player 2", null],
    ["a name", { name: "mira" }, "mira", "M"],
    ["no name", { name: null }, "Player 2", null],
  ])("%s", (_, fields, name, letter) => {
    const line = playerLine(player(fields), 2, rows);
    expect([line.name, line.letter]).toEqual([name, letter]);
  });

  it.each([
    ["the last hop of via", { via: [1, 4] }, "Amsterdam"],
    ["the entry name", { via: [] }, "Frankfurt"],
    ["nothing", { via: [], entry_name: null }, "Unknown location"],
  ])("joins through %s", (_, fields, where) => {
    expect(playerLine(player(fields), 1, rows).location).toBe(where);
  });

  it("an estimate goes in the badge, the measured ping under the trend", () => {
    const line = playerLine(player({ estimate_ms: 45, ping_ms: 30, ping_at_join: true }), 1, rows);
    expect([line.badge, line.badgeLabel, line.under]).toEqual([
      "45 ms",
      "Ping to your server",
      "30 ms to Frankfurt, measured when they joined",
    ]);
  });

  it("an old reading without an estimate says when it was measured", () => {
    const line = playerLine(player({ ping_stale: true, ping_age_s: 120 }), 1, rows);
    expect([line.badge, line.badgeLabel, line.under]).toEqual(["30 ms", "to Frankfurt", "Measured 2 min ago"]);
  });
});
