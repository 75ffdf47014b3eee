// The TLS half of the probe: OpenSSL over the probe's DeadlineStream through a BIO of our own,
// so that the handshake and every read share the probe's deadline.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <memory>

#include "agent/guard/probe.hpp"
#include "agent/guard/reply_reader.hpp"

namespace veskaloom::guard {
namespace {

constexpr const char* k_server_name = "localhost";

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

DeadlineStream& stream_of(BIO* bio) { return *static_cast<DeadlineStream*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ByteView bytes(reinterpret_cast<const u8*>(data), static_cast<std::size_t>(length));
    return stream_of(bio).write_all(bytes) ? length : -1;
}

int bio_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto got =
        stream_of(bio).read(MutableByteView(reinterpret_cast<u8*>(data), static_cast<std::size_t>(length)));
    if (!got) return -1;
    return static_cast<int>(*got);
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Built once and kept for the life of the process, as OpenSSL's own methods are.
const BIO_METHOD* deadline_stream_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "deadline stream");
        if (made == nullptr) return made;
        BIO_meth_set_write(made, bio_write);
        BIO_meth_set_read(made, bio_read);
        BIO_meth_set_ctrl(made, bio_ctrl);
        BIO_meth_set_create(made, bio_create);
        return made;
    }();
    return method;
}

// A client that takes whatever certificate the target shows: the probe only learns whether the
// target answers a join request, and sends nothing that needs protecting.
std::unique_ptr<SSL, SslFree> any_certificate_client(SSL_CTX* context, DeadlineStream& stream) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
    const BIO_METHOD* method = deadline_stream_method();
    if (!ssl || method == nullptr) return nullptr;
    // SSL_set_tlsext_host_name, without the macro's C cast.
    char* name = const_cast<char*>(k_server_name);
    if (SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name) != 1)
        return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, &stream);
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_connect_state(ssl.get());
    return ssl;
}

// The handshake runs inside the first write; interrupted system calls are retried below it.
bool write_request(SSL* ssl) {
    const std::string_view request = k_probe_request;
    return SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
}

}  // namespace

ProbeAnswer probe_https_join(platform::TcpStream stream) {
    std::unique_ptr<SSL_CTX, SslContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context) return ProbeAnswer::inconclusive;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    DeadlineStream deadline_stream(std::move(stream));
    const auto ssl = any_certificate_client(context.get(), deadline_stream);
    if (!ssl) {
        ERR_clear_error();
        return ProbeAnswer::inconclusive;
    }
    if (!write_request(ssl.get())) {
        ERR_clear_error();
        return ProbeAnswer::inconclusive;
    }
    const ByteBuffer reply = read_reply_head([&](MutableByteView chunk) -> std::optional<std::size_t> {
        const int got = SSL_read(ssl.get(), chunk.data(), static_cast<int>(chunk.size()));
        if (got <= 0) return std::nullopt;
        return static_cast<std::size_t>(got);
    });
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    return is_join_api_response(reply);
}

}  // namespace veskaloom::guard
