// Words shared by several screens.

export const COPY = "Copy";
export const COPIED = "Copied to your clipboard.";
export const NOT_COPIED = "That didn’t copy. Select the text and copy it yourself.";
export const DETAILS = "Details";
export const NOT_ANSWERING = "The host app isn’t answering. Start it, then try again.";
export const NOT_SAVED = "This didn’t save. Try again.";
