// What the Games screen and a game's page work out from the servers, games, connections and
// status views: names, states, whether players can join, the port that would fix a server, and
// the port form's rules.

import { ANSWERS, NOBODY_PLAYING, SERVER_STATES, UNKNOWN_SERVER_STATE, customGame, gameNumbered, playing } from "../texts/game";
import { PORT_ERRORS, PORT_NOT_CHANGED } from "../texts/game";
import { statusWords } from "../texts/status_words";
import { locationName } from "./locations";
import type { GameEntry, LocationsView, ServerView } from "./types";

export const serverName = (server: ServerView): string => server.name || gameNumbered(server.id);

export const gameName = (server: ServerView): string => server.game?.name || server.game?.profile || customGame;

export function serverState(server: ServerView): { class: string; label: string; detail: string } {
  const words = Object.hasOwn(SERVER_STATES, server.state) ? SERVER_STATES[server.state] : UNKNOWN_SERVER_STATE;
  return { ...words, detail: server.state === "ready" ? playersDetail(server.players_online) : "" };
}

export function playersDetail(online: number | null): string {
  if (online === null || online === undefined) return "";
  return online === 0 ? NOBODY_PLAYING : playing(online);
}

// "host:port" → its port; null without one.
export function portOf(target: string | null): number | null {
  const match = target ? /:(\d{1,5})$/.exec(target) : null;
  return match ? Number(match[1]) : null;
}

const hostOf = (target: string): string => target.replace(/:\d+$/, "");

// The port a running game of the server's kind uses, when moving the server there would fix it.
export function suggestedPort(server: ServerView, servers: ServerView[], games: GameEntry[]): number | null {
  const target = server.local_target;
  if (target && !["127.0.0.1", "localhost"].includes(hostOf(target))) return null;
  const game = games.find((g) => g.profile === server.game?.profile && g.port !== null && g.running === true);
  const port = game?.port ?? null;
  if (port === null || port === portOf(target)) return null;
  if (server.needs_port !== null && server.needs_port !== undefined && server.needs_port !== port) return null;
  const taken = servers.some((other) => other.id !== server.id && portOf(other.local_target) === port);
  return taken ? null : port;
}

// The first running game with a port that no server covers and the user has not hidden.
export function runningHint(games: GameEntry[], servers: ServerView[], hidden: readonly string[]): GameEntry | null {
  return (
    games.find(
      (game) =>
        game.port !== null &&
        game.running === true &&
        !hidden.includes(game.profile) &&
        !servers.some((s) => s.game?.profile === game.profile || portOf(s.local_target) === game.port),
    ) ?? null
  );
}

export type Action = "fix" | "set_port" | "change_port";

export interface JoinAnswer {
  headline: string;
  text?: string;
  explanation?: string;
  from?: string;
  to?: string;
  action?: Action;
  fixPort?: number;
  class: string;
}

export interface JoinFacts {
  state: string; // the status's state
  reachable: boolean | null; // the website, while offline
  server: ServerView;
  servers: ServerView[];
  games: GameEntry[];
  connections: LocationsView | null;
}

const MOVE_WINDOW_S = 600;
const STILL_DOWN = ["connecting", "waiting", "no_answer"];

function setOrChange(server: ServerView): Action {
  return server.local_target ? "change_port" : "set_port";
}

function statusAnswer(state: string, reachable: boolean | null): JoinAnswer {
  const [pair, kind] = ((): [readonly string[], string] => {
    switch (state) {
      case "connecting":
        return [[ANSWERS.connecting], "checking"];
      case "waiting_for_network":
        return [ANSWERS.almostReady, "checking"];
      case "offline":
        return [reachable ? ANSWERS.blocked : ANSWERS.cantReach, "offline"];
      case "no_locations":
        return [ANSWERS.noLocations, "offline"];
      case "paused":
        return [ANSWERS.paused, "attention"];
      case "update_needed":
        return [ANSWERS.updateNeeded, "attention"];
      default:
        return [[statusWords(state).title], "attention"];
    }
  })();
  return { headline: pair[0], text: pair[1], explanation: pair[2], class: kind };
}

function movedAnswer(connections: LocationsView | null): { from: string; to: string } | null {
  const last = connections?.last_switch;
  if (!last || last.ago_s >= MOVE_WINDOW_S || !last.to || !last.from) return null;
  const old = connections.locations.find((l) => l.name === last.from);
  return old && STILL_DOWN.includes(old.state) ? { from: last.from, to: last.to } : null;
}

// The answer to "Can players join?"; `from`/`to` of a move are location names.
export function joinAnswer(facts: JoinFacts): JoinAnswer {
  const { server } = facts;
  if (facts.state !== "online") return statusAnswer(facts.state, facts.reachable);
  const suggested = suggestedPort(server, facts.servers, facts.games);
  const current = portOf(server.local_target);
  switch (server.problem) {
    case null:
    case undefined:
      break;
    case "game_server_not_answering":
      if (suggested !== null)
        return {
          headline: ANSWERS.wrongPort,
          from: String(current ?? ""),
          to: String(suggested),
          action: "fix",
          fixPort: suggested,
          class: "attention",
        };
      return {
        headline: ANSWERS.startServer[0],
        text: ANSWERS.startServer[1](String(current ?? "")),
        action: setOrChange(server),
        class: "offline",
      };
    case "no_local_target":
      return suggested !== null
        ? { headline: ANSWERS.setPort[0], to: String(suggested), action: "fix", fixPort: suggested, class: "attention" }
        : { headline: ANSWERS.setPort[0], text: ANSWERS.setPort[1], action: "set_port", class: "attention" };
    case "cannot_resolve":
      return { headline: ANSWERS.cannotResolve[0], text: ANSWERS.cannotResolve[1], class: "attention" };
    case "no_public_address":
      return { headline: ANSWERS.noPublicAddress[0], text: ANSWERS.noPublicAddress[1], class: "attention" };
    case "bedrock_server":
      return {
        headline: ANSWERS.bedrock[0],
        text: ANSWERS.bedrock[1],
        explanation: ANSWERS.bedrock[2],
        class: "attention",
      };
    default:
      return { headline: ANSWERS.somethingWrong[0], text: ANSWERS.somethingWrong[1], class: "attention" };
  }
  const moved = movedAnswer(facts.connections);
  if (moved) return { headline: ANSWERS.movedFrom(locationName(moved.from).text), text: ANSWERS.movedText, ...moved, class: "checking" };
  const detail = playersDetail(server.players_online);
  if (server.server_running === true) return { headline: ANSWERS.canJoin, text: detail || undefined, class: "online" };
  const check = ANSWERS.cantCheck(server.game?.name ?? null);
  const online = server.players_online ? `${detail}. ${check}` : check;
  return { headline: ANSWERS.online, text: online, class: "online" };
}

interface PortSpanRow {
  public: string | null;
  count: number;
}

// How many ports the server takes, counted up from its first one.
export function portSpan(ports: PortSpanRow[]): number {
  const spans = ports
    .map((p) => [portOf(p.public), p.count] as const)
    .filter((pair): pair is readonly [number, number] => pair[0] !== null);
  if (spans.length === 0) return Math.max(1, ...ports.map((p) => p.count));
  const low = Math.min(...spans.map(([port]) => port));
  const high = Math.max(...spans.map(([port, count]) => port + count));
  return high - low;
}

// The typed port, or null when the form refuses it.
export function acceptedPort(text: string, span: number): number | null {
  if (!/^\d{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port + span - 1 <= 65535 ? port : null;
}

export const portError = (code: string): string => (Object.hasOwn(PORT_ERRORS, code) ? PORT_ERRORS[code] : PORT_NOT_CHANGED);

// One PROXY protocol setting per protocol: the first port of each.
export function proxySettings(server: ServerView): { protocol: string; value: string }[] {
  const seen = new Map<string, string>();
  for (const port of server.ports) if (!seen.has(port.protocol)) seen.set(port.protocol, port.proxy_protocol);
  return [...seen].map(([protocol, value]) => ({ protocol, value }));
}

// "IP and port" lines: each port with a public address.
export function publicPorts(server: ServerView): string[] {
  if (server.join.kind === "hostname" && portOf(server.join.address) === null) return [];
  return server.ports
    .filter((p) => p.public)
    .map((p) => {
      const port = portOf(p.public);
      const range = p.count > 1 && port !== null ? ` to ${port + p.count - 1}` : "";
      return `${p.public}${range} ${p.protocol.toUpperCase()}`;
    });
}

// The link to the website's page of a hostname-routed game.
export function manageLink(server: ServerView, website: string | null): string | null {
  if (server.join.kind !== "hostname" || !server.join.address || !website) return null;
  const url = new URL(website);
  url.pathname = `/tunnels/${encodeURIComponent(server.join.address.split(":")[0])}`;
  url.search = "";
  url.hash = "";
  return url.href;
}
