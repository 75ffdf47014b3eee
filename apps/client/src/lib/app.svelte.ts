// The page's shared state: its access to the agent, the API client that can take it away, the
// query cache, the current path and the theme.

import { QueryClient } from "@tanstack/svelte-query";
import { createApiClient, type AccessState } from "./api";
import { applyTheme, saveTheme, themeOf, type Theme } from "./theme";

export const page = $state({
  access: "ok" as AccessState,
  path: window.location.pathname,
  theme: themeOf(document.cookie) as Theme,
});

export const api = createApiClient({
  fetch: (input, init) => window.fetch(input, init),
  storage: window.sessionStorage,
  setAccess: (state) => {
    page.access = state;
  },
});

// Queries are not retried, count as fresh for a second, are fetched again when the window gets
// the focus back, and poll only while the page is visible. Actions are not retried either.
export const queryClient = new QueryClient({
  defaultOptions: {
    queries: {
      retry: false,
      staleTime: 1000,
      refetchOnWindowFocus: true,
      refetchIntervalInBackground: false,
    },
    mutations: { retry: false },
  },
});

export function navigate(path: string, replace = false): void {
  if (replace) window.history.replaceState(null, "", path);
  else window.history.pushState(null, "", path);
  page.path = path;
}

window.addEventListener("popstate", () => {
  page.path = window.location.pathname;
});

export function chooseTheme(theme: Theme): void {
  saveTheme(theme);
  applyTheme(theme);
  page.theme = theme;
}
