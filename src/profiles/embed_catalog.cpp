// Build step: reads the catalogue's profile files, runs the registry's own reading and
// validation over them, and writes a C++ source that embeds their texts. Any fault stops
// the build with the registry's report.
//
//     embed_catalog <output.cpp> <profile.toml>...

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "profiles/registry.hpp"

namespace fs = std::filesystem;
using namespace veskaloom::profiles;

namespace {

struct SourceFile {
    std::string stem;
    std::string text;
};

// One C string literal per line, so that the generated source stays readable; every byte
// outside printable ASCII is written as a three-digit octal escape.
std::string literal_lines(std::string_view text) {
    std::string out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
        out += "     \"";
        for (const char c : rest.substr(0, end)) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (byte < 0x20 || byte > 0x7e) {
                out += fmt::format("\\{:03o}", byte);
            } else {
                out += c;
            }
        }
        out += "\"\n";
        rest.remove_prefix(end);
    }
    return out;
}

std::string generate(const std::vector<SourceFile>& files) {
    std::string out =
        "// Generated at build time from src/profiles/catalog by embed_catalog; do not edit.\n"
        "#include \"profiles/catalog.hpp\"\n\n"
        "namespace veskaloom::profiles {\n\nnamespace {\n\nconstexpr CatalogEntry k_entries[] = {\n";
    for (const SourceFile& file : files)
        out += fmt::format("    {{\"{}\",\n{}    }},\n", file.stem, literal_lines(file.text));
    out +=
        "};\n\n}  // namespace\n\n"
        "std::span<const CatalogEntry> builtin_profile_texts() { return k_entries; }\n\n"
        "}  // namespace veskaloom::profiles\n";
    return out;
}

bool fail(const std::string& message) {
    fmt::print(stderr, "embed_catalog: {}\n", message);
    return false;
}

// Profile texts are a few kilobytes; anything near this is not a profile.
constexpr std::size_t k_max_text = 1 << 20;

bool read_file(const fs::path& path, SourceFile& file) {
    auto bytes = veskaloom::platform::read_file_capped(path, k_max_text);
    if (!bytes) return fail(fmt::format("cannot read {}: {}", path.string(), bytes.error().to_string()));
    file.stem = path.stem().string();
    file.text = std::string(veskaloom::as_text(*bytes));
    if (file.text.find('\r') != std::string::npos || !file.text.ends_with('\n'))
        return fail(fmt::format("{}: lines must end with a line feed only, the last one too",
                                path.filename().string()));
    return true;
}

// Leaves an unchanged output alone so that its dependants are not rebuilt.
bool write_if_changed(const fs::path& path, const std::string& text) {
    const auto old = veskaloom::platform::read_file_capped(path, text.size() + 1);
    if (old && veskaloom::as_text(*old) == text) return true;
    auto written = veskaloom::platform::write_file_atomically(path, veskaloom::as_bytes(text), 0644);
    if (!written) return fail(fmt::format("cannot write {}: {}", path.string(), written.error().to_string()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    veskaloom::platform::ignore_broken_pipe_signal();
    if (argc < 2) {
        fail("usage: embed_catalog <output.cpp> <profile.toml>...");
        return 2;
    }

    std::vector<SourceFile> files(static_cast<std::size_t>(argc - 2));
    for (int i = 2; i < argc; ++i)
        if (!read_file(argv[i], files[static_cast<std::size_t>(i - 2)])) return 1;
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.stem < b.stem; });

    std::vector<CatalogEntry> entries;
    for (const SourceFile& file : files) entries.push_back({file.stem, file.text});
    if (const LoadResult<Registry> built = build_registry(entries); built.is_error()) {
        fail(built.error().to_string());
        return 1;
    }

    return write_if_changed(argv[1], generate(files)) ? 0 : 1;
}
