// The side bar around every screen of a set-up computer.

export const PRODUCT = "Veskaloom";
export const NAVIGATION = "Main";
export const GAMES = "Games";
export const CONNECTION = "Connection";
export const BOOST = "Boost";
export const SETTINGS = "Settings";
export const HOSTING = "Hosting";
export const PLAYING = "Playing";
export const REPORT_A_BUG = "Report a bug";
export const THIS_COMPUTER = "This computer";

// The browser tab's title for a screen.
export function tabTitle(screen: string): string {
  return `${screen} · ${PRODUCT}`;
}
