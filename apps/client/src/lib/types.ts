// The JSON the app reads from the agent, as far as its screens use it.

export interface BoostPlace {
  name: string;
  ping_ms: number | null;
}

export interface BoostView {
  on: boolean;
  state: "off" | "starting" | "on" | "failed" | string;
  error: string | null;
  location: string | null;
  saved_ms: number | null;
  way: unknown;
  places: BoostPlace[];
}

export interface StatusView {
  api_version: number;
  state: string;
  agent_state: string;
  setup: { done: boolean; account: string | null };
  this_pc: { name: string; fingerprint: string; version: string; config_file: string; app_port: number };
  players_online: number;
  servers: number;
  uptime_s: number;
  features: { per_player_ping: boolean; path_view: boolean; jitter: boolean };
  dashboard_url: string | null;
  boost: BoostView | null;
}

export type ClaimState = "idle" | "starting" | "waiting" | "approved" | "failed" | "cancelled";

export interface ClaimView {
  state: ClaimState | string;
  code: string | null;
  approval_url: string | null;
  approval_page: string | null;
  expires_in_s: number | null;
  fingerprint: string;
  account: string | null;
  error: { code: string; detail: string } | null;
}

export interface BugReportAnswer {
  id: number;
}
