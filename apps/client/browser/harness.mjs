// What the browser cases stand on: the real agent to talk to, Debian's Chromium driven through
// playwright-core, and screenshots written to the build folder.
//
// AppAgent is `veskaloom run` on the stage of tests/client/browser_stage.cpp, driven the way the
// world drives it: PoPs of the edge simulator that answer, go silent or refuse, a control-plane
// stand-in for setup and bug reports, game servers that run or not, players through the
// simulator's bridge, and the app's own changes read back from agent.toml. ScriptedAgent is the
// stand-in program of the C++ tests (the real local app server with the app's built files,
// whose API answers come from a table), kept for the few answers no real agent gives on demand.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const TOKEN = "0123456789abcdef".repeat(4);
const SKIPPED = 77;

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIPPED);
}

// The stand-ins still running, so that a failed case leaves none behind.
const running = new Set();

function stopAll() {
  for (const child of running) child.kill();
  running.clear();
}

// A helper program that takes one command per line on its standard input and answers each with
// one line; `first` is the line it prints once it is ready.
class LineProgram {
  static async start(argv, first) {
    const child = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
    running.add(child);
    child.once("exit", () => running.delete(child));
    const lines = createInterface({ input: child.stdout });
    const waiting = [];
    const early = [];
    lines.on("line", (line) => (waiting.length > 0 ? waiting.shift()(line) : early.push(line)));
    const next = () => (early.length > 0 ? Promise.resolve(early.shift()) : new Promise((resolve) => waiting.push(resolve)));
    const said = await Promise.race([
      next(),
      new Promise((_, reject) => child.once("exit", (code) => reject(new Error(`${argv[0]} ended with ${code}`)))),
    ]);
    const match = first.exec(said);
    if (!match) throw new Error(`${argv[0]} said ${said}`);
    return { program: new LineProgram(child, next), match };
  }

  constructor(child, next) {
    this.child = child;
    this.next = next;
    this.queue = Promise.resolve();
  }

  command(line) {
    const answer = this.queue.then(() => {
      this.child.stdin.write(line + "\n");
      return this.next();
    });
    this.queue = answer.catch(() => {});
    return answer;
  }

  // The answer's value after "ok"; an "error: ..." answer throws.
  async ask(line) {
    const answer = await this.command(line);
    if (answer === "ok") return "";
    if (answer.startsWith("ok ")) return answer.slice(3);
    throw new Error(`${line.split(" ")[0]}: ${answer}`);
  }

  async stop() {
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin.end();
    await ended;
  }
}

// The stage of the real agent (tests/client/browser_stage.cpp), one per script: a network
// namespace of its own, which the browser and the stand-ins share, with the edge simulator, a
// control-plane stand-in, game servers and players in it.
let stage = null;

async function openStage() {
  const program = process.env.VESKALOOM_BROWSER_STAGE;
  if (!program) throw new Error("VESKALOOM_BROWSER_STAGE names no program");
  stage = (await LineProgram.start([program], /^ready$/)).program;
  return stage;
}

// The same program run in the stage's network namespace.
function inStage(argv) {
  return ["/usr/bin/nsenter", `--net=/proc/${stage.child.pid}/ns/net`, ...argv];
}

// One stand-in process: the real local app server, whose API answers come from a table.
class StandIn {
  static async start({ port = 0, token = TOKEN } = {}) {
    const program = process.env.VESKALOOM_APP_STAND_IN;
    if (!program) throw new Error("VESKALOOM_APP_STAND_IN names no program");
    const started = await LineProgram.start(inStage([program, "--port", String(port), "--token", token]), /^port (\d+)$/);
    return new StandIn(started.program, Number(started.match[1]));
  }

  constructor(program, port) {
    this.program = program;
    this.port = port;
  }

  command(line) {
    return this.program.command(line);
  }

  stop() {
    return this.program.stop();
  }
}

// The views of the local API that the app reads, as the agent writes them.
// `boost`: true for boost routing that is off, or the boost member itself.
export function statusView(state, { boost = false, account = "Mira’s games", dashboardUrl = null } = {}) {
  const done = state !== "not_set_up";
  return {
    api_version: 1,
    state,
    agent_state: done ? "serving" : "unclaimed",
    setup: { done, account: done ? account : null },
    this_pc: {
      name: "gaming-den",
      fingerprint: "3f2a-9c41-07be-d5e8",
      version: "0.1.0",
      config_file: "/home/mira/.config/veskaloom/agent.toml",
      app_port: 47844,
    },
    players_online: 0,
    servers: 0,
    uptime_s: 60,
    features: { per_player_ping: false, path_view: false, jitter: false },
    dashboard_url: dashboardUrl,
    boost:
      boost === true
        ? { on: false, state: "off", error: null, location: null, saved_ms: null, way: null, places: [] }
        : boost || null,
  };
}

export function claimView(state, fields = {}) {
  return {
    state,
    code: null,
    approval_url: null,
    approval_page: null,
    expires_in_s: null,
    fingerprint: "3f2a-9c41-07be-d5e8",
    account: null,
    error: null,
    ...fields,
  };
}

export const error = (code, message) => ({ error: { code, message } });

// A server of the servers view, with only what a case changes given.
export { serverView } from "../tests/server_view.mjs";

export function playerRow(fields = {}) {
  return {
    id: "a1b2",
    ping_ms: 31,
    via: [1],
    name: "Mira",
    history_ms: [28, 30, 33, 31],
    entry_name: "fra",
    ping_age_s: null,
    ping_at_join: false,
    ping_stale: false,
    estimate_ms: null,
    connected_for_s: 754,
    ...fields,
  };
}

// A location of the connections view; `history` gives it `points` readings around its ping.
export function locationRow(fields = {}, points = 0) {
  const ping = fields.ping_ms ?? 20;
  const series = (f) => Array.from({ length: points }, (_, i) => f(i));
  return {
    id: 1,
    name: "fra",
    state: "connected",
    link_state: "up",
    in_use: false,
    ping_ms: 20,
    jitter_ms: null,
    loss_percent: 0,
    connected_for_s: 600,
    closing: false,
    refused: null,
    history:
      points > 0
        ? {
            step_s: 5,
            ping_ms: series((i) => ping + (i % 7)),
            loss_percent: series((i) => (i % 20 === 0 ? 1 : 0)),
            down_bps: series((i) => 400_000 + 10_000 * (i % 9)),
            up_bps: series((i) => 100_000 + 5_000 * (i % 5)),
          }
        : null,
    site: null,
    ...fields,
  };
}

export function connectionsView(locations, { choice = { automatic: true, primary: null, backup: null }, lastSwitch = null } = {}) {
  return {
    locations,
    choice,
    switches: 0,
    last_switch: lastSwitch,
    path: { available: false, reason: "not_available_yet" },
  };
}

export function uiEvent(seq, kind, data = {}, { level = "info", agoS = 60 } = {}) {
  return { seq, at_unix_ms: Date.now() - agoS * 1000, kind, level, text: `${kind} happened`, data };
}

// The real agent: `veskaloom run` on a fresh stage of its own, with the edge simulator's PoPs
// (two, or the [[pop]] tables given), the tunnels the edge assigns, agent.toml's own settings,
// claimed or not, and the control plane's stand-in as its API (`api`: "stub", another address, or
// null for none). `tcpServers`: ports of game servers on 127.0.0.1 that run from the start.
export class AppAgent {
  // `tunnels`: the edge's, {id, protocol, port, profile, label, domain, alias_port,
  // hostname_routed}; `edge`: more of the simulator's settings, such as "[reports]" for the
  // players it reports; `website`: the website the claim names, where games are added;
  // `machineWide`: the install's folders that come with boost routing, instead of a user's.
  static async start({ claimed = true, tunnels = [], agentToml = "", pops = "", edge = "", api = "stub", tcpServers = [], website = "", machineWide = false } = {}) {
    for (const port of tcpServers) await stage.ask(`tcp-server ${port} on`);
    const settings = { claimed, tunnels, agent_toml: agentToml, pops, edge, api, website, machine_wide: machineWide };
    await stage.ask(`open ${JSON.stringify(settings)}`);
    return new AppAgent();
  }

  // [local_ui]'s port, which the stage leaves at its default.
  get origin() {
    return "http://127.0.0.1:47844";
  }

  // A one-time link to the app, as "veskaloom open" prints it.
  link(path = "/") {
    return stage.ask(`link ${path}`);
  }

  // The agent ends, and starts again on the same folders; with a new token when `newToken`.
  stop() {
    return stage.ask("stop");
  }
  async resume({ newToken = false } = {}) {
    if (newToken) await stage.ask("forget-token");
    await stage.ask("start");
  }
  close() {
    return this.stop();
  }

  // The control plane's answer to a method and target from now on (body: JSON, or none).
  controlPlane(method, target, status, body = null, delayMs = 0) {
    return stage.ask(`stub ${method} ${target} ${status} ${delayMs}${body === null ? "" : " " + JSON.stringify(body)}`);
  }
  // An answer cut short, as a broken connection.
  controlPlaneBreaks(method, target) {
    return stage.ask(`stub-cut ${method} ${target}`);
  }
  // How many requests reached the control plane at this method and target, and the last body.
  async controlPlaneReceived(method, target) {
    const { count, last } = JSON.parse(await stage.ask(`requests ${method} ${target}`));
    return { count, last: last ? JSON.parse(last) : null };
  }

  // claim.toml as the agent finds it: "written" (set up), "blocked" (cannot be saved) or "none".
  claimFile(how) {
    return stage.ask(`claim-file ${how}`);
  }

  // One command to the edge simulator ("silence 1 on", "mode 2 refusing", ...).
  async edge(command) {
    const answer = await stage.command(`sim ${command}`);
    if (!answer.startsWith("ok")) throw new Error(`${command}: ${answer}`);
    return answer;
  }

  // The boost service of a machine-wide agent, started or ended as the service manager would.
  boostService(on) {
    return stage.ask(`boost-service ${on ? "on" : "off"}`);
  }

  // The id of the PoP whose link the agent uses.
  async activePop() {
    return Number(await stage.ask("active-pop"));
  }

  async settingsFile() {
    return JSON.parse(await stage.ask("settings"));
  }

  // A game server on 127.0.0.1 (TCP: takes connections and holds them; UDP: echoes); the agent
  // checks its servers every 30 s.
  gameServer(protocol, port, on = true) {
    return stage.ask(`${protocol}-server ${port} ${on ? "on" : "off"}`);
  }

  // A player's TCP connection to the public port, through the simulator's bridge: its address.
  // With `talkSeconds`, the player sends a byte every half second for that long.
  player(publicPort, talkSeconds = 0) {
    return stage.ask(`player ${publicPort}${talkSeconds ? ` ${talkSeconds}` : ""}`);
  }

  // The programs' logs, on standard error, for a case that failed.
  logs() {
    return stage.ask("logs");
  }
}

// An agent whose every answer the case chooses: the stand-in, for the few answers that no real
// agent gives on demand (a status that fails, an agent caught while stopping, ...).
export class ScriptedAgent {
  static async start(state = "online", options = {}) {
    const agent = new ScriptedAgent(await StandIn.start(), TOKEN);
    await agent.showStatus(state, options);
    await agent.answer("GET", "claim", 200, claimView("idle"));
    await agent.showServers([]);
    await agent.showGames([]);
    await agent.showConnections(connectionsView([]));
    await agent.showEvents([]);
    await agent.showDoctor([]);
    await agent.answer("GET", "website", 200, { reachable: false });
    await agent.showRecentPlayers([]);
    return agent;
  }

  constructor(standIn, token) {
    this.standIn = standIn;
    this.token = token;
    this.answers = new Map();
  }

  get origin() {
    return `http://127.0.0.1:${this.standIn.port}`;
  }

  // A one-time link to the app, as "veskaloom open" gives it.
  async link(path = "/") {
    const ticket = /^ticket ([0-9a-f]{64})$/.exec(await this.standIn.command("ticket"))[1];
    return `${this.origin}${path}#ticket=${ticket}`;
  }

  // Remembered, so that a restarted agent answers the same.
  async answer(method, path, status, body, delayMs = 0) {
    this.answers.set(`${method} ${path}`, [status, body, delayMs]);
    await this.standIn.command(`answer ${method} /local/v1/${path} ${status} ${delayMs} ${JSON.stringify(body)}`);
  }

  async showStatus(state, options = {}) {
    await this.answer("GET", "status", 200, statusView(state, options));
  }

  // The status that takes long to come, and the status that fails.
  async slowStatus(ms) {
    const [, body] = this.answers.get("GET status");
    await this.answer("GET", "status", 200, body, ms);
  }
  async failingStatus() {
    await this.answer("GET", "status", 500, error("unexpected_failure", "Something broke."));
  }

  // The agent stops, and comes back on the same port; with a new token when `newToken`.
  async stop() {
    await this.standIn.stop();
  }
  async resume({ newToken = false } = {}) {
    if (newToken) this.token = "fedcba9876543210".repeat(4);
    this.standIn = await StandIn.start({ port: this.standIn.port, token: this.token });
    for (const [key, [status, body, delay]] of this.answers) {
      const [method, path] = key.split(" ");
      await this.standIn.command(`answer ${method} /local/v1/${path} ${status} ${delay} ${JSON.stringify(body)}`);
    }
  }

  // A claim that shows a code and is then approved for `account`.
  async claimWillWait({ code = "WXYZ-2345", approvalUrl = "https://example.com/approve?code=WXYZ-2345", expiresInS = 600 } = {}) {
    const waiting = claimView("waiting", { code, approval_url: approvalUrl, approval_page: "https://example.com/approve", expires_in_s: expiresInS });
    await this.answer("POST", "claim", 202, claimView("starting"));
    await this.answer("GET", "claim", 200, waiting);
  }
  async approveClaim(account) {
    await this.answer("GET", "claim", 200, claimView("approved", { account }));
  }
  async finishSetup(options = {}) {
    await this.showStatus("online", options);
  }

  // A claim whose attempt ends with this error code.
  async claimWillFail(code, detail = `the claim failed: ${code}`) {
    const failed = claimView("failed", { error: { code, detail } });
    await this.answer("POST", "claim", 202, failed);
    await this.answer("GET", "claim", 200, failed);
  }

  // A start request that is refused with this error.
  async claimStartRefused(status, code, message) {
    await this.answer("POST", "claim", status, error(code, message));
  }

  async showServers(servers) {
    await this.answer("GET", "servers", 200, { servers });
  }
  async showGames(games, addUrl = null) {
    await this.answer("GET", "games", 200, { games, add_url: addUrl });
  }
  async showConnections(view) {
    await this.answer("GET", "connections", 200, view);
  }
  async showEvents(events) {
    await this.answer("GET", "events", 200, { events, last_seq: events.at(-1)?.seq ?? 0 });
  }
  async showDoctor(checks, delayMs = 0) {
    await this.answer("GET", "doctor", 200, { ran_at_unix_ms: Date.now(), checks }, delayMs);
  }
  async showRecentPlayers(visits, total = visits.length) {
    await this.answer("GET", "servers/players", 200, { days: 7, total, visits });
  }

  // How a change is answered (POST servers/port, servers/proxy-protocol, locations, boost).
  async changeAnswers(path, status, body, delayMs = 0) {
    await this.answer("POST", path, status, body, delayMs);
  }

  // How many requests reached this route, and the last one's body.
  async received(method, path) {
    const [, count, body] = /^received (\d+) ?(.*)$/.exec(await this.standIn.command(`received ${method} /local/v1/${path}`));
    return { count: Number(count), last: body ? JSON.parse(body) : null };
  }

  async bugReportsAnswer(status, body, delayMs = 0) {
    await this.answer("POST", "bug-report", status, body, delayMs);
  }

  // How many bug reports reached the agent, and the last one's body.
  async bugReports() {
    return this.received("POST", "bug-report");
  }

  async close() {
    await this.standIn.stop();
  }
}

// The rule of the C++ tests (tests/support/root.hpp): a case that needs root is skipped with its
// reason without it, and fails instead where VESKALOOM_REQUIRE_ROOT_TESTS=1.
function requireRoot(what) {
  if (process.getuid() === 0) return;
  if (process.env.VESKALOOM_REQUIRE_ROOT_TESTS === "1") {
    console.error(`a test that must run here was skipped: needs root ${what}`);
    process.exit(1);
  }
  skip(`needs root ${what}`);
}

// Chromium in the stage's network namespace, or a skip when this build cannot run the cases: no
// root, no playwright-core for Node, or a program built without the app.
export async function launchBrowser() {
  requireRoot("for the stage's network namespaces and TUN device");
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    skip("playwright-core is not installed (npm ci in apps/client)");
  }
  await openStage();
  const probe = await StandIn.start();
  const page = await stage.ask(`page ${probe.port}`);
  await probe.stop();
  if (page === "fallback") skip("this build carries no browser app");
  const folder = mkdtempSync(join(tmpdir(), "veskaloom-chromium-"));
  const wrapper = join(folder, "chromium");
  writeFileSync(wrapper, `#!/bin/sh\nexec ${inStage(["/usr/bin/chromium"]).join(" ")} "$@"\n`, { mode: 0o700 });
  process.once("exit", () => rmSync(folder, { recursive: true, force: true }));
  // launch() starts Chromium with a new, empty profile folder of its own.
  const browser = await chromium.launch({ executablePath: wrapper, args: CHROMIUM_FLAGS });
  const close = browser.close.bind(browser);
  // Whatever the cases started ends with the browser, even what a case that failed half way
  // left running, which would otherwise hold the script open.
  browser.close = async () => {
    await close();
    await stage.stop();
    stopAll();
  };
  return browser;
}

// A fresh tab in a fresh profile, in the theme given (none: the app's default).
export async function openTab(browser, agent, { theme } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (theme) await context.addCookies([{ name: "veskaloom-theme", value: theme, url: agent.origin }]);
  return context.newPage();
}

const SIZES = [
  [1280, 800],
  [400, 800],
];

// The page in both sizes, as build artifacts (looked at, not compared).
export async function screenshots(page, name) {
  const folder = process.env.VESKALOOM_ARTIFACTS ?? join(process.cwd(), "browser-artifacts");
  mkdirSync(folder, { recursive: true });
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  const before = page.viewportSize();
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(folder, `${name}-${theme}-${width}x${height}.png`) });
  }
  await page.setViewportSize(before);
}

export const THEMES = ["dark", "light"];
