// The four states at the top of the app (stopped, loading, failing, not set up), the frame with
// its routes, and the focus after a route change. An agent caught while it stops, a status that
// fails and boost routing (a machine-wide install with its system service) come from the
// stand-in; the rest from the real agent.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { hostname } from "node:os";
import { AppAgent, ScriptedAgent, THEMES, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
after(() => browser.close());

const heading = (page, text) => page.getByRole("heading", { level: 1, name: text });

async function inBothThemes(page, name) {
  for (const theme of THEMES) {
    await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
    await screenshots(page, name);
  }
}

test("a stopped agent shows that the host app isn’t running, and the last screen comes back by itself", async () => {
  const agent = await AppAgent.start();
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/settings"));
  await heading(page, "Settings").waitFor();
  await agent.stop();
  await heading(page, "The host app isn’t running").waitFor({ timeout: 10_000 });
  assert.ok(await page.getByText("Players can’t join until it runs again. Start it, and this comes back by itself.").isVisible());
  await inBothThemes(page, "top-stopped");
  await agent.resume();
  await heading(page, "Settings").waitFor({ timeout: 10_000 });
  assert.equal(page.url(), `${agent.origin}/settings`);
  await page.context().close();
  await agent.close();
});

test("a status answered as stopping shows the same screen", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.answer("GET", "status", 503, { error: { code: "stopping", message: "Veskaloom is stopping." } });
  const page = await openTab(browser, agent);
  await page.goto(await agent.link());
  await heading(page, "The host app isn’t running").waitFor();
  await page.context().close();
  await agent.close();
});

test("while the status loads, a spinner says so", async () => {
  const agent = await AppAgent.start();
  const page = await openTab(browser, agent);
  // The agent's answer, held back on its way for 4 s.
  await page.route("**/local/v1/status", async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 4000));
    await route.continue();
  });
  await page.goto(await agent.link());
  const spinner = page.getByRole("status", { name: "Loading the host app…" });
  await spinner.waitFor();
  await inBothThemes(page, "top-loading");
  await heading(page, "Games").waitFor({ timeout: 10_000 });
  assert.equal(await spinner.count(), 0);
  await page.context().close();
  await agent.close();
});

test("a failing status offers to try again, which fetches it again", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.failingStatus();
  const page = await openTab(browser, agent);
  await page.goto(await agent.link());
  await heading(page, "This didn’t load").waitFor();
  assert.ok(await page.getByText("Try again. If it keeps happening, restart the host app.").isVisible());
  await inBothThemes(page, "top-failed");
  await agent.showStatus("online");
  await page.getByRole("button", { name: "Try again" }).click();
  await heading(page, "Games").waitFor();
  await page.context().close();
  await agent.close();
});

test("a computer that is not set up shows the setup screen without the frame", async () => {
  const agent = await AppAgent.start({ claimed: false });
  const page = await openTab(browser, agent);
  await page.goto(await agent.link());
  await heading(page, "Set up this computer").waitFor();
  assert.ok(await page.getByText("Pair it with your account, so players can join your games.").isVisible());
  assert.equal(await page.getByRole("navigation").count(), 0);
  assert.equal(await page.title(), "Set up this computer · Veskaloom");
  await inBothThemes(page, "top-setup");
  await page.context().close();
  await agent.close();
});

test("the frame: navigation, the status word, unknown paths and focus on the new heading", async () => {
  const agent = await AppAgent.start();
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/nothing/here"));
  await heading(page, "Games").waitFor();
  assert.equal(page.url(), `${agent.origin}/`);
  assert.equal(await page.title(), "Games · Veskaloom");
  const nav = page.getByRole("navigation");
  assert.deepEqual(await nav.getByRole("link").allTextContents(), ["Games", "Connection", "Settings"]);
  assert.equal(await nav.getByRole("link", { name: "Games" }).getAttribute("aria-current"), "page");
  assert.ok(await page.getByText(hostname(), { exact: true }).isVisible());
  await page.getByText("Online", { exact: true }).waitFor();
  await inBothThemes(page, "frame-games");

  await nav.getByRole("link", { name: "Connection" }).click();
  await heading(page, "Connection").waitFor();
  assert.equal(page.url(), `${agent.origin}/connection`);
  await page.waitForFunction(() => document.activeElement?.tagName === "H1");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Connection");

  await page.goBack();
  await heading(page, "Games").waitFor();

  // No boost routing on this computer: /boost is not one of its pages.
  await page.goto(`${agent.origin}/boost`);
  await heading(page, "Games").waitFor();
  assert.equal(page.url(), `${agent.origin}/`);
  await page.context().close();
  await agent.close();
});

test("with boost routing, the side bar has Hosting and Playing, and /boost is a page", async () => {
  const agent = await ScriptedAgent.start("online", { boost: true });
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/boost"));
  await heading(page, "Boost").waitFor();
  const nav = page.getByRole("navigation");
  assert.deepEqual(await nav.getByRole("heading").allTextContents(), ["Hosting", "Playing"]);
  assert.deepEqual(await nav.getByRole("link").allTextContents(), ["Games", "Connection", "Boost", "Settings"]);
  await page.goto(`${agent.origin}/games/7`);
  await page.getByText("This game isn’t here any more").waitFor();
  assert.equal(await nav.getByRole("link", { name: "Games" }).getAttribute("aria-current"), "page");
  await page.context().close();
  await agent.close();
});
