// The Games screen: its rows, the hint for a game that runs but is not added, and what it shows
// with no games or while offline, all from the real agent: the rows with the names and host
// names that the edge simulator's session info gives, the games it finds running by their
// ports, and the website's link from the claim.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { AppAgent, THEMES, launchBrowser, openTab, screenshots } from "./harness.mjs";

const browser = await launchBrowser();
after(() => browser.close());

const WEBSITE = "https://example.com";
const ADD_URL = `${WEBSITE}/tunnels/new`;

async function gamesTab(agent, options) {
  const page = await openTab(browser, agent, options);
  await page.goto(await agent.link("/"));
  await page.getByRole("heading", { level: 1, name: "Games" }).waitFor();
  return page;
}

// Server 5 is routed by its host name, which the edge gives with its name; server 6 is routed by
// a host name it does not have yet, and its game server does not run.
const NAMED_SERVERS = {
  tunnels: [
    { id: 5, protocol: "tcp", port: 25565, profile: "minecraft-java", label: "Survival", domain: "play.example.net", alias_port: 25565 },
    { id: 6, protocol: "tcp", port: 25600, alias_port: 25600 },
  ],
  agentToml: '[[tunnel]]\nid = "5"\nlocal = "127.0.0.1:25565"\n\n[[tunnel]]\nid = "6"\nlocal = "127.0.0.1:25600"\n',
  tcpServers: [25565],
};

test("each server: its name as a link, its address, its state and what is wrong", async () => {
  const agent = await AppAgent.start(NAMED_SERVERS);
  // Players are counted by address: the bridge's players share one.
  await agent.player(25565);
  for (const theme of THEMES) {
    const page = await gamesTab(agent, { theme });
    const first = page.getByRole("listitem").filter({ hasText: "Survival" });
    await first.getByText("1 playing").waitFor({ timeout: 30_000 });
    assert.ok((await first.innerText()).includes("Survival.play.example.net"), await first.innerText());
    assert.ok((await first.innerText()).includes("Online"));
    const second = page.getByRole("listitem").filter({ hasText: "Game 6" });
    await second.getByText("Start your server").waitFor({ timeout: 45_000 });
    assert.ok((await second.innerText()).includes("No address yet"), await second.innerText());
    assert.ok((await second.innerText()).includes("Offline"));
    await screenshots(page, "games");
    if (theme === "dark") {
      await page.getByRole("link", { name: "Survival" }).click();
      await page.getByRole("heading", { level: 1, name: "Survival" }).waitFor();
      assert.equal(new URL(page.url()).pathname, "/games/5");
    }
    await page.context().close();
  }
  await agent.gameServer("tcp", 25565, false);
  await agent.close();
});

// Minecraft is added and runs; Terraria runs on its usual port too, but is not added.
const MINECRAFT = {
  tunnels: [{ id: 5, protocol: "tcp", port: 25565, profile: "minecraft-java" }],
  agentToml: '[[tunnel]]\nid = "5"\nlocal = "127.0.0.1:25565"\n',
  tcpServers: [25565],
};

test("a running game that is not added gets a hint; hiding it lasts across a reload", async () => {
  const agent = await AppAgent.start({ ...MINECRAFT, tcpServers: [25565, 7777], website: WEBSITE });
  const page = await gamesTab(agent);
  const hint = page.getByRole("note");
  await hint.getByText("Terraria looks like it’s running").waitFor({ timeout: 30_000 });
  assert.equal(await hint.getByRole("link", { name: "Add on website" }).getAttribute("href"), `${ADD_URL}?game=terraria`);
  await screenshots(page, "games-hint");
  await hint.getByRole("button", { name: "Hide" }).click();
  await hint.waitFor({ state: "detached" });
  await page.reload();
  await page.getByRole("listitem").filter({ hasText: "Online" }).waitFor({ timeout: 30_000 });
  assert.equal(await page.getByText("looks like it’s running").count(), 0);
  await page.context().close();
  for (const port of [25565, 7777]) await agent.gameServer("tcp", port, false);
  await agent.close();
});

test("no games: where to add one, with the website's link or without", async () => {
  for (const [website, sentence, links] of [
    ["", "To add a game, sign in on the website. It shows up here by itself.", 0],
    [WEBSITE, "Add your game on the website. It shows up here by itself.", 1],
  ]) {
    const agent = await AppAgent.start({ website });
    const page = await gamesTab(agent);
    await page.getByText(sentence).waitFor();
    assert.equal(await page.getByRole("link", { name: "Add on website" }).count(), links);
    if (website) await screenshots(page, "games-empty");
    await page.context().close();
    await agent.close();
  }
});

test("offline: a notice that leads to Connection", async () => {
  const agent = await AppAgent.start(MINECRAFT);
  const page = await gamesTab(agent);
  await page.getByRole("listitem").filter({ hasText: "Online" }).waitFor({ timeout: 30_000 });
  for (const pop of [1, 2]) await agent.edge(`kill ${pop}`);
  // Offline once no location has answered for 30 s.
  await page.getByText("Can’t reach our locations").waitFor({ timeout: 60_000 });
  await screenshots(page, "games-offline");
  await page.getByRole("link", { name: "See why" }).click();
  await page.getByRole("heading", { level: 1, name: "Connection" }).waitFor();
  await page.context().close();
  await agent.gameServer("tcp", 25565, false);
  await agent.close();
});
