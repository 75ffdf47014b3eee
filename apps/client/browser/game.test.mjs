// A game's page: every answer of "Can players join?", the fix, the port form, PROXY protocol,
// who is playing and who played. The answers the world can bring about are reached by driving
// the real agent (game servers that run or not, PoPs that answer, go silent, end or suspend the
// account, the website's health check, agent.toml, players through the edge simulator's bridge
// that its PoPs report); the rest, and the form's refusals, come from the stand-in.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import {
  AppAgent,
  ScriptedAgent,
  THEMES,
  connectionsView,
  error,
  launchBrowser,
  locationRow,
  openTab,
  playerRow,
  screenshots,
  serverView,
} from "./harness.mjs";

const browser = await launchBrowser();
after(() => browser.close());

const minecraftRunning = { profile: "minecraft-java", name: "Minecraft", port: 25566, protocol: "tcp", running: true };

async function gameTab(agent, id = "5", options) {
  const page = await openTab(browser, agent, options);
  await page.goto(await agent.link(`/games/${id}`));
  await page.getByRole("heading", { level: 2, name: "Can players join?" }).or(page.getByText("This game isn’t here any more")).waitFor();
  return page;
}

const answerOf = (page) => page.locator(".answer");

// The location of the simulator's PoP 1 or 2, as the agent names it.
const cityOf = (pop) => (pop === 1 ? "Frankfurt" : "Amsterdam");


// Server 5 on the edge: a Minecraft server at public port 25565, the game on 127.0.0.1:25565.
const SERVER = { id: 5, protocol: "tcp", port: 25565, profile: "minecraft-java" };
const LOCAL = '[[tunnel]]\nid = "5"\nlocal = "127.0.0.1:25565"\n';
const RUNNING = { tunnels: [SERVER], agentToml: LOCAL, tcpServers: [25565] };

// Each with the agent's settings and the commands to the edge simulator that follow.
const REAL_ANSWERS = [
  ["a missing server", {}, "This game isn’t here any more", { path: "/games/7" }],
  ["a silent server", { tunnels: [SERVER], agentToml: LOCAL }, "Start your server"],
  ["a running server", { tunnels: [SERVER], agentToml: LOCAL, tcpServers: [25565] }, "Players can join"],
  ["a name that does not resolve", { tunnels: [SERVER], agentToml: '[[tunnel]]\nid = "5"\nlocal = "nowhere.invalid:25565"\n' }, "Can’t find the computer"],
  ["every PoP just gone", RUNNING, "Connecting…", { then: ["kill 1", "kill 2"] }],
  ["every PoP gone", RUNNING, "Can’t reach us", { then: ["kill 1", "kill 2"] }],
  ["every PoP gone, the website reachable", RUNNING, "Your network may block us", { then: ["kill 1", "kill 2"], website: true }],
  ["a suspended account", RUNNING, "Your account is paused", { then: ["suspend 1", "suspend 2"] }],
  ["a UDP server on another computer, which nobody can check", { tunnels: [{ id: 5, protocol: "udp", port: 27015 }], agentToml: '[[tunnel]]\nid = "5"\nlocal = "192.0.2.7:27015"\n' }, "You’re online"],
  ["a host-name server the edge has given no port", { ...RUNNING, tunnels: [{ ...SERVER, hostname_routed: true }] }, "No address yet"],
];

for (const [what, settings, headline, { path = "/games/5", then = [], website = false } = {}] of REAL_ANSWERS) {
  test(`can players join: ${what} reads “${headline}”`, async () => {
    const agent = await AppAgent.start(settings);
    // The website's health check, which the page asks for when the agent is offline.
    if (website) await agent.controlPlane("GET", "/healthz", 200);
    const page = await openTab(browser, agent);
    await page.goto(await agent.link(path));
    if (path !== "/games/5") {
      await page.getByText(headline).waitFor();
    } else {
      if (then.length > 0) await answerOf(page).getByRole("heading", { name: "Players can join" }).waitFor({ timeout: 30_000 });
      for (const command of then) await agent.edge(command);
      await answerOf(page).getByRole("heading", { name: headline }).waitFor({ timeout: 60_000 });
    }
    if (website) {
      await page.getByText("Show me how").click();
      await page.getByText("The host app needs UDP port 7844, going out.", { exact: false }).waitFor();
    }
    await page.context().close();
    await agent.gameServer("tcp", 25565, false);
    await agent.close();
  });
}

test("can players join: a location that stopped answering reads “… isn’t answering”", async () => {
  const agent = await AppAgent.start(RUNNING);
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/games/5"));
  await answerOf(page).getByRole("heading", { name: "Players can join" }).waitFor({ timeout: 30_000 });
  const pop = await agent.activePop();
  await agent.edge(`silence ${pop} on`);
  await answerOf(page).getByRole("heading", { name: `${cityOf(pop)} isn’t answering` }).waitFor({ timeout: 60_000 });
  await page.context().close();
  await agent.gameServer("tcp", 25565, false);
  await agent.close();
});

// The edge forgets the agent: once its links are down, no PoP takes its handshake again.
test("can players join: PoPs that no longer know the agent read “Almost ready”", async () => {
  const agent = await AppAgent.start(RUNNING);
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/games/5"));
  await answerOf(page).getByRole("heading", { name: "Players can join" }).waitFor({ timeout: 30_000 });
  for (const pop of [1, 2]) {
    await agent.edge(`mode ${pop} refusing`);
    await agent.edge(`silence ${pop} on`);
  }
  await answerOf(page).getByRole("heading", { name: "Connecting…" }).waitFor({ timeout: 60_000 });
  for (const pop of [1, 2]) await agent.edge(`silence ${pop} off`);
  await answerOf(page).getByRole("heading", { name: "Almost ready" }).waitFor({ timeout: 60_000 });
  await page.context().close();
  await agent.gameServer("tcp", 25565, false);
  await agent.close();
});

// Answers the stand-in gives: what the stage does not bring about yet (a tunnel without a local
// target, which the agent fills with the public port; a PoP list with no PoPs, since the agent
// learns its servers only from a PoP; an agent too old, a Bedrock server).
const ANSWERS = [
  ["a server without port", "online", { server: { state: "needs_setup", problem: "no_local_target", local_target: null } }, "Set the port"],
  ["a Bedrock server", "online", { server: { state: "needs_setup", problem: "bedrock_server" } }, "This is a Bedrock server"],
  ["no locations", "no_locations", {}, "No locations yet"],
  ["an old host app", "update_needed", {}, "Update needed"],
];

for (const [what, state, given, headline] of ANSWERS) {
  test(`can players join (stand-in): ${what} reads “${headline}”`, async () => {
    const agent = await ScriptedAgent.start(state);
    await agent.showServers(given.servers ?? [serverView(given.server)]);
    if (given.connections) await agent.showConnections(given.connections);
    const page = await gameTab(agent);
    if (given.servers) {
      await page.getByRole("heading", { level: 1, name: "Game" }).waitFor();
    } else {
      await answerOf(page).getByRole("heading", { name: headline }).waitFor();
    }
    await page.context().close();
    await agent.close();
  });
}

// Minecraft runs on its usual port while the server points the agent at another: the agent's
// list of games finds it, and Fix it moves the server there.
test("Fix it moves the server to the running game's port, and players can join", async () => {
  const agent = await AppAgent.start({
    tunnels: [SERVER],
    agentToml: '[[tunnel]]\nid = "5"\nlocal = "127.0.0.1:25566"\n',
    tcpServers: [25565],
  });
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/games/5"));
  await answerOf(page).getByRole("heading", { name: "Wrong port" }).waitFor({ timeout: 30_000 });
  const text = await answerOf(page).innerText();
  assert.ok(text.includes("25565") && text.includes("25566"), text);
  for (const theme of THEMES) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await screenshots(page, "game-wrong-port");
  }
  // The agent checks the new port at once, so "Checking…" may be gone before a look finds it.
  await page.getByRole("button", { name: "Fix it" }).click();
  await answerOf(page).getByRole("heading", { name: "Players can join" }).waitFor({ timeout: 30_000 });
  assert.match(await agent.settingsFile(), /local = "127\.0\.0\.1:25565"/);
  await page.context().close();
  await agent.gameServer("tcp", 25565, false);
  await agent.close();
});

test("a fix that does not help: after its check the answer comes back", async () => {
  const agent = await ScriptedAgent.start("online");
  const broken = serverView({ state: "game_server_off", problem: "game_server_not_answering" });
  await agent.showServers([broken]);
  await agent.showGames([minecraftRunning]);
  await agent.changeAnswers("servers/port", 200, { id: "5", local_target: "127.0.0.1:25566" });
  const page = await gameTab(agent);
  await page.getByRole("button", { name: "Fix it" }).click();
  await answerOf(page).getByText("Checking…").waitFor();
  assert.deepEqual((await agent.received("POST", "servers/port")).last, { id: "5", port: 25566 });
  // Still broken after 5 s: the answer comes back.
  await answerOf(page).getByRole("heading", { name: "Wrong port" }).waitFor({ timeout: 8000 });
  await page.context().close();
  await agent.close();
});

test("the port form refuses what cannot be a port and says why the agent refused", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showServers([serverView({ ports: [{ protocol: "udp", public: "203.0.113.7:30000", count: 10, proxy_protocol: "off" }], join: { kind: "ip_port", address: "203.0.113.7:30000" } })]);
  const page = await gameTab(agent);
  await page.getByRole("button", { name: "Change port" }).click();
  const field = page.getByRole("textbox", { name: "First port" });
  assert.equal(await field.inputValue(), "25565");
  await page.getByText("It gets 10 ports, counted up from this one.").waitFor();
  for (const refused of ["0", "65536", "65530"]) {
    await field.fill(refused);
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("alert").getByText("Type a port from 1 to 65535.").waitFor();
  }
  assert.equal((await agent.received("POST", "servers/port")).count, 0);

  await agent.changeAnswers("servers/port", 422, error("own_port", "Veskaloom itself uses this port."));
  await field.fill("47844");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("The host app uses that port itself. Choose the one your server uses.").waitFor();

  await agent.changeAnswers("servers/port", 409, error("save_failed", "The settings file could not be changed."));
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Show how").click();
  await page.getByText('local = "127.0.0.1:PORT"', { exact: false }).waitFor();
  await screenshots(page, "game-port-form");

  await agent.changeAnswers("servers/port", 200, { id: "5", local_target: "127.0.0.1:25570" });
  await field.fill("25570");
  await page.getByRole("button", { name: "Save" }).click();
  await field.waitFor({ state: "detached" });
  await page.getByRole("status").getByText("Port saved.").waitFor({ state: "attached" });
  assert.deepEqual((await agent.received("POST", "servers/port")).last, { id: "5", port: 25570 });
  await page.context().close();
  await agent.close();
});

test("PROXY protocol: one choice per protocol, UDP without version 1, saved at once", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showServers([
    serverView({
      ports: [
        { protocol: "tcp", public: null, count: 1, proxy_protocol: "v1" },
        { protocol: "udp", public: null, count: 1, proxy_protocol: "off" },
      ],
    }),
    serverView({ id: "6", ports: [{ protocol: "udp", public: null, count: 1, proxy_protocol: "off" }] }),
  ]);
  await agent.changeAnswers("servers/proxy-protocol", 200, { id: "5", proxy_protocol: { udp: "v2" } });
  const page = await gameTab(agent);
  // Open from the start: a port uses PROXY protocol.
  const tcp = page.getByRole("combobox", { name: "PROXY protocol for TCP" });
  const udp = page.getByRole("combobox", { name: "PROXY protocol for UDP" });
  assert.equal(await tcp.inputValue(), "v1");
  assert.deepEqual(await tcp.locator("option").allInnerTexts(), ["Off", "Version 1", "Version 2"]);
  assert.deepEqual(await udp.locator("option").allInnerTexts(), ["Off", "Version 2"]);
  await screenshots(page, "game-proxy");
  await udp.selectOption("v2");
  await page.getByRole("status").getByText("PROXY protocol saved.").waitFor({ state: "attached" });
  assert.deepEqual((await agent.received("POST", "servers/proxy-protocol")).last, { id: "5", udp: "v2" });
  await page.context().close();

  const only = await gameTab(agent, "6");
  await only.getByText("Advanced").click();
  const single = only.getByRole("combobox", { name: "PROXY protocol", exact: true });
  assert.deepEqual(await single.locator("option").allInnerTexts(), ["Off", "Version 2"]);
  await only.context().close();
  await agent.close();
});

test("who is playing and who played: a real player through the edge, with the ping the edge reports", async () => {
  const agent = await AppAgent.start({ ...RUNNING, edge: "[reports]\ninterval_ms = 1000\nrtt_ms = 31\n" });
  const page = await gameTab(agent);
  await answerOf(page).getByText("Players can join").waitFor({ timeout: 30_000 });
  // The player enters where the agent's link is.
  const city = cityOf(await agent.activePop());
  const address = (await agent.player(25565, 20)).split(":")[0];
  const players = page.getByRole("region", { name: "Who’s playing" });
  await players.getByText("31 ms").first().waitFor({ timeout: 20_000 });
  const text = await players.innerText();
  for (const part of ["Player 1", city, `31 ms to ${city}, measured when they joined`, "To your server, estimated"]) {
    assert.ok(text.includes(part), `${part} in ${text}`);
  }
  const recent = page.getByRole("region", { name: "Recent players" });
  await recent.getByText(address).waitFor({ timeout: 40_000 });
  assert.ok((await recent.innerText()).includes("Playing now"), await recent.innerText());
  await screenshots(page, "game-real-player");
  await page.context().close();
  await agent.gameServer("tcp", 25565, false);
  await agent.close();
});

// Names, players entering at another location, the estimate, bans and "Show more" need more
// than one real player can give: the stand-in shows them.
test("who is playing, and recent players with Show more", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showServers([
    serverView({
      players_online: 2,
      players: [
        playerRow(),
        playerRow({ id: "c3d4", name: "   ", estimate_ms: 48, ping_ms: 30, ping_at_join: true, via: [], entry_name: "ams" }),
      ],
    }),
  ]);
  await agent.showConnections(connectionsView([locationRow({ id: 1, name: "fra", in_use: true })]));
  const visit = (i) => ({ ip: `198.51.100.${i}`, from_unix_s: Math.floor(Date.now() / 1000) - 3600 * i, to_unix_s: Math.floor(Date.now() / 1000) - 3600 * i + 600, playing: i === 1, banned: i === 2 });
  await agent.showRecentPlayers(Array.from({ length: 8 }, (_, i) => visit(i + 1)), 20);
  const page = await gameTab(agent);
  const asked = [];
  page.on("request", (request) => asked.push(new URL(request.url()).search));
  const players = page.getByRole("region", { name: "Who’s playing" });
  await players.getByText("Mira").waitFor();
  const text = await players.innerText();
  for (const part of ["Frankfurt", "12 min", "31 ms", "Player 2", "Amsterdam", "48 ms", "30 ms to Amsterdam, measured when they joined", "To your server, estimated"]) {
    assert.ok(text.includes(part), `${part} in ${text}`);
  }
  const recent = page.getByRole("region", { name: "Recent players" });
  await recent.getByText("198.51.100.8").waitFor();
  const visits = await recent.innerText();
  for (const part of ["Last 7 days", "Playing now", "Banned", "10 min"]) assert.ok(visits.includes(part), `${part} in ${visits}`);
  for (const theme of THEMES) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await screenshots(page, "game");
  }
  await recent.getByRole("button", { name: "Show more" }).click();
  await page.waitForFunction(() => true);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.ok(asked.includes("?id=5&limit=58"), asked.join(" "));
  await page.context().close();
  await agent.close();
});

test("the port form and the PROXY choice change agent.toml, and the change is in recent activity", async () => {
  const agent = await AppAgent.start({ tunnels: [SERVER], agentToml: LOCAL, tcpServers: [25570] });
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/games/5"));
  // The server section's button (the answer offers one too while nothing runs on 25565).
  await page.getByRole("button", { name: "Change port" }).last().click();
  const field = page.getByRole("textbox", { name: "Port", exact: true });
  assert.equal(await field.inputValue(), "25565");
  await field.fill("25570");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("status").getByText("Port saved.").waitFor({ state: "attached" });
  assert.match(await agent.settingsFile(), /local = "127\.0\.0\.1:25570"/);

  await page.getByText("Advanced").click();
  await page.getByRole("combobox", { name: "PROXY protocol", exact: true }).selectOption("v2");
  await page.getByRole("status").getByText("PROXY protocol saved.").waitFor({ state: "attached" });
  assert.match(await agent.settingsFile(), /proxy_protocol = "v2"/);

  await page.getByRole("navigation").getByRole("link", { name: "Connection" }).click();
  const activity = page.getByRole("region", { name: "Recent activity" });
  await activity.getByText("now uses port 25570.", { exact: false }).waitFor();
  await activity.getByText("uses PROXY protocol version 2 now.", { exact: false }).waitFor();
  await page.context().close();
  await agent.gameServer("tcp", 25570, false);
  await agent.close();
});

test("a player who joins through the edge is counted on the Games screen", async () => {
  const agent = await AppAgent.start(RUNNING);
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/"));
  const row = page.getByRole("listitem").filter({ hasText: "198.51.100.10:25565" });
  await row.getByText("Online").waitFor({ timeout: 30_000 });
  await agent.player(25565);
  await row.getByText("1 playing").waitFor({ timeout: 20_000 });
  await screenshots(page, "games-real-player");
  await page.context().close();
  await agent.gameServer("tcp", 25565, false);
  await agent.close();
});
