#pragma once
// The PoP list over HTTP/1.1 on loopback: GET "/v1/poplist" answers with the signed list text
// that the provider makes at that moment, so a refresh sees every change made since.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace veskaloom::edgesim {

inline constexpr std::string_view k_pop_list_path = "/v1/poplist";

using ListProvider = std::function<Result<std::string>()>;

class ListServer {
public:
    ListServer(boost::asio::io_context& io, ListProvider provider);

    // Listens on 127.0.0.1:`port` (0: any free port).
    Result<void> listen(u16 port);
    u16 port() const;
    void close();

private:
    void accept();

    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const ListProvider> provider_;
};

}  // namespace veskaloom::edgesim
