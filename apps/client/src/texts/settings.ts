// The settings screen.

export const TITLE = "Settings";
export const GENERAL = "General";
export const THEME = "Theme";
export const THEMES = [
  { value: "dark", label: "Dark" },
  { value: "light", label: "Light" },
  { value: "system", label: "Match device" },
] as const;

export const THIS_COMPUTER = "This computer";
export const NAME = "Name";
export const NO_NAME = "No name";
export const ACCOUNT = "Account";
export const PAIRED = "Paired";
export const VERSION = "Version";
export const FINGERPRINT = "Fingerprint";
export const SETTINGS_FILE = "Settings file";
export const RESTART_AFTER_CHANGES = "Restart after changes";
