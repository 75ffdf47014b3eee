// The Connection screen: the locations and the choice of them, the problems the doctor finds,
// and recent activity. Switching locations, the doctor's problems and going offline run against
// the real agent and the edge simulator's two PoPs; the screen's display rules (ordering over
// many locations, trends, a failed claim check, activity sentences) use the stand-in, whose views
// a case writes whole.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import {
  AppAgent,
  ScriptedAgent,
  THEMES,
  connectionsView,
  launchBrowser,
  locationRow,
  openTab,
  screenshots,
  serverView,
  uiEvent,
} from "./harness.mjs";

const browser = await launchBrowser();
after(() => browser.close());

async function connectionTab(agent, options) {
  const page = await openTab(browser, agent, options);
  await page.goto(await agent.link("/connection"));
  await page.getByRole("heading", { level: 1, name: "Connection" }).waitFor();
  return page;
}

const LOCATIONS = [
  locationRow({ id: 3, name: "ams", ping_ms: 50, site: "ams-1" }, 120),
  locationRow({ id: 1, name: "fra", ping_ms: 70, in_use: true, site: "fra-1" }, 120),
  locationRow({ id: 4, name: "lhr", ping_ms: 90, state: "not_needed", history: null, site: "lhr-1" }),
  locationRow({ id: 5, name: "waw", ping_ms: null, state: "no_answer", history: null, site: "waw-1" }),
  locationRow({ id: 2, name: "par", ping_ms: 60, site: "fra-1" }, 60),
];

const cities = (list) => list.locator(":scope > li strong").allInnerTexts();

test("locations: in use first, then ready ones by ping, the rest behind Show all; Switching soon", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showConnections(connectionsView(LOCATIONS));
  for (const theme of THEMES) {
    const page = await connectionTab(agent, { theme });
    const section = page.getByRole("region", { name: "Locations" });
    const list = section.getByRole("list").first();
    await list.getByText("Frankfurt").waitFor();
    assert.deepEqual(await cities(list), ["Frankfurt", "Amsterdam", "Paris"]);
    // 50 × 1.25 + 5 < 70, but 60 × 1.25 + 5 is not.
    const amsterdam = list.locator(":scope > li").nth(1);
    await amsterdam.getByText("Switching soon").waitFor();
    assert.ok((await list.locator(":scope > li").nth(2).innerText()).includes("Ready as backup"));
    assert.ok((await list.locator(":scope > li").first().innerText()).includes("In use"));
    const ping = await list.locator(":scope > li").first().getByRole("img").last().getAttribute("aria-label");
    assert.match(ping, /^lowest 70 ms, highest 76 ms, latest \d+ ms$/);
    await screenshots(page, "connection");
    await section.getByRole("button", { name: "Show all" }).click();
    assert.deepEqual(await cities(list), ["Frankfurt", "Amsterdam", "Paris", "London"]);
    await section.getByRole("button", { name: "Show less" }).click();
    await page.context().close();
  }
  await agent.close();
});

test("switching to Manual picks a main and a backup elsewhere; the pickers send the choice; back to Automatic", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showConnections(connectionsView(LOCATIONS));
  const manual = { automatic: false, primary: 1, backup: 3 };
  // The agent takes a moment, in which it starts to report the new choice.
  await agent.changeAnswers("locations", 200, manual, 1000);
  const page = await connectionTab(agent);
  const section = page.getByRole("region", { name: "Locations" });
  await section.getByText("Frankfurt").first().waitFor();
  await section.getByRole("radio", { name: "Manual" }).check();
  await agent.showConnections(connectionsView(LOCATIONS, { choice: manual }));
  await page.waitForFunction(() => document.querySelector("select") !== null);
  assert.deepEqual((await agent.received("POST", "locations")).last, manual);

  const main = section.getByRole("combobox", { name: "Main location" });
  const backup = section.getByRole("combobox", { name: "Backup location" });
  await section.getByText("If neither can be reached, we use the closest one until they’re back.").waitFor();
  assert.equal(await main.inputValue(), "1");
  assert.equal(await backup.inputValue(), "3");
  // Paris shares Frankfurt's site: not a backup for it.
  assert.deepEqual(await backup.locator("option").allInnerTexts(), ["Automatic · Best one left", "Amsterdam · 50 ms", "London · 90 ms", "Waw · No answer"].map((t) => t.replace("Waw", "Warsaw")));
  for (const theme of THEMES) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await screenshots(page, "connection-manual");
  }

  await agent.changeAnswers("locations", 200, { automatic: false, primary: 3, backup: 1 });
  await main.selectOption("3");
  await page.waitForFunction(() => true);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual((await agent.received("POST", "locations")).last, { automatic: false, primary: 3, backup: 1 });

  await agent.changeAnswers("locations", 422, { error: { code: "same_place", message: "The backup must be in another place than the main location." } });
  await backup.selectOption("");
  await section.getByText("This didn’t save. Try again.").waitFor();
  assert.deepEqual((await agent.received("POST", "locations")).last, { automatic: false, primary: 1, backup: null });

  await agent.changeAnswers("locations", 200, { automatic: true, primary: null, backup: null });
  await section.getByRole("radio", { name: "Automatic" }).check();
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual((await agent.received("POST", "locations")).last, { automatic: true, primary: null, backup: null });
  await page.context().close();
  await agent.close();
});

// Server 5 points at 127.0.0.1:25565, where no game server runs at first.
const SERVER = { tunnels: [{ id: 5, protocol: "tcp", port: 25565 }], agentToml: '[[tunnel]]\nid = "5"\nlocal = "127.0.0.1:25565"\n' };

test("problems: the real doctor's checks that are not ok, and Check again once the game runs", async () => {
  const agent = await AppAgent.start(SERVER);
  const page = await connectionTab(agent);
  const section = page.getByRole("region", { name: "Problems" });
  await section.getByText("The game for Game 5 isn’t answering").waitFor({ timeout: 30_000 });
  assert.equal(await section.getByText("Paired with your account").count(), 0, "checks that are ok are not listed");
  await section.getByText("Details").first().click();
  await section.getByText("127.0.0.1:25565", { exact: false }).first().waitFor();
  await screenshots(page, "connection-problems");
  await agent.gameServer("tcp", 25565, true);
  await section.getByRole("button", { name: "Check again" }).click();
  await section.getByText("No problems found").waitFor({ timeout: 20_000 });
  await page.context().close();
  await agent.gameServer("tcp", 25565, false);
  await agent.close();
});

// A missing claim the real agent shows as the setup screen instead: its sentence, and a doctor
// that answers slowly, come from the stand-in.
test("problems: a check that fails has its sentence, and Check again waits for the answer", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showServers([serverView()]);
  await agent.showDoctor([
    { name: "config", result: "ok", detail: "agent.toml is fine" },
    { name: "claim", result: "fail", detail: "claim.toml is missing" },
  ]);
  const page = await connectionTab(agent);
  const section = page.getByRole("region", { name: "Problems" });
  await section.getByText("Not paired with your account").waitFor();
  assert.equal(await section.getByText("Settings file is fine").count(), 0);
  const before = (await agent.received("GET", "doctor")).count;
  await agent.showDoctor([], 1500);
  await section.getByRole("button", { name: "Check again" }).click();
  await section.getByRole("button", { name: "Checking…" }).waitFor();
  await section.getByText("No problems found").waitFor();
  assert.equal((await agent.received("GET", "doctor")).count, before + 1);
  await page.context().close();
  await agent.close();
});

test("recent activity: the newest four, their sentences, and Show all", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showEvents([
    uiEvent(1, "started", {}, { agoS: 4000 }),
    uiEvent(2, "online", { location: "fra" }, { level: "good", agoS: 3900 }),
    uiEvent(3, "switched_location", { from: "fra", to: "ams", gap_ms: 1260 }, { agoS: 600 }),
    uiEvent(4, "port_changed", { id: "5", name: "Survival", port: 25570 }, { agoS: 120 }),
    uiEvent(5, "proxy_changed", { id: "5", name: "Survival", version: "v2" }, { agoS: 2 }),
  ]);
  const page = await connectionTab(agent);
  const section = page.getByRole("region", { name: "Recent activity" });
  await section.getByText("Survival uses PROXY protocol version 2 now.").waitFor();
  const items = section.getByRole("listitem");
  assert.equal(await items.count(), 4);
  const first = await items.first().innerText();
  assert.ok(first.includes("just now"), first);
  await section.getByText("Survival now uses port 25570.").waitFor();
  await section.getByText("2 min ago").waitFor();
  await section.getByText("Switched from Frankfurt to Amsterdam. Players waited 1.3 seconds.").waitFor();
  await section.getByRole("button", { name: "Show all" }).click();
  await section.getByText("The host app started.").waitFor();
  await screenshots(page, "connection-activity");
  await page.context().close();
  await agent.close();
});

test("offline: the locations section says so, and the doctor found nothing on this computer", async () => {
  const agent = await AppAgent.start();
  const page = await connectionTab(agent);
  const section = page.getByRole("region", { name: "Locations" });
  await section.getByText("In use").waitFor({ timeout: 30_000 });
  for (const pop of [1, 2]) await agent.edge(`kill ${pop}`);
  // Offline once no location has answered for 30 s.
  await section.getByText("Can’t reach our locations").waitFor({ timeout: 60_000 });
  await page.getByText("No problems found on this computer").waitFor();
  await screenshots(page, "connection-offline");
  await page.context().close();
  await agent.close();
});

// Until `condition` holds, checked every 250 ms; fails after `ms`.
async function eventually(condition, ms, what) {
  const end = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > end) assert.fail(`${what} did not happen within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

test("the real agent: Manual moves it to the main location chosen, and Automatic gives the choice back", async () => {
  const agent = await AppAgent.start();
  const page = await connectionTab(agent);
  const section = page.getByRole("region", { name: "Locations" });
  await section.getByText("In use").waitFor({ timeout: 30_000 });
  const before = await agent.activePop();
  const other = before === 1 ? 2 : 1;

  await section.getByRole("radio", { name: "Manual" }).check();
  const main = section.getByRole("combobox", { name: "Main location" });
  await main.waitFor();
  await main.selectOption(String(other));
  await eventually(async () => (await agent.activePop().catch(() => 0)) === other, 40_000, `a switch to PoP ${other}`);
  await page.reload();
  await section.getByRole("radio", { name: "Manual" }).waitFor();
  assert.ok(await section.getByRole("radio", { name: "Manual" }).isChecked());
  assert.equal(await section.getByRole("combobox", { name: "Main location" }).inputValue(), String(other));
  await screenshots(page, "connection-real-manual");

  await section.getByRole("radio", { name: "Automatic" }).check();
  await main.waitFor({ state: "detached" });
  await page.reload();
  await section.getByRole("radio", { name: "Automatic" }).waitFor();
  assert.ok(await section.getByRole("radio", { name: "Automatic" }).isChecked());
  await page.context().close();
  await agent.close();
});
