#pragma once
// haproxy as a PROXY-protocol consumer: a frontend on 127.0.0.1 with accept-proxy in front of one
// server, logging the player address each header names as "player ADDRESS:PORT".

#include <string>

#include "base/bytes.hpp"
#include "testkit/spawned_program.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {

inline std::string haproxy_config(u16 port, u16 server_port) {
    return "global\n"
           "    log stdout format raw local0 info\n"
           "defaults\n"
           "    mode tcp\n"
           "    log global\n"
           "    timeout connect 2s\n"
           "    timeout client 5s\n"
           "    timeout server 5s\n"
           "frontend players\n"
           "    bind 127.0.0.1:" +
           std::to_string(port) +
           " accept-proxy\n"
           "    log-format \"player %ci:%cp\"\n"
           "    default_backend game\n"
           "backend game\n"
           "    server game 127.0.0.1:" +
           std::to_string(server_port) + "\n";
}

// haproxy in the foreground (`program` is its path) listening on `port`.
inline SpawnedProgram start_haproxy(const TempDir& dir, const std::string& program, u16 port,
                                    u16 server_port) {
    write_text(dir / "haproxy.cfg", haproxy_config(port, server_port));
    return SpawnedProgram({program, "-db", "-f", (dir / "haproxy.cfg").string()}, dir / "haproxy.log");
}

}  // namespace veskaloom::test
