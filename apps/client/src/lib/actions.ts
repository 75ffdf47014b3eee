// The changes a game's page makes, each refreshing what it changes.

import { createMutation, useQueryClient } from "@tanstack/svelte-query";
import { api } from "./app.svelte";
import { KEYS } from "./queries";

export function portChange() {
  const queryClient = useQueryClient();
  return createMutation(() => ({
    mutationFn: ({ id, port }: { id: string; port: number }) => api.post("servers/port", { id, port }),
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: KEYS.doctor });
      void queryClient.invalidateQueries({ queryKey: KEYS.servers });
    },
  }));
}

export function proxyChange() {
  const queryClient = useQueryClient();
  return createMutation(() => ({
    mutationFn: ({ id, protocol, value }: { id: string; protocol: string; value: string }) =>
      api.post("servers/proxy-protocol", { id, [protocol]: value }),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: KEYS.servers }),
  }));
}
