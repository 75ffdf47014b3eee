// Getting access: a one-time link is exchanged for the token and leaves the address bar; a used
// link, no link and a token the agent no longer takes each lead to their access screen.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppAgent, THEMES, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
let agent;

before(async () => {
  agent = await AppAgent.start();
});
after(async () => {
  await agent.close();
  await browser.close();
});

const heading = (page) => page.getByRole("heading", { level: 1 });

test("a link's ticket is exchanged once and removed from the address bar; a reload keeps access", async () => {
  const page = await openTab(browser, agent);
  const sessions = [];
  page.on("request", (request) => request.url().endsWith("/local/v1/session") && sessions.push(request));
  await page.goto(await agent.link("/settings"));
  await assert.doesNotReject(heading(page).filter({ hasText: "Settings" }).waitFor());
  assert.equal(page.url(), `${agent.origin}/settings`);
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].headers()["authorization"], undefined);

  await page.reload();
  await heading(page).filter({ hasText: "Settings" }).waitFor();
  assert.equal(sessions.length, 1);

  // The entry with the ticket was replaced: one step back is the tab's blank start.
  await page.goBack();
  assert.equal(page.url(), "about:blank");
  await page.context().close();
});

test("the same link in a second tab was already used", async () => {
  const link = await agent.link();
  const first = await openTab(browser, agent);
  await first.goto(link);
  await heading(first).filter({ hasText: "Games" }).waitFor();
  const second = await openTab(browser, agent);
  await second.goto(link);
  await heading(second).filter({ hasText: "This link was already used" }).waitFor();
  assert.ok(await second.getByText("Each link works once, for 10 minutes. That keeps your computer safe.").isVisible());
  assert.ok(await second.getByText("veskaloom open", { exact: true }).isVisible());
  assert.equal(second.url(), `${agent.origin}/`);
  for (const theme of THEMES) {
    await second.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
    await screenshots(second, "access-link-used");
  }
  await first.context().close();
  await second.context().close();
});

for (const [name, fragment] of [
  ["no fragment", ""],
  ["upper-case digits", `#ticket=${"AB".repeat(32)}`],
  ["63 digits", `#ticket=${"a".repeat(63)}`],
  ["another fragment", "#settings"],
]) {
  test(`a page opened with ${name} asks to be opened from the host app, and sends no ticket`, async () => {
    const page = await openTab(browser, agent);
    const sessions = [];
    page.on("request", (request) => request.url().endsWith("/local/v1/session") && sessions.push(request));
    await page.goto(`${agent.origin}/${fragment}`);
    await heading(page).filter({ hasText: "Open this page from the host app" }).waitFor();
    assert.ok(await page.getByText("This page only works when the host app opens it for you.").isVisible());
    assert.equal(page.url(), `${agent.origin}/`);
    assert.deepEqual(sessions, []);
    if (fragment === "") {
      for (const theme of THEMES) {
        await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
        await screenshots(page, "access-no-link");
      }
    }
    await page.context().close();
  });
}

test("a token the agent no longer takes is forgotten and the page asks to be opened again", async () => {
  const page = await openTab(browser, agent);
  await page.goto(await agent.link());
  await heading(page).filter({ hasText: "Games" }).waitFor();
  await agent.stop();
  await agent.resume({ newToken: true });
  await heading(page).filter({ hasText: "Open this page again" }).waitFor({ timeout: 15_000 });
  assert.ok(await page.getByText("This page lost its access. That happens when the host app was set up again.").isVisible());
  assert.equal(await page.evaluate(() => sessionStorage.getItem("veskaloom.token")), null);
  for (const theme of THEMES) {
    await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
    await screenshots(page, "access-expired");
  }
  await page.context().close();
});
