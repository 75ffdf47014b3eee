// The boost routing switch, on the Boost screen and the setup screen.

export const LABEL = "Boost routing";
export const FAILED = "This isn’t working right now. We keep trying, and your games connect as usual.";
export const IDLE = "Picks our fastest location when you join a game hosted with us. Your other traffic isn’t touched.";

export function playingThrough(city: string, savedMs: number | null): string {
  const faster = savedMs !== null && savedMs > 0 ? `, ${Math.round(savedMs)} ms faster` : "";
  return `Playing through ${city}${faster}`;
}
