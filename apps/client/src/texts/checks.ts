// The doctor's checks as the Problems section and a game's page show them.

import type { DoctorCheck } from "../lib/types";

export interface CheckWords {
  title: string;
  fix: string;
}

const FIXED: Readonly<Record<string, [ok: string, bad: string, fix: string]>> = {
  config: [
    "Settings file is fine",
    "The settings file has a mistake",
    "Fix the line named in the details. Or move the file away to start fresh.",
  ],
  identity: ["This computer has its key", "This computer has no key yet", "Restart the host app. It makes one by itself."],
  claim: ["Paired with your account", "Not paired with your account", "Restart the host app to set it up."],
  agent: ["The host app is running", "The host app isn’t running", "Start the host app again."],
};

// `game`: how the check's game is named ("The game for Survival", "Game 7", "Your game").
export function checkWords(check: DoctorCheck, game: string): CheckWords {
  if (check.name === "local target") {
    if (check.result === "ok") return { title: `${game} is answering`, fix: "" };
    return check.result === "fail"
      ? { title: `${game} can’t be found`, fix: "Check the game’s computer name in the settings file." }
      : {
          title: `${game} isn’t answering`,
          fix: "Start your game server. If it’s running, check its port in the settings file.",
        };
  }
  const fixed = Object.hasOwn(FIXED, check.name) ? FIXED[check.name] : null;
  if (!fixed) return { title: check.name, fix: check.result === "ok" ? "" : "See the details." };
  return check.result === "ok" ? { title: fixed[0], fix: "" } : { title: fixed[1], fix: fixed[2] };
}

export const checkGameFor = (server: string): string => `The game for ${server}`;
export const YOUR_GAME = "Your game";
