// Every read of the API is a cached query under a fixed key, so screens that show the same data
// share one query and one polling timer.

import { queryOptions } from "@tanstack/svelte-query";
import { api } from "./app.svelte";
import type { ClaimView, StatusView } from "./types";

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
