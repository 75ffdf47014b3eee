// The bug report dialog.

export const TITLE = "Report a bug";
export const QUESTION = "What went wrong?";
export const HINT = "Say what you did, and what happened.";
export const MAX_LENGTH = 2000;

export const ALSO_SENT = "We also get, to find the bug:";
export const SENT_ITEMS = [
  "the host app’s log and settings",
  "your games, their addresses and your connection",
  "IP addresses: yours and your players’",
  "this computer’s name, its system and your account",
] as const;
export const KEPT_FOR = "We delete reports after 90 days.";

export const SEND = "Send report";
export const SENDING = "Sending…";
export const EMPTY = "Say what went wrong first.";
export const CANCEL = "Cancel";

export const SENT_TITLE = "Report sent";
export function sentSentence(id: number): string {
  return `It’s report ${id}. Tell us that number if you talk to us about it.`;
}
export const CLOSE = "Close";

// Why the report did not go out, by the error code.
export function sendErrorSentence(code: string): string {
  switch (code) {
    case "no_internet":
      return "We can’t reach our servers. Check your internet, then try again.";
    case "busy":
      return "We got too many reports. Try again later.";
    case "stopped":
    case "stopping":
      return "The host app isn’t answering. Start it, then try again.";
    default:
      return "This didn’t send. Try again later.";
  }
}
