// What the Boost screen says.

export const TITLE = "Boost";
export const NOTE = "Only games hosted with us use boost. Your other traffic isn’t touched.";
export const IN_USE = "In use";
export const DOWNLOAD = "Download";
export const UPLOAD = "Upload";
export const PING = "Ping";
export const PING_TO_HERE = "Ping to here";
export const YOU_JOIN_HERE = "You join here";
export const NEAREST_GAME = "Nearest the game";
export const WITHOUT_BOOST = "Without boost";
export const YOU = "You";
export const THE_GAME = "The game";
export const NO_ANSWER = "No answer";
export const MAP_LABEL = "Map of our locations";

export function boostHeadline(
  state: string,
  on: boolean,
  city: string | null,
  savedMs: number | null,
): { headline: string; text: string } {
  if (!on) return { headline: "Boost is off", text: "Your games connect the normal way." };
  if (state === "failed") return { headline: "Not working right now", text: "We keep trying. Your games connect the normal way." };
  if (state !== "on") return { headline: "Starting…", text: "This takes a few seconds." };
  if (city === null) return { headline: "Ready", text: "Join a game as usual." };
  const saved = savedMs !== null && Math.round(savedMs) > 0 ? `${Math.round(savedMs)} ms faster` : "";
  return { headline: `Playing through ${city}`, text: saved };
}
