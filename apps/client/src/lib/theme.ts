// The colour theme: a cookie that outlives the tab, read before the app draws.

export type Theme = "dark" | "light" | "system";

export const THEME_COOKIE = "veskaloom-theme";
const ONE_YEAR_S = 31_536_000;

export function themeOf(cookies: string): Theme {
  for (const pair of cookies.split(";")) {
    const [name, value] = pair.trim().split("=", 2);
    if (name === THEME_COOKIE) return value === "light" || value === "system" ? value : "dark";
  }
  return "dark";
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.dataset.theme = theme;
}

// The domains to try, in order: the parent domain of the host, the host itself, then none.
export function cookieDomains(host: string): (string | null)[] {
  const labels = host.split(".");
  const parent = labels.length > 2 ? labels.slice(1).join(".") : null;
  return [...(parent ? [parent] : []), host, null];
}

// Keeps the first cookie that the browser accepts.
export function saveTheme(theme: Theme, doc: Document = document): void {
  for (const domain of cookieDomains(doc.location.hostname)) {
    const scope = domain ? `; domain=${domain}` : "";
    doc.cookie = `${THEME_COOKIE}=${theme}; path=/; max-age=${ONE_YEAR_S}; samesite=lax${scope}`;
    if (themeOf(doc.cookie) === theme) return;
  }
}
