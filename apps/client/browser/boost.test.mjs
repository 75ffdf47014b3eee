// The Boost screen: boost off, starting, on through a location with its way and measures, and
// failed; the switch sends the new choice. The real agent runs on the machine-wide folders with
// its boost service, which the stage starts as the service manager would: starting, ready and
// off come from it. A way through a location, its measures and a failure need PoPs that answer
// boost routing's lookups and measurements, which the edge simulator does not play: those, and
// every state in both themes, come from the stand-in.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { AppAgent, ScriptedAgent, THEMES, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
after(() => browser.close());

const PLACES = [
  { name: "fra", ping_ms: 18 },
  { name: "ams", ping_ms: 24 },
  { name: "nyc", ping_ms: null },
];

function boost(fields = {}) {
  return { on: false, state: "off", error: null, location: null, saved_ms: null, way: null, places: PLACES, ...fields };
}

const series = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const WAY = {
  usual: "nyc",
  home: "ams",
  between_ms: 9,
  host_ms: 4,
  history: {
    step_s: 5,
    ping_ms: series(120, (i) => 18 + (i % 4)),
    down_bps: series(120, (i) => 2_000_000 + 100_000 * (i % 6)),
    up_bps: series(120, (i) => 300_000 + 20_000 * (i % 3)),
  },
};

async function boostTab(agent, options) {
  const page = await openTab(browser, agent, options);
  await page.goto(await agent.link("/boost"));
  await page.getByRole("heading", { level: 1, name: "Boost" }).waitFor();
  return page;
}

const STATES = [
  ["off", boost(), "Boost is off", "Your games connect the normal way."],
  ["starting", boost({ on: true, state: "waiting" }), "Starting…", "This takes a few seconds."],
  ["ready", boost({ on: true, state: "on" }), "Ready", "Join a game as usual."],
  ["failed", boost({ on: true, state: "failed", error: "the adapter could not be opened" }), "Not working right now", "We keep trying. Your games connect the normal way."],
];

for (const [name, view, headline, text] of STATES) {
  test(`boost ${name}: “${headline}”`, async () => {
    const agent = await ScriptedAgent.start("online", { boost: view });
    for (const theme of THEMES) {
      const page = await boostTab(agent, { theme });
      await page.getByRole("heading", { level: 2, name: headline }).waitFor();
      await page.getByText(text).waitFor();
      assert.equal(await page.getByRole("switch", { name: "Boost routing" }).getAttribute("aria-checked"), String(view.on));
      await page.getByText("Only games hosted with us use boost. Your other traffic isn’t touched.").waitFor();
      const map = await page.getByRole("img", { name: "Map of our locations" }).innerHTML();
      assert.ok(map.includes("18 ms") && map.includes("No answer"), "the places with their pings");
      if (view.error) {
        await page.getByText("Details").click();
        await page.getByText(view.error).waitFor();
      }
      await screenshots(page, `boost-${name}`);
      await page.context().close();
    }
    await agent.close();
  });
}

test("boost on through a location: the way on the map and its measures", async () => {
  const agent = await ScriptedAgent.start("online", { boost: boost({ on: true, state: "on", location: "fra", saved_ms: 23.6, way: WAY }) });
  for (const theme of THEMES) {
    const page = await boostTab(agent, { theme });
    await page.getByRole("heading", { level: 2, name: "Playing through Frankfurt" }).waitFor();
    await page.getByText("24 ms faster").waitFor();
    const map = await page.getByRole("img", { name: "Map of our locations" }).innerHTML();
    for (const part of ["You join here", "Nearest the game", "Without boost", "You", "The game", "9 ms", "4 ms"]) {
      assert.ok(map.includes(part), `${part} on the map`);
    }
    const way = page.getByRole("region", { name: "Frankfurt", exact: true });
    await way.getByText("In use").waitFor();
    const measures = await way.innerText();
    for (const part of ["Download", "Upload", "Ping", "2.5 Mbps", "0.3 Mbps", "34 ms"]) assert.ok(measures.includes(part), `${part} in ${measures}`);
    await screenshots(page, "boost-on");
    await page.context().close();
  }
  await agent.close();
});

test("the switch sends the new value and shows it while that runs", async () => {
  const agent = await ScriptedAgent.start("online", { boost: boost() });
  await agent.changeAnswers("boost", 200, boost({ on: true, state: "waiting" }), 800);
  const page = await boostTab(agent);
  const toggle = page.getByRole("switch", { name: "Boost routing" });
  await toggle.click();
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  assert.ok(await toggle.isDisabled());
  await page.getByRole("heading", { level: 2, name: "Starting…" }).waitFor();
  assert.deepEqual((await agent.received("POST", "boost")).last, { on: true });
  await agent.changeAnswers("boost", 409, { error: { code: "save_failed", message: "The choice could not be saved." } });
  await agent.showStatus("online", { boost: boost({ on: true, state: "waiting" }) });
  await page.waitForFunction(() => !document.querySelector("[role=switch]").disabled);
  await toggle.click();
  await page.getByText("This didn’t save. Try again.").waitFor();
  await page.context().close();
  await agent.close();
});

// The simulator's two PoPs, the first routing a game server's address for boost routing.
const ROUTED_POPS = [
  '[[pop]]\nid = 1\naddress = "127.0.0.2"\nname = "Frankfurt 1"\nsite = "fra"\nregion = "eu"\nrouted = ["203.0.113.50"]\n',
  '[[pop]]\nid = 2\naddress = "127.0.0.3"\nname = "Amsterdam 1"\nsite = "ams"\nregion = "eu"\n',
].join("\n");

// A machine-wide agent with the boost service installed, where boost is on until the owner turns
// it off: the screen waits while the service does not run, is ready once it runs and its adapter
// is up, and the switch turns it off for good.
test("the real agent: starting while its service does not run, ready once it does, then off", async () => {
  const agent = await AppAgent.start({ machineWide: true, pops: ROUTED_POPS });
  const page = await boostTab(agent);
  const toggle = page.getByRole("switch", { name: "Boost routing" });
  await page.getByRole("heading", { level: 2, name: "Starting…" }).waitFor();
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  await agent.boostService(true);
  await page.getByRole("heading", { level: 2, name: "Ready" }).waitFor({ timeout: 30_000 });
  await screenshots(page, "boost-real");
  await toggle.click();
  await page.getByRole("heading", { level: 2, name: "Boost is off" }).waitFor();
  await page.reload();
  await page.getByRole("heading", { level: 2, name: "Boost is off" }).waitFor();
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  await page.context().close();
  await agent.boostService(false);
  await agent.close();
});
