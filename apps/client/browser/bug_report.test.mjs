// The bug report dialog: what it refuses, what it sends to the control plane through the real
// agent, and what it says back. An agent caught while it stops and one without the website's
// address are the stand-in's.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppAgent, ScriptedAgent, THEMES, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
const REPORTS = "/agent/v1/bug-reports";
let agent;
before(async () => {
  agent = await AppAgent.start();
});
after(async () => {
  await agent.close();
  await browser.close();
});

async function dialogOn(path, on = agent) {
  const page = await openTab(browser, on);
  await page.goto(await on.link(path));
  await page.getByRole("heading", { level: 1 }).waitFor();
  await page.getByRole("button", { name: "Report a bug" }).click();
  await page.getByRole("dialog", { name: "Report a bug" }).waitFor();
  // Once sent, the dialog is named by its new heading.
  const dialog = page.getByRole("dialog");
  return { page, dialog, field: dialog.getByRole("textbox", { name: "What went wrong?" }) };
}

test("an empty report is not sent; the field takes at most 2000 characters", async () => {
  const { page, dialog, field } = await dialogOn("/");
  for (const text of [
    "Say what you did, and what happened.",
    "We also get, to find the bug:",
    "the host app’s log and settings",
    "your games, their addresses and your connection",
    "IP addresses: yours and your players’",
    "this computer’s name, its system and your account",
    "We delete reports after 90 days.",
  ]) {
    assert.ok(await dialog.getByText(text, { exact: true }).isVisible(), text);
  }
  for (const theme of THEMES) {
    await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
    await screenshots(page, "bug-report");
  }
  await field.fill("   ");
  await dialog.getByRole("button", { name: "Send report" }).click();
  await dialog.getByText("Say what went wrong first.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.id), "bug-report-message");
  assert.equal((await agent.controlPlaneReceived("POST", REPORTS)).count, 0);

  await field.fill("");
  await field.pressSequentially("x".repeat(30));
  await field.fill("y".repeat(1999));
  await field.press("End");
  await page.keyboard.type("zz");
  assert.equal((await field.inputValue()).length, 2000);
  await page.context().close();
});

test("a report is sent trimmed with the page it was written on, and its number is shown", async () => {
  await agent.controlPlane("POST", REPORTS, 201, { id: 42 }, 800);
  const { page, dialog, field } = await dialogOn("/settings");
  await field.fill("  The server list stays empty.  ");
  await dialog.getByRole("button", { name: "Send report" }).click();
  await dialog.getByRole("button", { name: "Sending…" }).waitFor();
  assert.equal(await field.getAttribute("readonly"), "");
  await page.keyboard.press("Escape");
  assert.ok(await dialog.isVisible());

  await dialog.getByRole("heading", { name: "Report sent" }).waitFor();
  assert.ok(await dialog.getByText("It’s report 42. Tell us that number if you talk to us about it.").isVisible());
  const { last } = await agent.controlPlaneReceived("POST", REPORTS);
  assert.equal(last.message, "The server list stays empty.");
  assert.equal(last.page, "/settings");

  await dialog.getByRole("button", { name: "Close" }).click();
  assert.equal(await dialog.isVisible(), false);
  await page.getByRole("button", { name: "Report a bug" }).click();
  assert.equal(await field.inputValue(), "");
  await page.context().close();
});

async function sendSays(dialog, field, sentence) {
  await field.fill("It broke.");
  await dialog.getByRole("button", { name: "Send report" }).click();
  await dialog.getByText(sentence, { exact: true }).waitFor();
}

test("a report that did not go out says why", async () => {
  const { page, dialog, field } = await dialogOn("/");
  await agent.controlPlaneBreaks("POST", REPORTS);
  await sendSays(dialog, field, "We can’t reach our servers. Check your internet, then try again.");
  await agent.controlPlane("POST", REPORTS, 429);
  await sendSays(dialog, field, "We got too many reports. Try again later.");
  await agent.controlPlane("POST", REPORTS, 200, { id: 1 });
  await sendSays(dialog, field, "This didn’t send. Try again later.");
  await page.context().close();

  const scripted = await ScriptedAgent.start("online");
  const other = await dialogOn("/", scripted);
  for (const [status, code, sentence] of [
    [503, "stopping", "The host app isn’t answering. Start it, then try again."],
    [409, "no_api_url", "This didn’t send. Try again later."],
  ]) {
    await scripted.bugReportsAnswer(status, { error: { code, message: "The agent's own words." } });
    await sendSays(other.dialog, other.field, sentence);
  }
  await other.page.context().close();
  await scripted.close();
});

test("the setup screen has the dialog too", async () => {
  const unclaimed = await AppAgent.start({ claimed: false });
  const { page, dialog } = await dialogOn("/", unclaimed);
  assert.ok(await dialog.isVisible());
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isVisible(), false);
  await page.context().close();
});
