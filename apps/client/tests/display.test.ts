import { describe, expect, it } from "vitest";
import {
  colourIndex,
  formatDuration,
  formatMbps,
  formatMs,
  formatPercent,
  formatPingBadge,
  formatVisitDate,
  isUsableWebLink,
  lossQuality,
  pingQuality,
  timeAgo,
} from "../src/lib/display";

describe("ping and loss classes", () => {
  it.each([
    [0, "good"],
    [59.9, "good"],
    [60, "ok"],
    [119.9, "ok"],
    [120, "slow"],
    [null, "unknown"],
    [undefined, "unknown"],
    [Number.NaN, "unknown"],
  ] as const)("a ping of %s ms is %s", (ms, quality) => {
    expect(pingQuality(ms)).toBe(quality);
  });

  it.each([
    [0, "good"],
    [0.99, "good"],
    [1, "ok"],
    [4.99, "ok"],
    [5, "bad"],
  ] as const)("a loss of %s %% is %s", (percent, quality) => {
    expect(lossQuality(percent)).toBe(quality);
  });
});

describe("number forms", () => {
  it.each([
    [0.2, "<1 ms"],
    [0, "0 ms"],
    [0.5, "1 ms"],
    [42.4, "42 ms"],
  ])("ping badge of %s", (ms, text) => expect(formatPingBadge(ms)).toBe(text));

  it.each([
    [3.26, "3.3 ms"],
    [9.94, "9.9 ms"],
    [9.96, "10 ms"],
    [42.6, "43 ms"],
  ])("milliseconds %s", (ms, text) => expect(formatMs(ms)).toBe(text));

  it.each([
    [0, "0.0 Mbps"],
    [50_000, "<0.1 Mbps"],
    [100_000, "0.1 Mbps"],
    [9_940_000, "9.9 Mbps"],
    [9_950_000, "10 Mbps"],
    [123_400_000, "123 Mbps"],
  ])("throughput of %s bit/s", (bps, text) => expect(formatMbps(bps)).toBe(text));

  it.each([
    [0, "0 %"],
    [0.04, "0.0 %"],
    [2.345, "2.3 %"],
    [12.5, "13 %"],
  ])("percent %s", (percent, text) => expect(formatPercent(percent)).toBe(text));
});

describe("time forms", () => {
  it.each([
    [0, "just now"],
    [4.9, "just now"],
    [5, "5 seconds ago"],
    [59, "59 seconds ago"],
    [60, "1 min ago"],
    [119, "1 min ago"],
    [120, "2 min ago"],
    [3600, "1 hour ago"],
    [7300, "2 hours ago"],
    [86_400, "1 day ago"],
    [3 * 86_400 + 5, "3 days ago"],
  ])("%s seconds ago", (seconds, text) => expect(timeAgo(seconds)).toBe(text));

  it.each([
    [1, "1 second"],
    [0, "0 seconds"],
    [59, "59 seconds"],
    [60, "1 min"],
    [3599, "59 min"],
    [3600, "1 h 0 min"],
    [3 * 3600 + 25 * 60 + 40, "3 h 25 min"],
    [86_400, "1 day"],
    [2 * 86_400 + 100, "2 days"],
  ])("a duration of %s seconds", (seconds, text) => expect(formatDuration(seconds)).toBe(text));

  it("dates of recent players say today, yesterday, or the weekday and date", () => {
    const now = new Date(2026, 5, 12, 15, 0); // a Friday
    const at = (day: number, hour: number, minute: number) => new Date(2026, 5, day, hour, minute).getTime() / 1000;
    expect(formatVisitDate(at(12, 9, 5), now, "en-GB")).toBe("Today, 09:05");
    expect(formatVisitDate(at(11, 23, 59), now, "en-GB")).toBe("Yesterday, 23:59");
    expect(formatVisitDate(at(9, 18, 30), now, "en-GB")).toBe("Tue 9 Jun, 18:30");
  });
});

describe("colour pairs by the hash of an id", () => {
  it.each([
    ["", 0],
    ["a", 97 % 6],
    ["ab", (97 * 31 + 98) % 6],
    // 31-fold growth wraps around 2^32; the sum stays unsigned.
    ["valheim", 0],
    ["terraria", 4],
    ["project-zomboid", 0],
  ])("%j", (id, index) => expect(colourIndex(id)).toBe(index));
});

describe("website links", () => {
  it.each([
    ["https://example.com/approve?code=AB", true],
    ["http://localhost:8080/x", true],
    ["http://127.0.0.1/x", true],
    ["http://[::1]:9/x", true],
    ["http://example.com/x", false],
    ["http://127.0.0.2/x", false],
    ["javascript:alert(1)", false],
    ["ftp://example.com", false],
    ["not a link", false],
    ["", false],
    [null, false],
  ])("%j usable: %s", (address, usable) => expect(isUsableWebLink(address)).toBe(usable));
});
