// What the Connection screen says.

export const TITLE = "Connection";
export const LOCATIONS = "Locations";
export const PROBLEMS = "Problems";
export const RECENT_ACTIVITY = "Recent activity";
export const SHOW_ALL = "Show all";
export const SHOW_LESS = "Show less";
export const LOADING_CONNECTION = "Loading your connection…";
export const AUTOMATIC = "Automatic";
export const MANUAL = "Manual";
export const SWITCHING_SOON = "Switching soon";
export const CHECK_AGAIN = "Check again";
export const CHECKING = "Checking…";
export const CHECKING_COMPUTER = "Checking this computer…";
export const NO_PROBLEMS = "No problems found";
export const NO_PROBLEMS_HERE = "No problems found on this computer";
export const LOADING_ACTIVITY = "Loading activity…";
export const NOTHING_YET = "Nothing yet";
export const TRAFFIC = "Traffic";
export const PACKET_LOSS = "Packet loss";
export const PING = "Ping";
export const NO_ANSWER = "No answer";

export const IN_USE_FOR_NOW = "In use for now";
export const MAIN = "Main";
export const BACKUP = "Backup";
export const MAIN_LOCATION = "Main location";
export const BACKUP_LOCATION = "Backup location";
export const BEST_ONE_LEFT = "Best one left";
export const FALLBACK_NOTE = "If neither can be reached, we use the closest one until they’re back.";
export const NOT_AVAILABLE = "Not available any more";
export const SWITCHING_TO_IT = "Switching to it…";
export const CANT_REACH_IT = "Can’t reach it right now";
export const FINDING_BEST = "Finding the best one…";
export const isReady = (city: string): string => `${city} is ready`;

export const LOCATION_STATES: Readonly<Record<string, [cls: string, label: string]>> = {
  connected: ["online", "Ready as backup"],
  connecting: ["checking", "Connecting…"],
  measuring: ["checking", "Testing…"],
  not_needed: ["paused", "Not needed"],
  no_answer: ["offline", "Didn’t answer"],
};
export const IN_USE: [string, string] = ["online", "In use"];
export const CLOSING: [string, string] = ["paused", "Closing"];
export const SUSPENDED: [string, string] = ["attention", "Account paused"];
export const NOT_KNOWN_YET: [string, string] = ["attention", "Doesn’t know this computer yet"];
export const TRYING_AGAIN: [string, string] = ["offline", "Trying again soon"];

export const trendSummary = (lowest: string, highest: string, latest: string | null): string =>
  `lowest ${lowest}, highest ${highest}, ${latest === null ? "no latest reading" : `latest ${latest}`}`;
export const NO_READINGS = "no readings yet";
