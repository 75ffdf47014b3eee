// What the browser cases stand on: an agent to talk to, Debian's Chromium driven through
// playwright-core, and screenshots written to the build folder.
//
// The cases speak to the agent only through AppAgent's scenario methods (start set up or not,
// stop and come back, a new token, a claim that succeeds or fails, the bug reports received),
// so a different agent behind them changes this file and not the cases. Today the agent is the
// stand-in program of the C++ tests: the real local app server with the app's built files, whose
// API answers come from a table that these methods fill with the documented JSON.

import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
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

export function stopAllAgents() {
  for (const child of running) child.kill();
  running.clear();
}

// One stand-in process: commands in, one answer line out per command.
class StandIn {
  static async start({ port = 0, token = TOKEN } = {}) {
    const program = process.env.VESKALOOM_APP_STAND_IN;
    if (!program) throw new Error("VESKALOOM_APP_STAND_IN names no program");
    const child = spawn(program, ["--port", String(port), "--token", token], { stdio: ["pipe", "pipe", "inherit"] });
    running.add(child);
    child.once("exit", () => running.delete(child));
    const lines = createInterface({ input: child.stdout });
    const waiting = [];
    const early = [];
    lines.on("line", (line) => (waiting.length > 0 ? waiting.shift()(line) : early.push(line)));
    const next = () => (early.length > 0 ? Promise.resolve(early.shift()) : new Promise((resolve) => waiting.push(resolve)));
    const first = await Promise.race([
      next(),
      new Promise((_, reject) => child.once("exit", (code) => reject(new Error(`the stand-in ended with ${code}`)))),
    ]);
    const bound = Number(/^port (\d+)$/.exec(first)?.[1]);
    if (!bound) throw new Error(`the stand-in said ${first}`);
    return new StandIn(child, next, bound);
  }

  constructor(child, next, port) {
    this.child = child;
    this.next = next;
    this.port = port;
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

  async stop() {
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin.end();
    await ended;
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
export function serverView(fields = {}) {
  return {
    id: "5",
    name: "Survival",
    game: { profile: "minecraft-java", name: "Minecraft: Java Edition" },
    join: { kind: "hostname", address: "calm-fox.play.example.net" },
    local_target: "127.0.0.1:25565",
    state: "ready",
    problem: null,
    server_running: true,
    players_online: 0,
    players: [],
    local_ping_ms: 0.4,
    ports: [{ protocol: "tcp", public: null, count: 1, proxy_protocol: "off" }],
    needs_port: null,
    ...fields,
  };
}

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

// An agent as the cases see it.
export class AppAgent {
  static async start(state = "online", options = {}) {
    const agent = new AppAgent(await StandIn.start(), TOKEN);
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
  async websiteReachable(reachable) {
    await this.answer("GET", "website", 200, { reachable });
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

// Chromium, or a skip when this build cannot run the cases: no playwright-core for Node, or a
// program built without the app.
export async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    skip("playwright-core is not installed (npm ci in apps/client)");
  }
  const agent = await AppAgent.start();
  const page = await (await fetch(agent.origin + "/")).text();
  await agent.close();
  if (page.includes("The app is not included in this build")) skip("this build carries no browser app");
  // launch() starts Chromium with a new, empty profile folder of its own.
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS });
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
