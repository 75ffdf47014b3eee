// Views as the agent writes them, with only what a case changes given.

import type { LocationRow, PlayerRow, ServerView } from "../src/lib/types";
import { serverView } from "./server_view.mjs";

export function server(fields: Partial<ServerView> = {}): ServerView {
  return serverView(fields) as ServerView;
}

export function location(fields: Partial<LocationRow> = {}): LocationRow {
  return {
    id: 1,
    name: "fra",
    site: null,
    state: "connected",
    in_use: false,
    closing: false,
    refused: null,
    ping_ms: 20,
    loss_percent: 0,
    history: null,
    ...fields,
  };
}

export function player(fields: Partial<PlayerRow> = {}): PlayerRow {
  return {
    id: "p1",
    name: "mira",
    ping_ms: 30,
    estimate_ms: null,
    history_ms: [],
    ping_at_join: false,
    ping_stale: false,
    ping_age_s: null,
    via: [],
    entry_name: "fra",
    connected_for_s: 60,
    ...fields,
  };
}
