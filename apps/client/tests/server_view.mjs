// A server as the agent's servers view writes it, with only what a case changes given: for the
// unit tests and the browser scripts alike.
export function serverView(fields = {}) {
  return {
    id: "5",
    name: "Survival",
    game: { profile: "minecraft-java", name: "Minecraft: Java Edition" },
    join: { kind: "hostname", address: "calm-fox.play.example.net" },
    local_target: "127.0.0.1:25565",
    state: "ready",
    problem: null,
    server_running: true,
    players_online: 0,
    players: [],
    local_ping_ms: 0.4,
    ports: [{ protocol: "tcp", public: null, count: 1, proxy_protocol: "off" }],
    needs_port: null,
    ...fields,
  };
}
