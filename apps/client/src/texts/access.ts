// The pages shown instead of the app while it has no access to the agent.

import type { AccessState } from "../lib/api";

export const NEW_LINK = "Run this on this computer for a new link:";
export const OPEN_COMMAND = "veskaloom open";

export const ACCESS_SCREENS: Readonly<Record<Exclude<AccessState, "ok">, { title: string; sentence: string }>> = {
  link_used: {
    title: "This link was already used",
    sentence: "Each link works once, for 10 minutes. That keeps your computer safe.",
  },
  expired: {
    title: "Open this page again",
    sentence: "This page lost its access. That happens when the host app was set up again.",
  },
  no_link: {
    title: "Open this page from the host app",
    sentence: "This page only works when the host app opens it for you.",
  },
};
