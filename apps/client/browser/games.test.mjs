// The Games screen: its rows, the hint for a game that runs but is not added, and what it shows
// with no games or while offline. A computer with no games is the real agent; the rows use the
// stand-in, since server names and host-name addresses come from the edge's session info, which
// the simulator does not describe.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { AppAgent, ScriptedAgent, stopAllAgents, THEMES, launchBrowser, openTab, screenshots, serverView } from "./harness.mjs";

const browser = await launchBrowser();
after(async () => {
  await browser.close();
  stopAllAgents();
});

const ADD_URL = "https://example.com/games/new";
const terraria = { profile: "terraria", name: "Terraria", port: 7777, protocol: "tcp", running: true };

async function gamesTab(agent, options) {
  const page = await openTab(browser, agent, options);
  await page.goto(await agent.link("/"));
  await page.getByRole("heading", { level: 1, name: "Games" }).waitFor();
  return page;
}

test("each server: its name as a link, its address, its state and what is wrong", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showServers([
    serverView({ players_online: 2 }),
    serverView({ id: "6", name: "", join: { kind: "hostname", address: null }, state: "game_server_off", problem: "game_server_not_answering" }),
  ]);
  await agent.showGames([], ADD_URL);
  for (const theme of THEMES) {
    const page = await gamesTab(agent, { theme });
    const first = page.getByRole("listitem").filter({ hasText: "Survival" });
    await first.getByText("2 playing").waitFor();
    assert.ok((await first.innerText()).includes("calm-fox.play.example.net"));
    assert.ok((await first.innerText()).includes("Online"));
    const second = page.getByRole("listitem").filter({ hasText: "Game 6" });
    await second.getByText("Start your server").waitFor();
    assert.ok((await second.innerText()).includes("No address yet"));
    assert.ok((await second.innerText()).includes("Offline"));
    assert.equal(await page.getByRole("link", { name: "Add on website" }).getAttribute("href"), ADD_URL);
    await screenshots(page, "games");
    if (theme === "dark") {
      await page.getByRole("link", { name: "Survival" }).click();
      await page.getByRole("heading", { level: 1, name: "Survival" }).waitFor();
      assert.equal(new URL(page.url()).pathname, "/games/5");
    }
    await page.context().close();
  }
  await agent.close();
});

test("a running game that is not added gets a hint; hiding it lasts across a reload", async () => {
  const agent = await ScriptedAgent.start("online");
  await agent.showServers([serverView()]);
  await agent.showGames([terraria], ADD_URL);
  const page = await gamesTab(agent);
  const hint = page.getByRole("note");
  await hint.getByText("Terraria looks like it’s running").waitFor();
  assert.equal(await hint.getByRole("link", { name: "Add on website" }).getAttribute("href"), `${ADD_URL}?game=terraria`);
  await screenshots(page, "games-hint");
  await hint.getByRole("button", { name: "Hide" }).click();
  await hint.waitFor({ state: "detached" });
  await page.reload();
  await page.getByText("Survival").waitFor();
  assert.equal(await page.getByText("looks like it’s running").count(), 0);
  await page.context().close();
  await agent.close();
});

test("the real agent with no games: where to add one", async () => {
  const agent = await AppAgent.start();
  const page = await gamesTab(agent);
  await page.getByText("To add a game, sign in on the website. It shows up here by itself.").waitFor();
  assert.equal(await page.getByRole("link", { name: "Add on website" }).count(), 0);
  await page.context().close();
  await agent.close();
});

test("no games: where to add one, with the website's link or without", async () => {
  const agent = await ScriptedAgent.start("online");
  const page = await gamesTab(agent);
  await page.getByText("To add a game, sign in on the website. It shows up here by itself.").waitFor();
  assert.equal(await page.getByRole("link", { name: "Add on website" }).count(), 0);
  await agent.showGames([], ADD_URL);
  await page.reload();
  await page.getByText("Add your game on the website. It shows up here by itself.").waitFor();
  assert.equal(await page.getByRole("link", { name: "Add on website" }).count(), 1);
  await screenshots(page, "games-empty");
  await page.context().close();
  await agent.close();
});

test("offline: a notice that leads to Connection", async () => {
  const agent = await ScriptedAgent.start("offline");
  await agent.showServers([serverView({ state: "offline", problem: "not_connected" })]);
  const page = await gamesTab(agent);
  await page.getByText("Can’t reach our locations").waitFor();
  await screenshots(page, "games-offline");
  await page.getByRole("link", { name: "See why" }).click();
  await page.getByRole("heading", { level: 1, name: "Connection" }).waitFor();
  await page.context().close();
  await agent.close();
});
