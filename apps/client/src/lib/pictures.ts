// The app's pictures: flags of our locations' countries and pictures of the games we know. The
// build gives each file a content-hashed name under /assets/; these lookups turn a country or a
// profile id into that address, or null when there is no such picture.

const urls = (files: Record<string, string>): ReadonlyMap<string, string> =>
  new Map(Object.entries(files).map(([path, url]) => [path.replace(/^.*\//, "").replace(/\.[a-z]+$/, ""), url]));

const FLAGS = urls(import.meta.glob<string>("./data/flags/*.svg", { eager: true, query: "?url", import: "default" }));
const GAMES = urls(import.meta.glob<string>("./data/games/*", { eager: true, query: "?url", import: "default" }));

export function flagUrl(country: string): string | null {
  return FLAGS.get(country) ?? null;
}

// Where a game's page shows the game: its wide picture, else the logo of the few games that
// have one, else (null) its tile.
const LOGOS: readonly string[] = ["luanti", "simple-voice-chat", "beammp"];

export function gamePagePicture(profile: string): { url: string; wide: boolean } | null {
  const wide = GAMES.get(`${profile}-wide`);
  if (wide) return { url: wide, wide: true };
  const logo = LOGOS.includes(profile) ? GAMES.get(profile) : undefined;
  return logo ? { url: logo, wide: false } : null;
}
