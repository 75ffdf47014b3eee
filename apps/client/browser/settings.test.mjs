// The settings screen: the theme choice survives a reload, and this computer's facts.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { hostname } from "node:os";
import { AppAgent, THEMES, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
after(() => browser.close());

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);

test("the theme is dark at first, and a chosen theme survives a reload", async () => {
  const agent = await AppAgent.start();
  const page = await openTab(browser, agent);
  await page.goto(await agent.link("/settings"));
  await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  assert.equal(await theme(page), "dark");
  assert.ok(await page.getByRole("radio", { name: "Dark" }).isChecked());

  await page.getByRole("radio", { name: "Light" }).check();
  assert.equal(await theme(page), "light");
  const [cookie] = (await page.context().cookies()).filter((c) => c.name === "veskaloom-theme");
  assert.equal(cookie.value, "light");
  assert.equal(cookie.path, "/");
  assert.equal(cookie.sameSite, "Lax");
  assert.ok(cookie.expires * 1000 > Date.now() + 364 * 86_400_000);

  await page.reload();
  await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  assert.equal(await theme(page), "light");
  assert.ok(await page.getByRole("radio", { name: "Light" }).isChecked());

  await page.getByRole("radio", { name: "Match device" }).check();
  assert.equal(await theme(page), "system");
  await page.context().close();
  await agent.close();
});

test("this computer: name, account, version, fingerprint and the settings file", async () => {
  const agent = await AppAgent.start();
  for (const chosen of THEMES) {
    const page = await openTab(browser, agent, { theme: chosen });
    await page.goto(await agent.link("/settings"));
    await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
    assert.equal(await theme(page), chosen);
    const facts = await page.locator("dl").innerText();
    for (const fact of ["Name", hostname(), "Account", "Mira’s games", "Version", "Fingerprint", "Settings file", "Restart after changes"]) {
      assert.ok(facts.includes(fact), `${fact} in ${facts}`);
    }
    assert.match(facts, /\/veskaloom-test-[^\s]+\/agent\.toml/);
    assert.match(facts, /\b[0-9a-f]{4}(-[0-9a-f]{4}){3,}\b|[0-9A-F]{2}(:[0-9A-F]{2})+/i);
    await screenshots(page, "settings");
    await page.context().close();
  }
  await agent.close();
});
