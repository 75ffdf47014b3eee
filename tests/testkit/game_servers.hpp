#pragma once
// Real game servers from Debian as counterparts (a Luanti server, an OpenTTD dedicated server)
// on 127.0.0.1, and the first packets their clients and server browsers send with what the
// servers answer.

#include <chrono>
#include <string>

#include "base/bytes.hpp"
#include "testkit/local_servers.hpp"
#include "testkit/spawned_program.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::test {

inline constexpr u16 k_luanti_port = 30000;
inline constexpr u16 k_openttd_port = 3979;

// The protocol id, no peer id yet, channel 0, and a reliable packet (sequence 65500) that
// holds an empty original packet: what a Luanti client sends first.
inline const ByteBuffer k_luanti_hello{0x4f, 0x45, 0x74, 0x03, 0x00, 0x00, 0x00, 0x03, 0xff, 0xdc, 0x01};

// The server's answer to the hello: the protocol id, then a reliable control packet that gives
// the client its peer id.
inline bool is_luanti_peer_id(ByteView answer) {
    return answer.size() >= 14 &&
           ByteBuffer(answer.begin(), answer.begin() + 4) ==
               ByteBuffer(k_luanti_hello.begin(), k_luanti_hello.begin() + 4) &&
           answer[7] == 0x03 && answer[10] == 0x00 && answer[11] == 0x01;
}

// OpenTTD over TCP: PACKET_CLIENT_GAME_INFO (size 3, little-endian, then type 7), answered by
// PACKET_SERVER_GAME_INFO (type 6, its size first). Over UDP: PACKET_UDP_CLIENT_FIND_SERVER, answered by
// PACKET_UDP_SERVER_RESPONSE.
inline const ByteBuffer k_openttd_game_info_request{0x03, 0x00, 0x07};
inline constexpr u8 k_openttd_game_info_type = 6;
inline const ByteBuffer k_openttd_find_server{0x03, 0x00, 0x00};
inline const ByteBuffer k_openttd_server_response{0x03, 0x00, 0x01};

// Asks an OpenTTD server for its game info over the connected TCP `socket`: the type of the
// packet that answers, once it came whole (0 when none did).
inline u8 openttd_game_info_answer(int socket) {
    if (!send_all(socket, k_openttd_game_info_request)) return 0;
    const ByteBuffer header = receive_exactly(socket, 3);
    if (header.size() != 3) return 0;
    const std::size_t size = header[0] | (std::size_t{header[1]} << 8);
    if (size < 3 || receive_exactly(socket, size - 3).size() != size - 3) return 0;
    return header[2];
}

// A Luanti server (`program`) on 127.0.0.1 with its settings and world in `dir`, started in
// `dir` with its log there; its log says k_luanti_ready once it listens.
inline SpawnedProgram start_luanti(const TempDir& dir, const std::string& program, u16 port = k_luanti_port) {
    write_text(dir / "minetest.conf", "bind_address = 127.0.0.1\nserver_announce = false\n");
    return {{program, "--config", (dir / "minetest.conf").string(), "--port", std::to_string(port), "--world",
             (dir / "world").string(), "--gameid", "minetest"},
            dir / "minetest.log",
            dir.path()};
}
inline constexpr std::string_view k_luanti_ready = "listening on";

// An OpenTTD dedicated server (`program`) on 127.0.0.1 with its settings in `dir`; its log says
// k_openttd_ready once it serves.
inline SpawnedProgram start_openttd(const TempDir& dir, const std::string& program,
                                    u16 port = k_openttd_port) {
    return {{program, "-D", "127.0.0.1:" + std::to_string(port), "-c", (dir / "server.cfg").string()},
            dir / "openttd.log",
            dir.path()};
}
inline constexpr std::string_view k_openttd_ready = "starting game";

}  // namespace veskaloom::test
