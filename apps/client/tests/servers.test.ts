import { describe, expect, it } from "vitest";
import {
  acceptedPort,
  joinAnswer,
  manageLink,
  portError,
  portSpan,
  proxySettings,
  publicPorts,
  runningHint,
  serverName,
  serverState,
  suggestedPort,
  type JoinFacts,
} from "../src/lib/servers";
import type { GameEntry } from "../src/lib/types";
import { location, server } from "./fixtures";

const running = (port: number, profile = "minecraft-java"): GameEntry => ({
  profile,
  name: "Minecraft",
  port,
  protocol: "tcp",
  running: true,
});

const facts = (fields: Partial<JoinFacts> = {}): JoinFacts => {
  const s = fields.server ?? server();
  return { state: "online", reachable: null, server: s, servers: [s], games: [], connections: null, ...fields };
};

describe("names and states", () => {
  it.each([
    ["Survival", "Survival"],
    ["", "Game 5"],
  ])("a server named %j reads %s", (name, shown) => {
    expect(serverName(server({ name }))).toBe(shown);
  });

  it.each([
    ["ready", 0, "Online", "Nobody playing"],
    ["ready", 3, "Online", "3 playing"],
    ["ready", null, "Online", ""],
    ["game_server_off", 0, "Offline", ""],
    ["needs_setup", 0, "Needs a fix", ""],
    ["what", 0, "Status unknown", ""],
  ] as const)("%s with %s players: %s, %j", (state, players, label, detail) => {
    const words = serverState(server({ state, players_online: players }));
    expect([words.label, words.detail]).toEqual([label, detail]);
  });
});

describe("can players join", () => {
  it.each([
    ["connecting", null, "Connecting…"],
    ["waiting_for_network", null, "Almost ready"],
    ["offline", true, "Your network may block us"],
    ["offline", false, "Can’t reach us"],
    ["no_locations", null, "No locations yet"],
    ["paused", null, "Your account is paused"],
    ["update_needed", null, "Update needed"],
    ["strange", null, "Status unknown"],
  ] as const)("status %s (website reachable: %s): %s", (state, reachable, headline) => {
    expect(joinAnswer(facts({ state, reachable })).headline).toBe(headline);
  });

  it("offline with the website reachable explains UDP port 7844", () => {
    expect(joinAnswer(facts({ state: "offline", reachable: true })).explanation).toContain("UDP port 7844");
  });

  it.each([
    ["game_server_not_answering", [running(25566)], "Wrong port", "fix"],
    ["game_server_not_answering", [], "Start your server", "change_port"],
    ["no_local_target", [running(25566)], "Set the port", "fix"],
    ["cannot_resolve", [], "Can’t find the computer", undefined],
    ["no_public_address", [], "No address yet", undefined],
    ["bedrock_server", [], "This is a Bedrock server", undefined],
    ["other", [], "Something’s wrong", undefined],
  ] as const)("problem %s: %s", (problem, games, headline, action) => {
    const answer = joinAnswer(facts({ server: server({ problem, state: "needs_setup" }), games: [...games] }));
    expect([answer.headline, answer.action]).toEqual([headline, action]);
  });

  it("a wrong port shows both ports", () => {
    const answer = joinAnswer(
      facts({ server: server({ problem: "game_server_not_answering" }), games: [running(25566)] }),
    );
    expect([answer.from, answer.to, answer.fixPort]).toEqual(["25565", "25566", 25566]);
  });

  it("without a target and a running game the answer asks for the port", () => {
    const answer = joinAnswer(facts({ server: server({ problem: "no_local_target", local_target: null }) }));
    expect([answer.text, answer.action]).toEqual(["Which port does your server use?", "set_port"]);
  });

  it.each([
    [true, 2, "Players can join", "2 playing"],
    [null, 2, "You’re online", "2 playing. We can’t check Minecraft: Java Edition’s server."],
    [null, 0, "You’re online", "We can’t check Minecraft: Java Edition’s server."],
  ] as const)("no problem, running %s, %s players: %s", (running, players, headline, text) => {
    const answer = joinAnswer(facts({ server: server({ server_running: running, players_online: players }) }));
    expect([answer.headline, answer.text]).toEqual([headline, text]);
  });

  it("a game without a name is 'your' server", () => {
    const answer = joinAnswer(facts({ server: server({ server_running: null, game: null }) }));
    expect(answer.text).toBe("We can’t check your server.");
  });

  it.each([
    ["no_answer", 100, "Frankfurt isn’t answering"],
    ["connected", 100, "Players can join"],
    ["no_answer", 600, "Players can join"],
  ] as const)("a recent move away from a location in state %s, %s s ago", (state, ago, headline) => {
    const connections = {
      locations: [location({ name: "fra", state }), location({ id: 2, name: "ams", in_use: true })],
      choice: null,
      last_switch: { from: "fra", to: "ams", gap_ms: 0, ago_s: ago },
    };
    expect(joinAnswer(facts({ connections })).headline).toBe(headline);
  });
});

describe("the suggested port", () => {
  it.each([
    ["a running game on another port", {}, [running(25566)], [], 25566],
    ["no running game", {}, [], [], null],
    ["the same port", {}, [running(25565)], [], null],
    ["another computer", { local_target: "nas:25565" }, [running(25566)], [], null],
    ["localhost", { local_target: "localhost:25565" }, [running(25566)], [], 25566],
    ["no target", { local_target: null }, [running(25566)], [], 25566],
    ["a game that needs another port", { needs_port: 25570 }, [running(25566)], [], null],
    ["a game that needs that port", { needs_port: 25566 }, [running(25566)], [], 25566],
    ["another server has it", {}, [running(25566)], [server({ id: "6", local_target: "127.0.0.1:25566" })], null],
    ["another game", {}, [running(25566, "terraria")], [], null],
  ] as const)("%s", (_, fields, games, others, port) => {
    const s = server(fields);
    expect(suggestedPort(s, [s, ...others], [...games])).toBe(port);
  });
});

describe("the running-game hint", () => {
  const games = [running(7777, "terraria"), running(25565)];
  it.each([
    ["a game no server covers", [server({ game: null, local_target: "127.0.0.1:1" })], [], "terraria"],
    ["hidden", [server({ game: null, local_target: "127.0.0.1:1" })], ["terraria"], "minecraft-java"],
    ["covered by profile and port", [server(), server({ game: { profile: "terraria", name: null } })], [], null],
    ["covered by a target's port", [server({ game: null, local_target: "127.0.0.1:7777" })], [], "minecraft-java"],
  ] as const)("%s", (_, servers, hidden, profile) => {
    expect(runningHint(games, [...servers], hidden)?.profile ?? null).toBe(profile);
  });
});

describe("the port form", () => {
  const ten = [{ public: "1.2.3.4:30000", count: 10 }];
  it.each([
    ["one port without address", [{ public: null, count: 1 }], 1],
    ["largest count without address", [{ public: null, count: 3 }], 3],
    ["a range", ten, 10],
    ["two ports", [{ public: "a:30000", count: 1 }, { public: "a:30005", count: 2 }], 7],
  ])("span: %s", (_, ports, span) => {
    expect(portSpan(ports)).toBe(span);
  });

  it.each([
    ["25565", 1, 25565],
    ["0", 1, null],
    ["65535", 1, 65535],
    ["65536", 1, null],
    ["65530", 10, null],
    ["65526", 10, 65526],
    ["", 1, null],
    ["12a", 1, null],
    ["-1", 1, null],
  ] as const)("%j with a span of %s", (text, span, port) => {
    expect(acceptedPort(text, span)).toBe(port);
  });

  it.each([
    ["bad_port", "Type a port from 1 to 65535."],
    ["own_port", "The host app uses that port itself. Choose the one your server uses."],
    ["stopping", "The host app isn’t answering. Start it, then try again."],
    ["whatever", "The port didn’t change. Try again."],
  ])("error %s", (code, sentence) => {
    expect(portError(code)).toBe(sentence);
  });
});

describe("ports and links", () => {
  it("one PROXY setting per protocol, from its first port", () => {
    const s = server({
      ports: [
        { protocol: "tcp", public: null, count: 1, proxy_protocol: "v1" },
        { protocol: "tcp", public: null, count: 1, proxy_protocol: "off" },
        { protocol: "udp", public: null, count: 1, proxy_protocol: "v2" },
      ],
    });
    expect(proxySettings(s)).toEqual([
      { protocol: "tcp", value: "v1" },
      { protocol: "udp", value: "v2" },
    ]);
  });

  it.each([
    ["ip_port", "1.2.3.4:30000", [{ protocol: "udp", public: "1.2.3.4:30000", count: 3, proxy_protocol: "off" }], ["1.2.3.4:30000 to 30002 UDP"]],
    ["hostname", "calm-fox.play.example.net", [{ protocol: "tcp", public: "1.2.3.4:30000", count: 1, proxy_protocol: "off" }], []],
    ["hostname", "calm-fox.play.example.net:30000", [{ protocol: "tcp", public: "1.2.3.4:30000", count: 1, proxy_protocol: "off" }], ["1.2.3.4:30000 TCP"]],
  ])("IP and port of a %s server at %s", (kind, address, ports, lines) => {
    expect(publicPorts(server({ join: { kind, address }, ports }))).toEqual(lines);
  });

  it.each([
    ["https://example.com/app", "https://example.com/tunnels/calm-fox.play.example.net"],
    [null, null],
  ])("manage link from %s", (site, link) => {
    expect(manageLink(server(), site)).toBe(link);
  });
});
