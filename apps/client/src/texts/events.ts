// The sentence of each event of Recent activity.

import { locationName } from "../lib/locations";
import type { UiEvent } from "../lib/types";

const text = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value : null);
const city = (value: unknown, missing: string): string => {
  const name = text(value);
  return name === null ? missing : locationName(name).text;
};

export function eventSentence(event: UiEvent): string {
  const data = event.data ?? {};
  const where = city(data.location, "a location");
  const name = text(data.name) ?? `Game ${typeof data.id === "string" || typeof data.id === "number" ? data.id : ""}`;
  switch (event.kind) {
    case "started":
      return "The host app started.";
    case "stopping":
      return "The host app stopped.";
    case "online":
      return `Online. Connected through ${where}.`;
    case "offline":
      return event.level === "problem" ? "Offline. Can’t reach any location." : "Connection lost. Reconnecting…";
    case "switched_location": {
      const moved = `Switched from ${city(data.from, "a location")} to ${city(data.to, "another")}.`;
      const gap = data.gap_ms;
      return typeof gap === "number" ? `${moved} Players waited ${(Math.round(gap / 100) / 10).toFixed(1)} seconds.` : moved;
    }
    case "location_lost":
      return `Lost the connection to ${where}.`;
    case "server_added":
      return `${name} added.`;
    case "server_removed":
      return `${name} removed.`;
    case "bedrock_refused":
      return `${name} is a Minecraft: Bedrock server. Add it as that game so players can join.`;
    case "port_changed":
      return typeof data.port === "number" ? `${name} now uses port ${data.port}.` : `${name} uses another port now.`;
    case "proxy_changed":
      return data.version === "off"
        ? `${name}: PROXY protocol is off now.`
        : `${name} uses PROXY protocol version ${data.version === "v1" ? 1 : 2} now.`;
    case "not_known_yet":
      return "Our locations don’t know this computer yet. That takes a minute or two.";
    case "paused":
      return "Your account is paused.";
    case "update_needed":
      return "The host app needs an update.";
    case "setup_started":
      return "Setup started.";
    case "setup_done":
      return text(data.account) ? `Setup finished. This computer belongs to ${data.account}.` : "Setup finished.";
    case "setup_failed":
      return "Setup didn’t finish.";
    default:
      return event.text;
  }
}
