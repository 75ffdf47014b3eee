// What the Connection screen works out from the connections view: each location's state, the
// order of the list, the measures' trends, and the choices sent when the user picks locations.

import {
  CANT_REACH_IT,
  CLOSING,
  FINDING_BEST,
  IN_USE,
  LOCATION_STATES,
  NOT_AVAILABLE,
  NOT_KNOWN_YET,
  NO_READINGS,
  SUSPENDED,
  SWITCHING_TO_IT,
  TRYING_AGAIN,
  isReady,
  trendSummary,
} from "../texts/connection";
import { locationName } from "./locations";
import type { LocationChoice, LocationRow } from "./types";

export interface Words {
  class: string;
  label: string;
}

const words = ([cls, label]: readonly [string, string]): Words => ({ class: cls, label });

export function locationState(location: LocationRow): Words {
  if (location.in_use) return words(IN_USE);
  if (location.closing) return words(CLOSING);
  if (Object.hasOwn(LOCATION_STATES, location.state)) return words(LOCATION_STATES[location.state]);
  if (location.state === "refused") return words(location.refused === "suspended" ? SUSPENDED : NOT_KNOWN_YET);
  return words(TRYING_AGAIN);
}

const byPing = (a: LocationRow, b: LocationRow): number => (a.ping_ms ?? Infinity) - (b.ping_ms ?? Infinity);
const group = (l: LocationRow): number => (l.in_use ? 0 : l.state === "connected" ? 1 : 2);

// The list: in use, then connected, then the others with a ping, each group by ping; `more` are
// the others, shown only on request.
export function orderLocations(locations: LocationRow[]): { shown: LocationRow[]; more: LocationRow[] } {
  const listed = locations
    .filter((l) => l.in_use || l.state === "connected" || l.ping_ms !== null)
    .sort((a, b) => group(a) - group(b) || byPing(a, b));
  return { shown: listed.filter((l) => group(l) < 2), more: listed.filter((l) => group(l) === 2) };
}

// A ready spare that is clearly closer than the first location of the list.
export function switchingSoon(location: LocationRow, first: LocationRow | undefined): boolean {
  if (location.state !== "connected" || location.in_use || location.closing || location.ping_ms === null) return false;
  const best = first?.ping_ms;
  return best !== null && best !== undefined && location.ping_ms * 1.25 + 5 < best;
}

export const TREND_POINTS = 120;
export const MIN_SPAN = { traffic: 200_000, loss: 5, ping: 40 } as const;

// The last readings, missing ones at the front as gaps.
export function trendPoints(values: (number | null)[], points = TREND_POINTS): (number | null)[] {
  const recent = values.slice(-points);
  return [...Array<null>(points - recent.length).fill(null), ...recent];
}

export function trafficOf(up: (number | null)[], down: (number | null)[]): (number | null)[] {
  return up.map((u, i) => (u === null && (down[i] ?? null) === null ? null : (u ?? 0) + (down[i] ?? 0)));
}

// The vertical range a trend is drawn in.
export function trendRange(values: (number | null)[], minSpan: number, fromZero: boolean): [number, number] {
  const known = values.filter((v): v is number => v !== null);
  const low = fromZero || known.length === 0 ? 0 : Math.min(...known);
  const high = Math.max(low + minSpan, ...known);
  return [low, high];
}

export function spokenSummary(values: (number | null)[], format: (value: number) => string): string {
  const known = values.filter((v): v is number => v !== null);
  if (known.length === 0) return NO_READINGS;
  const last = values[values.length - 1];
  return trendSummary(format(Math.min(...known)), format(Math.max(...known)), last === null ? null : format(last));
}

const sameSite = (a: LocationRow, b: LocationRow): boolean => a.site !== null && a.site === b.site;

// Automatic → Manual: the location in use (else the closest) as the main, and the closest ready
// or answering location elsewhere as the backup.
export function manualChoice(locations: LocationRow[]): LocationChoice {
  const withId = locations.filter((l) => l.id !== null);
  const main = withId.find((l) => l.in_use) ?? [...withId].sort(byPing)[0];
  if (!main) return { automatic: false, primary: null, backup: null };
  const connected = withId.filter((l) => l.state === "connected").sort(byPing);
  const answering = withId.filter((l) => l.ping_ms !== null).sort(byPing);
  const backup = [...connected, ...answering].find((l) => l.id !== main.id && !sameSite(l, main));
  return { automatic: false, primary: main.id, backup: backup?.id ?? null };
}

export const AUTOMATIC_CHOICE: LocationChoice = { automatic: true, primary: null, backup: null };

// A new main keeps a backup, when there was one: the old backup or the old main, whichever is
// neither the new main nor at its site.
export function pickMain(picked: LocationRow, choice: LocationChoice, locations: LocationRow[]): LocationChoice {
  if (choice.backup === null) return { automatic: false, primary: picked.id, backup: null };
  const keep = [choice.backup, choice.primary]
    .map((id) => locations.find((l) => l.id === id))
    .find((l) => l !== undefined && l.id !== picked.id && !sameSite(l, picked));
  return { automatic: false, primary: picked.id, backup: keep?.id ?? null };
}

export function pickBackup(id: number | null, choice: LocationChoice): LocationChoice {
  return { automatic: false, primary: choice.primary, backup: id };
}

// The backup picker offers the locations neither the main nor at its site.
export function backupCandidates(main: LocationRow | undefined, locations: LocationRow[]): LocationRow[] {
  return locations.filter((l) => l.id !== null && (!main || (l.id !== main.id && !sameSite(l, main))));
}

export function mainSlotState(main: LocationRow | undefined): Words {
  if (!main) return { class: "attention", label: NOT_AVAILABLE };
  if (main.in_use) return locationState(main);
  if (!main.closing && ["connected", "connecting", "not_needed", "measuring"].includes(main.state))
    return { class: "checking", label: SWITCHING_TO_IT };
  return { class: "offline", label: CANT_REACH_IT };
}

export function backupSlotState(backup: LocationRow | undefined, main: LocationRow | undefined, locations: LocationRow[]): Words {
  if (backup) return locationState(backup);
  const spare = locations.find((l) => l.state === "connected" && !l.in_use && l.id !== main?.id);
  return spare ? { class: "online", label: isReady(locationName(spare.name).text) } : { class: "checking", label: FINDING_BEST };
}
