// The bug report dialog: what it refuses, what it sends, and what it says back.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppAgent, THEMES, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
let agent;
before(async () => {
  agent = await AppAgent.start("online");
});
after(async () => {
  await agent.close();
  await browser.close();
});

async function dialogOn(path) {
  const page = await openTab(browser, agent);
  await page.goto(await agent.link(path));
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
  assert.equal((await agent.bugReports()).count, 0);

  await field.fill("");
  await field.pressSequentially("x".repeat(30));
  await field.fill("y".repeat(1999));
  await field.press("End");
  await page.keyboard.type("zz");
  assert.equal((await field.inputValue()).length, 2000);
  await page.context().close();
});

test("a report is sent trimmed with the page it was written on, and its number is shown", async () => {
  await agent.bugReportsAnswer(201, { id: 42 }, 800);
  const { page, dialog, field } = await dialogOn("/settings");
  await field.fill("  The server list stays empty.  ");
  await dialog.getByRole("button", { name: "Send report" }).click();
  await dialog.getByRole("button", { name: "Sending…" }).waitFor();
  assert.equal(await field.getAttribute("readonly"), "");
  await page.keyboard.press("Escape");
  assert.ok(await dialog.isVisible());

  await dialog.getByRole("heading", { name: "Report sent" }).waitFor();
  assert.ok(await dialog.getByText("It’s report 42. Tell us that number if you talk to us about it.").isVisible());
  const sent = await agent.bugReports();
  assert.deepEqual(sent.last, { message: "The server list stays empty.", page: "/settings" });

  await dialog.getByRole("button", { name: "Close" }).click();
  assert.equal(await dialog.isVisible(), false);
  await page.getByRole("button", { name: "Report a bug" }).click();
  assert.equal(await field.inputValue(), "");
  await page.context().close();
});

test("a report that did not go out says why", async () => {
  const { page, dialog, field } = await dialogOn("/");
  for (const [status, code, sentence] of [
    [502, "no_internet", "We can’t reach our servers. Check your internet, then try again."],
    [502, "busy", "We got too many reports. Try again later."],
    [503, "stopping", "The host app isn’t answering. Start it, then try again."],
    [502, "refused", "This didn’t send. Try again later."],
    [409, "no_api_url", "This didn’t send. Try again later."],
  ]) {
    await agent.bugReportsAnswer(status, { error: { code, message: "The agent's own words." } });
    await field.fill("It broke.");
    await dialog.getByRole("button", { name: "Send report" }).click();
    await dialog.getByText(sentence, { exact: true }).waitFor();
  }
  await page.context().close();
});

test("the setup screen has the dialog too", async () => {
  await agent.showStatus("not_set_up");
  const { page, dialog } = await dialogOn("/");
  assert.ok(await dialog.isVisible());
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isVisible(), false);
  await agent.showStatus("online");
  await page.context().close();
});
