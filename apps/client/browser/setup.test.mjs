// The setup screen: a pairing code to approve, approval, cancel, and every reason a setup
// did not finish or did not start.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppAgent, THEMES, claimView, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
let agent;
before(async () => {
  agent = await AppAgent.start("not_set_up");
});
after(async () => {
  await agent.close();
  await browser.close();
});

const heading = (page, text) => page.getByRole("heading", { level: 1, name: text });

async function setupScreen() {
  await agent.showStatus("not_set_up");
  await agent.answer("GET", "claim", 200, claimView("idle"));
  const page = await openTab(browser, agent);
  await page.goto(await agent.link());
  await heading(page, "Set up this computer").waitFor();
  return page;
}

test("a pairing code is shown to approve, then the computer is set up and the app appears", async () => {
  const page = await setupScreen();
  await agent.claimWillWait({ expiresInS: 540 });
  await page.getByRole("button", { name: "Get a pairing code" }).click();
  await heading(page, "Approve this code").waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === "H1");
  for (const text of [
    "Open the approval page, check that the code is the same, then add this computer.",
    "WXYZ-2345",
    "Waiting for you to approve…",
    "The code works for 9 more minutes.",
    "Fingerprint",
    "3f2a-9c41-07be-d5e8",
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

  await agent.approveClaim("Mira’s games");
  await heading(page, "This computer is set up").waitFor();
  assert.ok(await page.getByText("It belongs to Mira’s games now.").isVisible());
  await agent.finishSetup();
  await heading(page, "Games").waitFor({ timeout: 10_000 });
  await page.context().close();
});

test("an approval page that is not https is not offered; a code can be cancelled", async () => {
  const page = await setupScreen();
  await agent.claimWillWait({ approvalUrl: "http://example.com/approve" });
  await agent.answer("POST", "claim/cancel", 200, claimView("cancelled"));
  await page.getByRole("button", { name: "Get a pairing code" }).click();
  await heading(page, "Approve this code").waitFor();
  assert.equal(await page.getByRole("link", { name: "Open the approval page" }).count(), 0);
  await agent.answer("GET", "claim", 200, claimView("cancelled"));
  await page.getByRole("button", { name: "Cancel setup" }).click();
  await heading(page, "Set up this computer").waitFor();
  assert.ok(await page.getByRole("button", { name: "Get a pairing code" }).isVisible());
  await page.context().close();
});

const CLAIM_ERRORS = [
  ["no_api_url", "The host app doesn’t know our website’s address. Add it to the settings file, then restart the host app."],
  ["rejected", "Someone chose “Not mine: block it” on the website. If that was you by mistake, try again."],
  ["expired", "That code has expired. Get a new one."],
  ["no_internet", "We can’t reach our website. Check your internet, then try again."],
  ["already_claimed", "This computer is already paired with an account. Remove it on the website first to move it."],
  ["busy", "Our website is busy. Wait a minute, then try again."],
  ["save_failed", "This computer couldn’t save the setup. Restart the host app, then try again."],
  ["bad_api_url", "Our website’s address in the settings file is wrong. Fix it, then restart the host app."],
  ["other", "Setup didn’t work. Try again."],
];

test("every reason a setup did not finish has its sentence, with the details folded away", async () => {
  const page = await setupScreen();
  let button = page.getByRole("button", { name: "Get a pairing code" });
  for (const [code, sentence] of CLAIM_ERRORS) {
    await agent.claimWillFail(code, `detail of ${code}`);
    await button.click();
    await heading(page, "Setup didn’t finish").waitFor();
    await page.getByText(sentence, { exact: true }).waitFor();
    const details = page.locator("details");
    assert.equal(await details.evaluate((fold) => fold.open), false);
    await details.getByText("Details").click();
    assert.equal(await details.evaluate((fold) => fold.open), true);
    assert.ok(await details.getByText(`detail of ${code}`).isVisible());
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

test("a start that is refused says why", async () => {
  for (const [status, code, sentence] of [
    [409, "already_set_up", "This computer is already set up."],
    [503, "stopping", "The host app isn’t answering. Start it, then try again."],
    [500, "something_else", "Setup didn’t start. Try again."],
  ]) {
    const page = await setupScreen();
    await agent.claimStartRefused(status, code, "The agent's own words.");
    await page.getByRole("button", { name: "Get a pairing code" }).click();
    await page.getByText(sentence, { exact: true }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Try again" }).isVisible());
    await page.context().close();
  }
});

test("with boost routing, the setup screen offers it to those only here to play", async () => {
  await agent.showStatus("not_set_up", { boost: true });
  await agent.answer("GET", "claim", 200, claimView("idle"));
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
});
