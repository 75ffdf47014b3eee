// The app's own page addresses; the agent answers every one of them with the same page.

export type Route =
  | { screen: "games" }
  | { screen: "game"; id: string }
  | { screen: "connection" }
  | { screen: "boost" }
  | { screen: "settings" };

// The screen for a path; null for a path the app does not have, which is replaced by "/".
// Boost exists only on a computer with boost routing.
export function routeOf(path: string, hasBoost: boolean): Route | null {
  if (path === "/") return { screen: "games" };
  if (path === "/connection") return { screen: "connection" };
  if (path === "/settings") return { screen: "settings" };
  if (path === "/boost") return hasBoost ? { screen: "boost" } : null;
  const game = /^\/games\/(\d+)$/.exec(path);
  return game ? { screen: "game", id: game[1] } : null;
}

// Which navigation entry a route lights up: a game's page belongs to Games.
export function navigationOf(route: Route): string {
  switch (route.screen) {
    case "games":
    case "game":
      return "/";
    default:
      return `/${route.screen}`;
  }
}
