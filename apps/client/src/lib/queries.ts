// Every read of the API is a cached query under a fixed key, so screens that show the same data
// share one query and one polling timer.

import { queryOptions } from "@tanstack/svelte-query";
import { api } from "./app.svelte";
import type {
  ClaimView,
  DoctorAnswer,
  EventsAnswer,
  GamesAnswer,
  LocationsView,
  PlayerVisits,
  ServerView,
  StatusView,
} from "./types";

export const KEYS = {
  status: ["status"],
  servers: ["servers"],
  history: ["history"],
  connections: ["connections"],
  games: ["games"],
  website: ["website"],
  events: ["events"],
  doctor: ["doctor"],
  claim: ["claim"],
} as const;

export const statusQuery = queryOptions({
  queryKey: KEYS.status,
  queryFn: () => api.get<StatusView>("status"),
  refetchInterval: 2000,
});

// Polled every second while a claim is under way.
export const claimQuery = queryOptions({
  queryKey: KEYS.claim,
  queryFn: () => api.get<ClaimView>("claim"),
  refetchInterval: (query) => {
    const state = query.state.data?.state;
    return state === "starting" || state === "waiting" ? 1000 : false;
  },
});

export const serversQuery = queryOptions({
  queryKey: KEYS.servers,
  queryFn: async () => (await api.get<{ servers: ServerView[] }>("servers")).servers,
  refetchInterval: 2000,
});

// Polled fast while a location is being measured, so its test shows as it finishes.
export const connectionsQuery = queryOptions({
  queryKey: KEYS.connections,
  queryFn: () => api.get<LocationsView>("connections"),
  refetchInterval: (query) =>
    query.state.data?.locations.some((location) => location.state === "measuring") ? 400 : 2000,
});

// Every 2 s, or as slowly as the screen asks (Games: 15 s; a game page's website link: 60 s).
export const gamesQuery = (intervalMs = 2000) =>
  queryOptions({ queryKey: KEYS.games, queryFn: () => api.get<GamesAnswer>("games"), refetchInterval: intervalMs });

export const websiteQuery = (offline: boolean) =>
  queryOptions({
    queryKey: KEYS.website,
    queryFn: () => api.get<{ reachable: boolean }>("website"),
    enabled: offline,
    refetchInterval: offline ? 15_000 : false,
  });

export const eventsQuery = queryOptions({
  queryKey: KEYS.events,
  queryFn: () => api.get<EventsAnswer>("events"),
  refetchInterval: 2000,
});

// Asked whenever a screen that shows it opens, and when the user asks again.
export const doctorQuery = (enabled = true) =>
  queryOptions({
    queryKey: KEYS.doctor,
    queryFn: () => api.get<DoctorAnswer>("doctor"),
    enabled,
    staleTime: 0,
    refetchOnMount: "always",
    refetchOnWindowFocus: false,
  });

// One key per server and limit; a new limit keeps the last list on screen while it loads.
export const recentPlayersQuery = (id: string, limit: number) =>
  queryOptions({
    queryKey: [...KEYS.history, id, limit],
    queryFn: () => api.get<PlayerVisits>(`servers/players?id=${id}&limit=${limit}`),
    refetchInterval: 10_000,
    placeholderData: (previous: PlayerVisits | undefined, query) =>
      query?.queryKey[1] === id ? previous : undefined,
  });
