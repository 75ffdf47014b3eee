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
  way: BoostWay | null;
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

export interface BoostWay {
  home: string | null;
  usual: string | null;
  between_ms: number | null;
  host_ms: number | null;
  history: { step_s: number; ping_ms: (number | null)[]; down_bps: (number | null)[]; up_bps: (number | null)[] };
}

export interface PortRow {
  protocol: string;
  public: string | null;
  count: number;
  proxy_protocol: string;
}

export interface PlayerRow {
  id: string;
  name: string | null;
  ping_ms: number | null;
  estimate_ms: number | null;
  history_ms: (number | null)[];
  ping_at_join: boolean;
  ping_stale: boolean;
  ping_age_s: number | null;
  via: number[];
  entry_name: string | null;
  connected_for_s: number | null;
}

export interface ServerView {
  id: string;
  name: string;
  game: { profile: string; name: string | null } | null;
  join: { kind: string; address: string | null };
  local_target: string | null;
  state: string;
  problem: string | null;
  server_running: boolean | null;
  players_online: number | null;
  players: PlayerRow[] | null;
  local_ping_ms: number | null;
  ports: PortRow[];
  needs_port: number | null;
}

export interface PlayerVisits {
  days: number;
  total: number;
  visits: { ip: string; from_unix_s: number; to_unix_s: number; playing: boolean; banned: boolean }[];
}

export interface LocationHistory {
  step_s: number;
  ping_ms: (number | null)[];
  loss_percent: (number | null)[];
  down_bps: (number | null)[];
  up_bps: (number | null)[];
}

export interface LocationRow {
  id: number | null;
  name: string;
  site: string | null;
  state: string;
  in_use: boolean;
  closing: boolean;
  refused: string | null;
  ping_ms: number | null;
  loss_percent: number;
  history: LocationHistory | null;
}

export interface LocationChoice {
  automatic: boolean;
  primary: number | null;
  backup: number | null;
}

export interface LocationsView {
  locations: LocationRow[];
  choice: LocationChoice | null;
  last_switch: { from: string | null; to: string | null; gap_ms: number; ago_s: number } | null;
}

export interface GameEntry {
  profile: string;
  name: string;
  port: number | null;
  protocol: string;
  running: boolean | null;
}

export interface GamesAnswer {
  games: GameEntry[];
  add_url: string | null;
}

export interface DoctorCheck {
  name: string;
  result: string;
  detail: string;
  code?: string;
  tunnel_id?: number;
}

export interface DoctorAnswer {
  ran_at_unix_ms: number;
  checks: DoctorCheck[];
}

export interface UiEvent {
  seq: number;
  at_unix_ms: number;
  kind: string;
  level: string;
  text: string;
  data: Record<string, unknown> | null;
}

export interface EventsAnswer {
  events: UiEvent[];
  last_seq: number;
}
