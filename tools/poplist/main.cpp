// veskaloom-poplist: makes PoP list signing keys and builds signed PoP lists in any of their
// forms, for the edge simulator and tests. Not installed with the agent.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/utf8.hpp"
#include "list_input.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "platform/signals.hpp"
#include "pop_list_builder.hpp"

namespace {

using namespace veskaloom;
using namespace veskaloom::poplist;

// Upper limits for reading whole files into memory: 4096 bytes for a key file, and 16 << 20, or
// 16777216 bytes, for the JSON list.
constexpr std::size_t small_file_cap = 4096;
constexpr std::size_t input_cap = 16 << 20;

// Standard output may be a pipe whose reader is gone; that is a failure to report.
Result<void> print(std::string_view text) {
    // The flush belongs to the check: fwrite may only fill the buffer, and an error would
    // otherwise appear at exit, after success had been reported.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return platform::os_error("cannot write to standard output", errno);
    return {};
}

Result<Ed25519Seed> read_secret(const std::string& path) {
    const ByteBuffer bytes =
        VK_TRY(platform::read_file_capped(path, small_file_cap).context("cannot read " + path));
    // White space is trimmed because keygen() ends the file with a newline. The size is checked as
    // well as the Base64, since the copy below fills a seed of fixed length.
    Result<ByteBuffer> seed = from_base64(trim_white_space(as_text(bytes)));
    if (!seed || seed->size() != Ed25519Seed::size())
        return Error(path + " is not a PoP list secret key (Base64 of 32 bytes)", ErrorKind::invalid_data);
    Ed25519Seed secret;
    std::copy(seed->begin(), seed->end(), secret.data());
    secure_wipe(*seed);
    return secret;
}

Result<void> keygen(const std::string& secret_path) {
    Ed25519Seed seed;
    VK_TRY(platform::system_random().fill(seed.view()));
    std::string text = to_base64(seed.view()) + "\n";
    platform::NewFile file =
        VK_TRY(platform::NewFile::create(secret_path, 0600).context("cannot create " + secret_path));
    // The result is held back instead of tried at once, so that the encoded secret is wiped from
    // memory whether or not the write succeeded.
    Result<void> written = file.write_and_close(as_bytes(text));
    secure_wipe(text.data(), text.size());
    VK_TRY(std::move(written).context("cannot write " + secret_path));
    // Printed last, so a public key that appears on standard output has its secret already written
    // to the file.
    return print(to_base64(ed25519_keypair_from_seed(seed).public_key) + "\n");
}

Result<void> print_public_key(const std::string& secret_path) {
    const Ed25519Seed seed = VK_TRY(read_secret(secret_path));
    return print(to_base64(ed25519_keypair_from_seed(seed).public_key) + "\n");
}

// Reads and checks the input first, then makes one of three forms. The json form is unsigned and
// never touches the secret; text and raw sign the same encoded body and differ only in how body
// and signature are written out.
Result<void> build(const std::string& input, const std::string& form, const std::string& secret_path,
                   const std::string& output) {
    const ByteBuffer text =
        VK_TRY(platform::read_file_capped(input, input_cap).context("cannot read " + input));
    const ListSpec spec = VK_TRY(read_list_spec(as_text(text)).context(input));

    std::string produced;
    if (form == "json") {
        produced = VK_TRY(unsigned_pop_list_json(spec.list, spec.ports));
    } else {
        // Checked here and not by the command line parser, since whether a secret is needed
        // depends on the form.
        if (secret_path.empty()) return Error("--secret is needed to sign a list", ErrorKind::invalid_input);
        const Ed25519Seed seed = VK_TRY(read_secret(secret_path));
        ByteBuffer body = VK_TRY(encode_pop_list_body(spec.list, as_bytes(spec.note)));
        const SignedPopList signed_list = sign_pop_list(std::move(body), seed);
        if (form == "text") {
            produced = encode_signed_pop_list(signed_list) + "\n";
        } else {
            // The raw form is the body directly followed by the signature, with no separator or
            // newline, unlike the text form, which ends in a newline.
            produced.assign(as_text(signed_list.body));
            produced.append(as_text(signed_list.signature));
        }
    }
    // The list is complete by now, so an error in the input or the key leaves an existing output
    // file untouched.
    if (output.empty() || output == "-") return print(produced);
    return platform::write_file_atomically(output, as_bytes(produced), 0644)
        .context("cannot write " + output);
}

}  // namespace

int main(int argc, char** argv) {
    // With the signal ignored, writing to a closed pipe fails with an error that print() can
    // return, where the default would end the process silently.
    platform::ignore_broken_pipe_signal();
    CLI::App app{"Makes PoP list signing keys and signed PoP lists (for tests and the edge simulator)."};
    app.require_subcommand(1);

    // The three subcommands share these variables. That works because exactly one subcommand is
    // accepted per run, so just one of the --secret options can fill `secret`.
    std::string secret, input, form = "text", output;
    CLI::App* keygen_command = app.add_subcommand("keygen", "Make a signing key; prints the public key");
    keygen_command->add_option("--secret", secret, "File for the secret key (created, mode 0600)")
        ->required();
    CLI::App* public_command = app.add_subcommand("public-key", "Print the public key of a secret key");
    public_command->add_option("--secret", secret, "Secret key file")->required();
    CLI::App* build_command =
        app.add_subcommand("build", "Build a list from JSON and write one of its forms");
    build_command->add_option("input", input, "The list as JSON")->required();
    build_command->add_option("--form", form, "text (Base64, signed), raw (signed bytes) or json (unsigned)")
        ->check(CLI::IsMember({"text", "raw", "json"}));
    build_command->add_option("--secret", secret, "Secret key file (for text and raw)");
    build_command->add_option("--output,-o", output, "Output file (default: standard output)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // exit() prints the help or the message and gives 0 for a plain help request. Other codes
        // become 2, which keeps 1 for a command that was understood but failed.
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }

    // The last branch needs no test: one subcommand is required, so if it is neither of the first
    // two it is build.
    Result<void> done = keygen_command->parsed()   ? keygen(secret)
                        : public_command->parsed() ? print_public_key(secret)
                                                   : build(input, form, secret, output);
    if (!done) {
        std::cerr << "veskaloom-poplist: " << done.error().to_string() << "\n";
        return 1;
    }
    return 0;
}
