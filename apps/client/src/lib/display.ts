// How numbers, times and qualities read on every screen.

export type PingQuality = "good" | "ok" | "slow" | "unknown";
export type LossQuality = "good" | "ok" | "bad";

export const PING_QUALITY_WORDS: Readonly<Record<PingQuality, string>> = {
  good: "Good",
  ok: "OK",
  slow: "Slow",
  unknown: "Unknown",
};

// How many of the three ping bars are lit; an unknown value draws them dashed.
export const PING_BARS: Readonly<Record<PingQuality, number>> = { good: 3, ok: 2, slow: 1, unknown: 0 };

const known = (value: number | null | undefined): value is number =>
  typeof value === "number" && Number.isFinite(value);

export function pingQuality(ms: number | null | undefined): PingQuality {
  if (!known(ms)) return "unknown";
  return ms < 60 ? "good" : ms < 120 ? "ok" : "slow";
}

export function lossQuality(percent: number): LossQuality {
  return percent < 1 ? "good" : percent < 5 ? "ok" : "bad";
}

// One decimal below 10 (so that 9.96 does not read "10.0"), else a whole number.
function tenthsBelowTen(value: number): string {
  return value < 9.95 ? value.toFixed(1) : String(Math.round(value));
}

// In a ping badge: "<1 ms" for a value that rounds to 0 but is not 0.
export function formatPingBadge(ms: number): string {
  return ms > 0 && ms < 0.5 ? "<1 ms" : `${Math.round(ms)} ms`;
}

export function formatMs(ms: number): string {
  return `${tenthsBelowTen(ms)} ms`;
}

export function formatMbps(bitsPerSecond: number): string {
  const mbps = bitsPerSecond / 1_000_000;
  if (mbps > 0 && mbps < 0.1) return "<0.1 Mbps";
  return `${tenthsBelowTen(mbps)} Mbps`;
}

export function formatPercent(percent: number): string {
  return `${percent > 0 ? tenthsBelowTen(percent) : String(Math.round(percent))} %`;
}

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;

function counted(n: number, one: string, many: string): string {
  return n === 1 ? one : `${n} ${many}`;
}

export function timeAgo(seconds: number): string {
  if (seconds < 5) return "just now";
  if (seconds < MINUTE) return `${Math.floor(seconds)} seconds ago`;
  if (seconds < HOUR) return counted(Math.floor(seconds / MINUTE), "1 min ago", "min ago");
  if (seconds < DAY) return counted(Math.floor(seconds / HOUR), "1 hour ago", "hours ago");
  return counted(Math.floor(seconds / DAY), "1 day ago", "days ago");
}

// Screens that show times ago draw them again this often.
export const TIME_AGO_REDRAW_MS = 15_000;

export function formatDuration(seconds: number): string {
  const whole = Math.floor(seconds);
  if (whole < MINUTE) return counted(whole, "1 second", "seconds");
  if (whole < HOUR) return `${Math.floor(whole / MINUTE)} min`;
  if (whole < DAY) return `${Math.floor(whole / HOUR)} h ${Math.floor((whole % HOUR) / MINUTE)} min`;
  return counted(Math.floor(whole / DAY), "1 day", "days");
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// When a recent player came: "Today", "Yesterday" or the short weekday, day and month, then
// the time, in the browser's locale (or the one given).
export function formatVisitDate(unixSeconds: number, now: Date = new Date(), locale?: string): string {
  const at = new Date(unixSeconds * 1000);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  const day = sameDay(at, now)
    ? "Today"
    : sameDay(at, yesterday)
      ? "Yesterday"
      : at.toLocaleDateString(locale, { weekday: "short", day: "numeric", month: "short" });
  return `${day}, ${at.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" })}`;
}

// Which of six colour pairs a game tile or a player's avatar gets: 31 × hash + each
// character's code, as an unsigned 32-bit number, modulo 6.
export function colourIndex(id: string): number {
  let hash = 0;
  for (let i = 0; i < id.length; i++) hash = (Math.imul(hash, 31) + id.charCodeAt(i)) >>> 0;
  return hash % 6;
}

// Games whose tile has a drawn symbol; every other game shows its first letter.
export const DRAWN_TILES: readonly string[] = [
  "minecraft-java",
  "minecraft-bedrock",
  "terraria",
  "factorio",
  "generic-tcp",
  "generic-udp",
];

// Website links (adding a game, approval pages) are followed only over https, or over plain
// http to this computer.
export function isUsableWebLink(address: string | null | undefined): address is string {
  if (!address) return false;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === "https:") return true;
  return url.protocol === "http:" && ["localhost", "127.0.0.1", "[::1]"].includes(url.hostname);
}
