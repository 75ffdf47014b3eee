// The setup screen: pairing this computer with the owner's account.

export const APPROVED_TITLE = "This computer is set up";
export function approvedSentence(account: string | null): string {
  return account ? `It belongs to ${account} now.` : "It’s paired with your account now.";
}

export const WAITING_TITLE = "Approve this code";
export const WAITING_TEXT = "Open the approval page, check that the code is the same, then add this computer.";
export const CODE_LABEL = "Pairing code";
export const OPEN_APPROVAL = "Open the approval page";
export const WAITING_LINE = "Waiting for you to approve…";
export const FINGERPRINT = "Fingerprint";
export const CANCEL = "Cancel setup";

// "The code works for 3 more minutes." for the seconds left; at least one minute.
export function codeLifetime(seconds: number): string {
  const minutes = Math.max(1, Math.ceil(seconds / 60));
  return `The code works for ${minutes} more ${minutes === 1 ? "minute" : "minutes"}.`;
}

export const FAILED_TITLE = "Setup didn’t finish";
export const START_TITLE = "Set up this computer";
export const START_TEXT = "Pair it with your account, so players can join your games.";
export const STARTING = "Getting a code…";
export const TRY_AGAIN = "Try again";
export const GET_CODE = "Get a pairing code";

export const PLAY_ONLY_TITLE = "Only here to play?";
export const PLAY_ONLY_TEXT = "You don’t need to pair this computer.";

const CLAIM_ERRORS: Readonly<Record<string, string>> = {
  no_api_url:
    "The host app doesn’t know our website’s address. Add it to the settings file, then restart the host app.",
  rejected: "Someone chose “Not mine: block it” on the website. If that was you by mistake, try again.",
  expired: "That code has expired. Get a new one.",
  no_internet: "We can’t reach our website. Check your internet, then try again.",
  already_claimed: "This computer is already paired with an account. Remove it on the website first to move it.",
  busy: "Our website is busy. Wait a minute, then try again.",
  save_failed: "This computer couldn’t save the setup. Restart the host app, then try again.",
  bad_api_url: "Our website’s address in the settings file is wrong. Fix it, then restart the host app.",
};

// Why a claim failed, by the claim's error code.
export function claimErrorSentence(code: string): string {
  return Object.hasOwn(CLAIM_ERRORS, code) ? CLAIM_ERRORS[code] : "Setup didn’t work. Try again.";
}

// Why the request that starts a claim failed, by its error code.
export function startErrorSentence(code: string): string {
  if (code === "already_set_up") return "This computer is already set up.";
  if (code === "stopped" || code === "stopping") return "The host app isn’t answering. Start it, then try again.";
  return "Setup didn’t start. Try again.";
}
