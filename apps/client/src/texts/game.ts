// What a game's page and the Games screen say about a server.

export const GAMES_TITLE = "Games";
export const GAME_TITLE = "Game";
export const ADD_ON_WEBSITE = "Add on website";
export const SEE_WHY = "See why";
export const NO_ADDRESS_YET = "No address yet";
export const NO_GAMES = "No games yet";
export const NO_GAMES_SIGN_IN = "To add a game, sign in on the website. It shows up here by itself.";
export const NO_GAMES_ADD = "Add your game on the website. It shows up here by itself.";
export const HINT_TEXT = "Add it so players can join.";
export const HIDE = "Hide";
export const hintTitle = (game: string): string => `${game} looks like it’s running`;

export const GONE_TITLE = "This game isn’t here any more";
export const GONE_TEXT = "It was deleted, or moved to another computer.";
export const BACK_TO_GAMES = "Back to Games";
export const MANAGE = "Manage";
export const MANAGE_TIP = "Rename, pause or delete it, or ban players, on the website";
export const CAN_JOIN = "Can players join?";
export const WHY = "Why?";
export const SHOW_ME_HOW = "Show me how";
export const CHECKING = "Checking…";
export const FIX_IT = "Fix it";
export const SET_PORT = "Set port";
export const CHANGE_PORT = "Change port";

export const customGame = "Custom game";
export const gameNumbered = (id: string): string => `Game ${id}`;

export const SERVER_STATES: Readonly<Record<string, { class: string; label: string }>> = {
  ready: { class: "online", label: "Online" },
  game_server_off: { class: "offline", label: "Offline" },
  needs_setup: { class: "attention", label: "Needs a fix" },
  offline: { class: "offline", label: "Offline" },
};
export const UNKNOWN_SERVER_STATE = { class: "unknown", label: "Status unknown" };
export const NOBODY_PLAYING = "Nobody playing";
export const playing = (n: number): string => `${n} playing`;

export const ANSWERS = {
  connecting: "Connecting…",
  almostReady: ["Almost ready", "This takes a minute or two."],
  blocked: [
    "Your network may block us",
    "Try another network.",
    "The host app needs UDP port 7844, going out. Allow it in your firewall or router. At school or work, ask whoever runs the network.",
  ],
  cantReach: ["Can’t reach us", "Check your internet."],
  noLocations: ["No locations yet", "Restart the host app."],
  paused: ["Your account is paused", "Sign in on the website to see why."],
  updateNeeded: ["Update needed", "Get the new host app from the website."],
  wrongPort: "Wrong port",
  startServer: ["Start your server", (port: string): string => `Nothing runs on port ${port}.`],
  setPort: ["Set the port", "Which port does your server use?"],
  cannotResolve: ["Can’t find the computer", "Check its name in the settings file."],
  noPublicAddress: ["No address yet", "Check this game on the website."],
  bedrock: [
    "This is a Bedrock server",
    "Remove this game. Add it as Minecraft: Bedrock.",
    "Added like this, it would show players your home address. So we don’t let them in.",
  ],
  somethingWrong: ["Something’s wrong", "Look under Connection."],
  movedFrom: (city: string): string => `${city} isn’t answering`,
  movedText: "We moved you.",
  canJoin: "Players can join",
  online: "You’re online",
  cantCheck: (game: string | null): string => `We can’t check ${game ? `${game}’s` : "your"} server.`,
} as const;

export const SERVER = "Server";
export const ADDRESS = "Address";
export const IP_AND_PORT = "IP and port";
export const CAN_CHANGE = "Can change";
export const RUNS_ON = "Runs on";
export const NOT_SET = "Not set";
export const ADVANCED = "Advanced";
export const SERVER_PING = "Server ping";
export const UNKNOWN = "Unknown";

export const PORT = "Port";
export const FIRST_PORT = "First port";
export const CANCEL = "Cancel";
export const SAVE = "Save";
export const SAVING = "Saving…";
export const PORT_SAVED = "Port saved.";
export const onlyPort = (port: number): string =>
  `This game only works on port ${port}. Set that in the game’s own settings too.`;
export const portsCounted = (span: number): string => `It gets ${span} ports, counted up from this one.`;
export const MAY_REJOIN = "Players who are on now may have to rejoin.";
export const SHOW_HOW = "Show how";
export const PORT_HOW =
  "Put this in the settings file, with your server’s port in place of PORT. If this game is already in there, change its “local” line.";
export const PROXY_HOW = "Put this in the settings file. If this game is already in there, add only the last line to it.";
export const RESTART_HOW = "Then restart the host app. The file is here:";

export const PORT_ERRORS: Readonly<Record<string, string>> = {
  bad_port: "Type a port from 1 to 65535.",
  own_port: "The host app uses that port itself. Choose the one your server uses.",
  settings_broken: "The settings file has a mistake, so we didn’t change it. Connection shows which line.",
  save_failed: "The host app isn’t allowed to change its settings file here. You can do it yourself.",
  unknown_server: "This game isn’t on this computer any more.",
  stopped: "The host app isn’t answering. Start it, then try again.",
  stopping: "The host app isn’t answering. Start it, then try again.",
};
export const PORT_NOT_CHANGED = "The port didn’t change. Try again.";
export const PROXY_NOT_CHANGED = "That didn’t change. Try again.";

export const PROXY_PROTOCOL = "PROXY protocol";
export const proxyFor = (protocol: string): string => `PROXY protocol for ${protocol.toUpperCase()}`;
export const PROXY_HINT = "Must match your server";
export const PROXY_SAVED = "PROXY protocol saved.";
export const PROXY_CHOICES: Readonly<Record<string, { value: string; label: string }[]>> = {
  tcp: [
    { value: "off", label: "Off" },
    { value: "v1", label: "Version 1" },
    { value: "v2", label: "Version 2" },
  ],
  udp: [
    { value: "off", label: "Off" },
    { value: "v2", label: "Version 2" },
  ],
};

export const WHOS_PLAYING = "Who’s playing";
export const CANT_TELL_PLAYERS = "We can’t tell who’s playing right now";
export const ESTIMATED_NOTE = "To your server, estimated";
export const UNKNOWN_LOCATION = "Unknown location";
export const PING_TO_SERVER = "Ping to your server";
export const playerNumbered = (n: number): string => `Player ${n}`;
export const RECENT_PLAYERS = "Recent players";
export const lastDays = (days: number): string => `Last ${days} days`;
export const SHOW_MORE = "Show more";
export const PLAYING_NOW = "Playing now";
export const BANNED = "Banned";
