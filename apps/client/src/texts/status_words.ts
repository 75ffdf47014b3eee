// How the agent's state reads in the frame, in notices and on the Connection screen.

export type StatusClass = "online" | "checking" | "offline" | "attention" | "unknown";

export interface StatusWords {
  title: string;
  short: string;
  text: string;
  class: StatusClass;
}

const WORDS: Readonly<Record<string, StatusWords>> = {
  online: {
    title: "You’re online",
    short: "Online",
    text: "Players can join your games.",
    class: "online",
  },
  connecting: {
    title: "Connecting…",
    short: "Connecting…",
    text: "Finding the best location for you.",
    class: "checking",
  },
  offline: {
    title: "Can’t reach our locations",
    short: "Offline",
    text: "Players can’t join right now. Check your internet. If it works, the problem may be ours. We keep trying.",
    class: "offline",
  },
  not_set_up: {
    title: "Not set up yet",
    short: "Not set up yet",
    text: "Pair this computer with your account. Then players can join.",
    class: "attention",
  },
  waiting_for_network: {
    title: "Almost ready",
    short: "Almost ready",
    text: "Your account knows this computer now. Our locations will in a minute or two.",
    class: "checking",
  },
  no_locations: {
    title: "No locations to connect to",
    short: "No locations",
    text: "The host app has no list of our locations yet, so players can’t join.",
    class: "offline",
  },
  paused: {
    title: "Your account is paused",
    short: "Account paused",
    text: "Players can’t join right now. Sign in on the website to see why.",
    class: "attention",
  },
  update_needed: {
    title: "Update needed",
    short: "Update needed",
    text: "This host app is too old to connect. Get the new one from the website.",
    class: "attention",
  },
};

const UNKNOWN: StatusWords = {
  title: "Status unknown",
  short: "Status unknown",
  text: "We can’t tell if players can join right now.",
  class: "unknown",
};

export function statusWords(state: string): StatusWords {
  return Object.hasOwn(WORDS, state) ? WORDS[state] : UNKNOWN;
}
