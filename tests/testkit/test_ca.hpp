#pragma once
// A certificate authority made for one test with the openssl command, the server certificates
// it issues, and the trust of it through SSL_CERT_FILE, the way a user would add a private CA.
// Nothing here turns certificate checks off.

#include <filesystem>
#include <string>
#include <vector>

namespace veskaloom::test {

struct ServerCertificate {
    std::filesystem::path certificate;  // PEM, signed by the CA that issued it
    std::filesystem::path private_key;  // PEM
};

class TestCa {
public:
    // Makes the CA's key and self-signed certificate in `dir` (which must exist), in files
    // named after `stem`. Throws std::runtime_error when the openssl command fails.
    explicit TestCa(std::filesystem::path dir, const std::string& stem = "ca");

    const std::filesystem::path& certificate() const { return certificate_; }

    // A server certificate for the given subject alternative names ("IP:127.0.0.1",
    // "DNS:localhost"), its files named after `stem`. Throws like the constructor.
    ServerCertificate issue(const std::string& stem,
                            const std::vector<std::string>& names = {"IP:127.0.0.1", "DNS:localhost"}) const;

private:
    std::filesystem::path dir_;
    std::filesystem::path certificate_;
    std::filesystem::path private_key_;
};

// Points SSL_CERT_FILE of this process at a CA's certificate while it lives, and puts the
// previous value back afterwards. Clients made while it lives trust that CA.
class TrustedCa {
public:
    explicit TrustedCa(const TestCa& ca);
    ~TrustedCa();
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;

private:
    bool had_value_ = false;
    std::string previous_;
};

}  // namespace veskaloom::test
