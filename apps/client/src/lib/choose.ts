// Saving the user's choice of locations.

import { createMutation, useQueryClient } from "@tanstack/svelte-query";
import { api } from "./app.svelte";
import { KEYS } from "./queries";
import type { LocationChoice, LocationsView } from "./types";

export function locationsChange() {
  const queryClient = useQueryClient();
  return createMutation(() => ({
    mutationFn: (choice: LocationChoice) => api.post<LocationChoice>("locations", choice),
    onSuccess: (answer: LocationChoice) => {
      queryClient.setQueryData<LocationsView>(KEYS.connections, (view) => view && { ...view, choice: answer });
      void queryClient.invalidateQueries({ queryKey: KEYS.connections });
    },
  }));
}
