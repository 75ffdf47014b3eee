/*
 * Makes P-256 keys and certificates by running openssl as a child process, and points this
 * process's trust at a CA made that way. new_certificate builds the argument list; run_openssl
 * runs it and turns a failure into an exception. The TestCa constructor leaves its key and
 * certificate on disk and issue signs with those files, so they must stay in place. TrustedCa
 * changes the environment, which the whole process shares.
 */
#include "testkit/test_ca.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace veskaloom::test {

namespace {

constexpr const char* k_cert_file_variable = "SSL_CERT_FILE";

// Runs openssl with `arguments` (no shell), its output going to `log`; throws unless it ends
// with status 0.
void run_openssl(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<std::string> words{"openssl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and
    // outlive the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The child opens the log as standard output, then copies that descriptor to standard error.
    // Appending keeps the constructor's output when issue later writes to the same log.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: after a failed spawn pid may still be -1, and waitpid would then wait for
    // any child of the process.
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl " + arguments.front() + " failed; see " + log.string());
}

// A P-256 key and a certificate valid for two days; `extra` adds the signer and extensions.
std::vector<std::string> new_certificate(const std::filesystem::path& key,
                                         const std::filesystem::path& certificate, const std::string& subject,
                                         const std::vector<std::string>& extra) {
    // The empty configuration keeps the machine's own openssl settings out, and -nodes leaves the
    // key unencrypted, so no passphrase is asked for.
    std::vector<std::string> arguments{"req", "-x509", "-nodes", "-config", "/dev/null"};
    const std::pair<std::string, std::string> options[] = {
        {"-newkey", "ec"},
        {"-pkeyopt", "ec_paramgen_curve:P-256"},
        {"-keyout", key.string()},
        {"-out", certificate.string()},
        {"-days", "2"},
        {"-subj", "/CN=" + subject},
    };
    for (const auto& [option, value] : options) arguments.insert(arguments.end(), {option, value});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

}  // namespace

TestCa::TestCa(std::filesystem::path dir, const std::string& stem)
    : dir_(std::move(dir)), certificate_(dir_ / (stem + ".pem")), private_key_(dir_ / (stem + ".key")) {
    run_openssl(new_certificate(private_key_, certificate_, "Veskaloom test " + stem,
                                {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"}),
                dir_ / "openssl.log");
}

ServerCertificate TestCa::issue(const std::string& stem, const std::vector<std::string>& names) const {
    std::string alternative_names = "subjectAltName=";
    for (const std::string& name : names) alternative_names += (&name == &names.front() ? "" : ",") + name;
    // stem must differ from the CA's own, or the new files would replace its key and certificate.
    ServerCertificate issued{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
    run_openssl(new_certificate(issued.private_key, issued.certificate, stem,
                                {"-CA", certificate_.string(), "-CAkey", private_key_.string(), "-addext",
                                 alternative_names, "-addext", "basicConstraints=critical,CA:FALSE",
                                 "-addext", "extendedKeyUsage=serverAuth"}),
                dir_ / "openssl.log");
    return issued;
}

TrustedCa::TrustedCa(const TestCa& ca) {
    // The value is copied because setenv may invalidate the pointer from getenv; had_value_ tells
    // the destructor whether to restore or to unset.
    if (const char* value = std::getenv(k_cert_file_variable)) {
        had_value_ = true;
        previous_ = value;
    }
    ::setenv(k_cert_file_variable, ca.certificate().c_str(), 1);
}

TrustedCa::~TrustedCa() {
    if (had_value_)
        ::setenv(k_cert_file_variable, previous_.c_str(), 1);
    else
        ::unsetenv(k_cert_file_variable);
}

}  // namespace veskaloom::test
