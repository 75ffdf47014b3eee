// The setup screen: a pairing code to approve, approval, cancel, and every reason a setup
// did not finish or did not start. The real agent sets itself up with the control plane's
// stand-in; a setup without the website's address, a start refused while the agent stops or for
// no known reason, and boost routing come from the stand-in agent.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { AppAgent, ScriptedAgent, THEMES, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
after(() => browser.close());

const heading = (page, text) => page.getByRole("heading", { level: 1, name: text });

// A computer that is not set up, asking the control plane at `api`, on its setup screen.
async function setupScreen(api = "stub") {
  const agent = await AppAgent.start({ claimed: false, api });
  const page = await openTab(browser, agent);
  await page.goto(await agent.link());
  await heading(page, "Set up this computer").waitFor();
  return { agent, page };
}

const CLAIMS = "/agent/v1/claims";
const CLAIM = "/agent/v1/claims/c1";

// The control plane hands out a code, and the claim waits for approval.
async function claimWillWait(agent, { approvalUrl = "https://example.com/approve?code=WXYZ-2345", expiresInS = 600 } = {}) {
  await agent.controlPlane("POST", CLAIMS, 201, {
    claim_id: "c1",
    poll_secret: "s3cret",
    user_code: "WXYZ-2345",
    verification_uri: "https://example.com/approve",
    verification_uri_complete: approvalUrl,
    expires_in: expiresInS,
    interval: 1,
  });
  await agent.controlPlane("GET", CLAIM, 200, { status: "pending" });
}

test("a pairing code is shown to approve, then the computer is set up and the app appears", async () => {
  const { agent, page } = await setupScreen();
  await claimWillWait(agent, { expiresInS: 540 });
  await page.getByRole("button", { name: "Get a pairing code" }).click();
  await heading(page, "Approve this code").waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === "H1");
  for (const text of [
    "Open the approval page, check that the code is the same, then add this computer.",
    "WXYZ-2345",
    "Waiting for you to approve…",
    "The code works for 9 more minutes.",
    "Fingerprint",
  ]) {
    assert.ok(await page.getByText(text, { exact: true }).isVisible(), text);
  }
  const approval = page.getByRole("link", { name: "Open the approval page" });
  assert.equal(await approval.getAttribute("href"), "https://example.com/approve?code=WXYZ-2345");
  assert.equal(await approval.getAttribute("target"), "_blank");
  assert.match(await approval.getAttribute("rel"), /noreferrer/);
  for (const theme of THEMES) {
    await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
    await screenshots(page, "setup-waiting");
  }

  await agent.controlPlane("GET", CLAIM, 200, { status: "approved", agent_id: "ag-1", account_label: "Mira’s games" });
  // The agent's next poll; on a busy machine one may fail, and each next waits twice as long.
  // Should it never come, the programs' logs say why.
  await heading(page, "This computer is set up")
    .waitFor({ timeout: 60_000 })
    .catch(async (error) => {
      await agent.logs();
      throw error;
    });
  assert.ok(await page.getByText("It belongs to Mira’s games now.").isVisible());
  await heading(page, "Games").waitFor({ timeout: 15_000 });
  assert.equal((await agent.controlPlaneReceived("POST", CLAIMS)).count, 1);
  assert.match(await agent.settingsFile(), /\[api\]/);
  await page.context().close();
});

test("an approval page that is not https is not offered; a code can be cancelled", async () => {
  const { agent, page } = await setupScreen();
  await claimWillWait(agent, { approvalUrl: "http://example.com/approve" });
  await page.getByRole("button", { name: "Get a pairing code" }).click();
  await heading(page, "Approve this code").waitFor();
  assert.equal(await page.getByRole("link", { name: "Open the approval page" }).count(), 0);
  await page.getByRole("button", { name: "Cancel setup" }).click();
  await heading(page, "Set up this computer").waitFor();
  assert.ok(await page.getByRole("button", { name: "Get a pairing code" }).isVisible());
  await page.context().close();
});

// Each reason, with how the world gives it: the control plane's answers, a connection that
// breaks, a claim the agent cannot save, the website's address in agent.toml.
const CLAIM_ERRORS = [
  ["rejected", "Someone chose “Not mine: block it” on the website. If that was you by mistake, try again.", (agent) => claimPolled(agent, 200, { status: "rejected" })],
  ["expired", "That code has expired. Get a new one.", (agent) => claimPolled(agent, 410)],
  ["no_internet", "We can’t reach our website. Check your internet, then try again.", (agent) => agent.controlPlaneBreaks("POST", CLAIMS)],
  ["already_claimed", "This computer is already paired with an account. Remove it on the website first to move it.", (agent) => agent.controlPlane("POST", CLAIMS, 409)],
  ["busy", "Our website is busy. Wait a minute, then try again.", (agent) => agent.controlPlane("POST", CLAIMS, 429)],
  ["save_failed", "This computer couldn’t save the setup. Restart the host app, then try again.", async (agent) => {
    await agent.claimFile("blocked");
    await claimPolled(agent, 200, { status: "approved", agent_id: "ag-1", account_label: "Mira’s games" });
  }],
  ["other", "Setup didn’t work. Try again.", (agent) => agent.controlPlane("POST", CLAIMS, 500)],
];

// A code that the control plane then answers with this status and body.
async function claimPolled(agent, status, body = null) {
  await claimWillWait(agent);
  await agent.controlPlane("GET", CLAIM, status, body);
}

async function failedSetupSays(page, sentence, detail) {
  await heading(page, "Setup didn’t finish").waitFor({ timeout: 15_000 });
  await page.getByText(sentence, { exact: true }).waitFor();
  const details = page.locator("details");
  assert.equal(await details.evaluate((fold) => fold.open), false);
  await details.getByText("Details").click();
  assert.equal(await details.evaluate((fold) => fold.open), true);
  assert.match(await details.innerText(), detail);
}

test("every reason a setup did not finish has its sentence, with the details folded away", async () => {
  const { agent, page } = await setupScreen();
  let button = page.getByRole("button", { name: "Get a pairing code" });
  for (const [code, sentence, happens] of CLAIM_ERRORS) {
    await happens(agent);
    await button.click();
    await failedSetupSays(page, sentence, /\S/);
    button = page.getByRole("button", { name: "Try again" });
    if (code === "rejected") {
      for (const theme of THEMES) {
        await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
        await screenshots(page, "setup-failed");
      }
    }
  }
  await page.context().close();
});

test("a website address that is not https is refused with its sentence", async () => {
  const { page } = await setupScreen("http://example.com");
  await page.getByRole("button", { name: "Get a pairing code" }).click();
  await failedSetupSays(page, "Our website’s address in the settings file is wrong. Fix it, then restart the host app.", /https/);
  await page.context().close();
});

test("a setup without the website's address says where to add it", async () => {
  // The real agent always has an address (its built-in one at least): the stand-in's answer.
  const agent = await ScriptedAgent.start("not_set_up");
  try {
    const page = await openTab(browser, agent);
    await page.goto(await agent.link());
    // The failed claim only once the page has read the idle one, or it shows the failure unasked.
    const start = page.getByRole("button", { name: "Get a pairing code" });
    await start.waitFor();
    await agent.claimWillFail("no_api_url", "detail of no_api_url");
    await start.click();
    await failedSetupSays(page, "The host app doesn’t know our website’s address. Add it to the settings file, then restart the host app.", /detail of no_api_url/);
    await page.context().close();
  } finally {
    await agent.close();
  }
});

test("a start that is refused says why", async () => {
  // Set up meanwhile: claim.toml written behind the page's back is what the real agent goes by.
  {
    const { agent, page } = await setupScreen();
    await agent.claimFile("written");
    await page.getByRole("button", { name: "Get a pairing code" }).click();
    await page.getByText("This computer is already set up.", { exact: true }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Try again" }).isVisible());
    await page.context().close();
  }
  // An agent caught while it stops, and an answer no agent gives: the stand-in.
  const agent = await ScriptedAgent.start("not_set_up");
  for (const [status, code, sentence] of [
    [503, "stopping", "The host app isn’t answering. Start it, then try again."],
    [500, "something_else", "Setup didn’t start. Try again."],
  ]) {
    const page = await openTab(browser, agent);
    await page.goto(await agent.link());
    await agent.claimStartRefused(status, code, "The agent's own words.");
    await page.getByRole("button", { name: "Get a pairing code" }).click();
    await page.getByText(sentence, { exact: true }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Try again" }).isVisible());
    await page.context().close();
  }
  await agent.close();
});

test("with boost routing, the setup screen offers it to those only here to play", async () => {
  // Boost routing comes with a machine-wide install and its system service: the stand-in.
  const agent = await ScriptedAgent.start("not_set_up", { boost: true });
  const on = { on: true, state: "starting", error: null, location: null, saved_ms: null, way: null, places: [] };
  await agent.answer("POST", "boost", 200, on, 500);
  const page = await openTab(browser, agent);
  await page.goto(await agent.link());
  await page.getByRole("heading", { level: 2, name: "Only here to play?" }).waitFor();
  assert.ok(await page.getByText("You don’t need to pair this computer.").isVisible());
  const toggle = page.getByRole("switch", { name: "Boost routing" });
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  await toggle.click();
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  assert.ok(await toggle.isDisabled());
  await page.waitForFunction(() => !document.querySelector("[role=switch]")?.disabled);
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  for (const theme of THEMES) {
    await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
    await screenshots(page, "setup-with-boost");
  }
  await page.context().close();
  await agent.close();
});
