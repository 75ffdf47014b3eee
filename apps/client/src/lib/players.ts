// How a player on a game's page reads: avatar, name, where they join through, and their ping.

import { PING_TO_SERVER, UNKNOWN_LOCATION, playerNumbered } from "../texts/game";
import { colourIndex, formatPingBadge, timeAgo } from "./display";
import { locationName, type City } from "./locations";
import type { LocationRow, PlayerRow } from "./types";

export interface PlayerLine {
  letter: string | null; // null: a person symbol
  colour: number;
  name: string;
  location: string;
  place: City | null;
  badge: string | null;
  badgeLabel: string;
  under: string; // the line under the trend
}

export function playerLine(player: PlayerRow, position: number, locations: LocationRow[]): PlayerLine {
  const name = player.name?.trim() ? player.name : playerNumbered(position);
  const first = player.name?.trim()?.[0];
  const via = player.via.length > 0 ? player.via[player.via.length - 1] : null;
  const row = via === null ? undefined : locations.find((l) => l.id === via);
  const raw = row?.name ?? player.entry_name ?? "";
  const where = raw.trim() ? locationName(raw) : { text: UNKNOWN_LOCATION, place: null };
  const old = player.ping_at_join ? "when they joined" : player.ping_stale && player.ping_age_s !== null ? timeAgo(player.ping_age_s) : null;
  const hasEstimate = player.estimate_ms !== null;
  let under = "";
  if (hasEstimate && player.ping_ms !== null) {
    under = `${formatPingBadge(player.ping_ms)} to ${where.text}${old ? `, measured ${old}` : ""}`;
  } else if (old) {
    under = `Measured ${old}`;
  }
  const badgeMs = player.estimate_ms ?? player.ping_ms;
  return {
    letter: first ? first.toUpperCase() : null,
    colour: colourIndex(player.id),
    name,
    location: where.text,
    place: where.place,
    badge: badgeMs === null ? null : formatPingBadge(badgeMs),
    badgeLabel: hasEstimate ? PING_TO_SERVER : `to ${where.text}`,
    under,
  };
}
