// What the app shows while the agent's status is missing: not running, loading, or failing.

export const STOPPED_TITLE = "The host app isn’t running";
export const STOPPED_TEXT = "Players can’t join until it runs again. Start it, and this comes back by itself.";

export const LOADING = "Loading the host app…";

export const FAILED_TITLE = "This didn’t load";
export const FAILED_TEXT = "Try again. If it keeps happening, restart the host app.";
export const TRY_AGAIN = "Try again";

// A section of a screen whose query fails.
export const SECTION_FAILED_TITLE = "This didn’t load.";
export const SECTION_FAILED_TEXT = "We keep trying. If it stays like this, restart the host app.";
