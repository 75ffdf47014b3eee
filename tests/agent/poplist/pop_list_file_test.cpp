/*
 * Checks how a PoP list is read from a file and decoded, and that the list tool writes what the
 * decoder accepts. A list comes signed, as raw bytes or Base64 text, or unsigned, as JSON. The
 * signed forms need a trusted key and the JSON form needs an explicit flag, and neither permission
 * stands in for the other. The decoding tests build their input as strings and compare whole error
 * messages, while the tool tests run the real program or call its builder and load the result.
 */
#include "agent/poplist/pop_list_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixture.hpp"
#include "platform/process.hpp"
#include "testkit/child_process.hpp"
#include "testkit/temp_dir.hpp"

namespace veskaloom::poplist {
namespace {

namespace fs = std::filesystem;
using namespace poplist::test;
using veskaloom::test::TempDir;

// Stands for a setup without trusted keys, and is also the fallback when parsing keys fails.
const std::vector<Ed25519PublicKey> no_keys;

// A list that decodes gives "loaded", so a table of errors can also hold a case that is expected
// to succeed.
std::string decode_error(std::string_view data, std::span<const Ed25519PublicKey> keys, bool allow_unsigned) {
    Result<LoadedPopList> loaded = decode_pop_list(as_bytes(data), "pops.src", keys, allow_unsigned);
    return loaded ? "loaded" : loaded.error().to_string();
}

std::string key_text(u8 fill) { return to_base64(test_key(fill).public_key); }

// The serial is passed as text, so a test can put in a value that does not fit, such as -1.
std::string unsigned_file(const std::string& pops, const std::string& serial = "4") {
    return "{\"serial\": " + serial + ", \"pops\": [" + pops + "]}";
}

// The extra text goes inside the object after the last field, so it must begin with a comma. It
// may repeat a field that is already there, which is how the duplicate case is made.
std::string unsigned_pop(const std::string& id, const std::string& extra = "") {
    return "{\"id\": " + id + ", \"addr\": \"203.0.113.7\", \"key\": \"" + key_text(9) + "\"" + extra + "}";
}

TEST(DecodePopList, SignedTextAndRawBytes) {
    const auto key = test_key(1);
    const std::vector<Ed25519PublicKey> keys{key.public_key};
    const SignedPopList list = signed_sample(6, key);

    // Raw form: the signature follows the body directly.
    ByteBuffer raw = list.body;
    raw.insert(raw.end(), list.signature.begin(), list.signature.end());
    // White space on both sides of the text must not matter.
    const std::string text = "\n  " + encode_signed_pop_list(list) + "\n";
    for (ByteView data : {ByteView(raw), as_bytes(text)}) {
        Result<LoadedPopList> loaded = decode_pop_list(data, "https://x/v1/poplist", keys, false);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->list, sample_list(6));
        EXPECT_EQ(loaded->source, "https://x/v1/poplist");
        EXPECT_EQ(loaded->signed_list, list);
        EXPECT_TRUE(loaded->ports.empty());
    }

    // Allowing unsigned lists does not let a signed list through unchecked: without a key it is
    // still refused.
    EXPECT_EQ(decode_error(text, no_keys, true),
              "pops.src is a signed PoP list but no PoP list key is configured. Add one with "
              "--pop-list-key or [poplist] trusted_keys");
    // A blank file does not look like JSON, so it is treated as signed. The missing key is
    // reported before any attempt to decode the content.
    EXPECT_EQ(decode_error("   \n", no_keys, false),
              "pops.src is a signed PoP list but no PoP list key is configured. Add one with "
              "--pop-list-key or [poplist] trusted_keys");
    const std::vector<Ed25519PublicKey> other{test_key(2).public_key};
    EXPECT_EQ(decode_error(text, other, false), "pops.src: PoP list signature does not verify");
    // These three inputs fail in different ways. Bytes that are not text fail the signature check,
    // text outside the Base64 alphabet fails decoding, and "GSPL", which as Base64 holds just
    // three bytes, is reported as truncated.
    EXPECT_EQ(decode_error("\xff\xfe", keys, false), "pops.src: PoP list signature does not verify");
    EXPECT_EQ(decode_error("not base64!", keys, false), "pops.src: PoP list body: invalid field: base64");
    EXPECT_EQ(decode_error("GSPL", keys, false), "pops.src: PoP list body: message truncated");
}

TEST(DecodePopList, UnsignedFormNeedsTheFlag) {
    const std::string file = unsigned_file(unsigned_pop("3"));
    const std::vector<Ed25519PublicKey> keys{test_key(1).public_key};
    // The JSON form is recognised even behind white space. Having a trusted key configured does
    // not make it acceptable.
    EXPECT_EQ(decode_error(" \n" + file, keys, false),
              "pops.src is an unsigned PoP list. It is accepted only for testing, with --insecure-pop-list");
    Result<LoadedPopList> loaded = decode_pop_list(as_bytes(file), "pops.src", keys, true);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Without a signed form the list cannot be written to the cache, because save_pop_cache skips
    // such lists.
    EXPECT_FALSE(loaded->signed_list);
    EXPECT_EQ(loaded->list.serial, 4u);
    // The JSON has no value for this field here, so it stays 0.
    EXPECT_EQ(loaded->list.second_header_value, 0u);
    ASSERT_EQ(loaded->list.entries.size(), 1u);
    const PopEntry& entry = loaded->list.entries[0];
    EXPECT_EQ(entry.id, 3);
    EXPECT_EQ(entry.state, PopState::active);
    EXPECT_EQ(entry.key, test_key(9).public_key);
    EXPECT_EQ(entry.ipv4, std::vector{Ipv4Address(203, 0, 113, 7)});
    EXPECT_TRUE(entry.name.empty() && entry.region.empty() && entry.site.empty() && entry.spare.empty());
}

TEST(DecodePopList, UnsignedFields) {
    // The first part has 8 characters but 10 bytes in UTF-8, so a limit counted in bytes would cut
    // at a different place than one counted in characters.
    const std::string name70 = "Ünïcode-" + std::string(62, 'n');  // 70 characters
    // The three entries cover different ways to fill the fields: values that are too long, a zero
    // or null in place of a value, and an array with the fields in fixed order (id, name, address,
    // port, key, state).
    const std::string file = unsigned_file(
        unsigned_pop("1", ", \"port\": 9000, \"state\": \"draining\", \"name\": \"" + name70 +
                              "\", \"region\": \"" + name70 + "\", \"site\": \"" + name70 + "\"") +
        ", " + unsigned_pop("2", ", \"port\": 0, \"state\": null, \"name\": null") + ", " +
        "[5, \"array form\", \"198.51.100.5\", 7000, \"" + key_text(8) + "\", \"retired\"]");
    Result<LoadedPopList> loaded = decode_pop_list(as_bytes(file), "pops.src", no_keys, true);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const auto& entries = loaded->list.entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].state, PopState::draining);
    // Cut to 64 characters: the 8 of the first part and 56 of the 62 that follow. The region is
    // cut in the same way, while the site keeps its 70.
    EXPECT_EQ(entries[0].name, "Ünïcode-" + std::string(56, 'n'));
    EXPECT_EQ(entries[0].region, entries[0].name);
    EXPECT_EQ(entries[0].site, name70);
    // A null state counts as a missing one and gives the default.
    EXPECT_EQ(entries[1].state, PopState::active);
    EXPECT_EQ(entries[2].name, "array form");
    EXPECT_EQ(entries[2].state, PopState::retired);
    // Port 0 means that no port was given, so PoP 2 is absent from the map.
    EXPECT_EQ(loaded->ports, (std::map<u16, u16>{{1, 9000}, {5, 7000}}));
}

TEST(DecodePopList, UnsignedErrors) {
    const std::string invalid = "pops.src: not a valid PoP list JSON file: ";
    // Errors name an entry by its id ("PoP 7") once its fields are read, and by its position ("pop
    // 0") before that. So 32768, which fits a u16, is out of range, while 70000 is already a type
    // error. A repeated PoP id loads, but a repeated field does not. Column 115 is the end of the
    // second "id": 23 characters open the file and 92 more lead up to its closing quote.
    const struct {
        std::string file;
        std::string expected;
    } cases[] = {
        {unsigned_file(unsigned_pop("0")), "pops.src: PoP id 0 is out of range (1-32767)"},
        {unsigned_file(unsigned_pop("32768")), "pops.src: PoP id 32768 is out of range (1-32767)"},
        {unsigned_file(unsigned_pop("32767") + "," + unsigned_pop("32767")), "loaded"},
        {unsigned_file("{\"id\": 7, \"addr\": \"203.0.113.7\", \"key\": \"" + to_base64(ByteBuffer(33, 1)) +
                       "\"}"),
         "pops.src: PoP 7 key is not base64 of 32 bytes"},
        {unsigned_file(unsigned_pop("7", ", \"state\": \"gone\\n\"")),
         "pops.src: PoP 7 has unknown state \"gone\\n\""},
        {unsigned_file(unsigned_pop("7", ", \"extra\": 1")), invalid + "pop 0: unknown field `extra`"},
        {unsigned_file(unsigned_pop("7", ", \"id\": 8")),
         invalid + "duplicate field `id` at line 1 column 115"},
        {"{\"pops\": []}", invalid + "missing field `serial`"},
        {"{\"serial\": 1, \"pops\": [], \"x\": 2}", invalid + "unknown field `x`"},
        {unsigned_file(unsigned_pop("70000")), invalid + "pop 0: invalid type for field `id`, expected u16"},
        {unsigned_file(unsigned_pop("1"), "-1"), invalid + "invalid type for field `serial`, expected u64"},
        {unsigned_file("{\"id\": 1, \"addr\": \"1.2.3\", \"key\": \"" + key_text(1) + "\"}"),
         invalid + "pop 0: invalid IPv4 address `1.2.3` in field `addr`"},
        {unsigned_file("{\"id\": 1, \"key\": \"" + key_text(1) + "\"}"),
         invalid + "pop 0: missing field `addr`"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.file, no_keys, true), c.expected) << c.file;

    std::string many;
    // Gives 1025 valid entries with different ids, so their number is the one thing wrong. The
    // comma goes before each entry except the first.
    for (int i = 1; i <= 1025; ++i) many += (i > 1 ? "," : "") + unsigned_pop(std::to_string(i));
    EXPECT_EQ(decode_error(unsigned_file(many), no_keys, true), "pops.src: too many PoPs");
    // Looks for the prefix alone, because the rest of the message depends on how the parser
    // describes the text that breaks off.
    EXPECT_NE(decode_error("{\"serial\": 1,", no_keys, true).find(invalid), std::string::npos);
}

TEST(ReadPopListFile, CapAndFileKinds) {
    TempDir dir;
    const fs::path exact = dir / "exact";
    const fs::path over = dir / "over";
    // The stream is a temporary, closed at the end of the statement, so the whole content is in
    // the file before it is read.
    std::ofstream(exact, std::ios::binary) << std::string(pop_list_file_cap, 'A');
    std::ofstream(over, std::ios::binary) << std::string(pop_list_file_cap + 1, 'A');
    EXPECT_EQ(read_pop_list_file(exact).value_or(ByteBuffer{}).size(), pop_list_file_cap);
    // One byte over the cap is an error here and not a cut, so a caller never gets part of a list.
    Result<ByteBuffer> too_large = read_pop_list_file(over);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(), "PoP list " + over.string() + " is too large");

    const fs::path fifo = dir / "fifo";
    // Nothing ever opens the writing end, so an ordinary blocking open for reading would wait
    // forever. The read must find out what kind of file this is without getting stuck.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Result<ByteBuffer> from_fifo = read_pop_list_file(fifo);
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error().to_string(),
              "cannot read PoP list " + fifo.string() + ": not a regular file");

    Result<ByteBuffer> missing = read_pop_list_file(dir / "missing");
    ASSERT_FALSE(missing);
    // The kind stays available next to the message, so a caller can tell a missing file from one
    // that cannot be read.
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    EXPECT_TRUE(missing.error().to_string().starts_with("cannot read PoP list "));
}

// The list tool's output, in each of its forms, loads back as the list it was given.
TEST(ListTool, ListsLoadInAllThreeForms) {
    TempDir dir;
    const std::string tool = VESKALOOM_POPLIST_TOOL;
    // Runs the tool and returns what it printed. A failed run is recorded here and gives an empty
    // string, so the test goes on and its later checks fail as well.
    auto run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), tool);
        Result<platform::ProgramOutput> output = platform::run_program(argv, std::chrono::seconds(30));
        EXPECT_TRUE(output && output->exit_code == 0) << (output ? output->err : output.error().to_string());
        return output ? output->out : std::string();
    };
    const std::string secret = (dir / "signing.key").string();
    const std::string public_text = run({"keygen", "--secret", secret});
    // The public key is worked out again from the stored secret and must match what keygen
    // printed.
    EXPECT_EQ(run({"public-key", "--secret", secret}), public_text);
    struct stat info {};
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    // The secret key can be read and written by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::vector<std::string> key_texts{public_text};
    // The printed key goes through the parser for configured keys, so the tool's output is shown
    // to be usable as a setting. If parsing fails the result is empty, and the count below catches
    // it.
    const std::vector<Ed25519PublicKey> keys = parse_trusted_pop_list_keys(key_texts).value_or(no_keys);
    ASSERT_EQ(keys.size(), 1u);

    const std::string input = (dir / "list.json").string();
    // The raw string is interrupted twice to put in a key. The second PoP leaves out the optional
    // fields, so the tool must cope with that too.
    veskaloom::test::write_text(input, R"({"serial": 12, "second_header_value": 3, "note": "hello",
        "pops": [{"id": 1, "state": "active", "key": ")" +
                                           key_text(1) + R"(", "name": "Frankfurt",
                  "region": "eu", "spare": "s", "site": "fra", "ipv4": ["203.0.113.10", "203.0.113.11"],
                  "ipv6": ["2001:db8::10"], "routed": [{"value": 5, "addr": "192.0.2.1"}], "port": 7000},
                 {"id": 2, "state": "retired", "key": ")" +
                                           key_text(2) + R"(", "ipv4": ["198.51.100.2"]}]})");

    for (const char* form : {"text", "raw", "json"}) {
        const std::string output = (dir / (std::string("list.") + form)).string();
        run({"build", input, "--form", form, "--secret", secret, "--output", output});
        Result<ByteBuffer> bytes = read_pop_list_file(output);
        ASSERT_TRUE(bytes);
        // Unsigned lists are allowed for the JSON form alone. The text and raw forms must
        // therefore load through their signature.
        const bool is_json = std::string_view(form) == "json";
        Result<LoadedPopList> loaded = decode_pop_list(*bytes, output, keys, is_json);
        ASSERT_TRUE(loaded) << form << ": " << loaded.error().to_string();
        const auto& entries = loaded->list.entries;
        ASSERT_EQ(entries.size(), 2u) << form;
        EXPECT_EQ(loaded->list.serial, 12u);
        EXPECT_EQ(entries[0].name, "Frankfurt");
        EXPECT_EQ(entries[0].site, "fra");
        EXPECT_EQ(entries[1].state, PopState::retired);
        EXPECT_EQ(entries[0].key, test_key(1).public_key);
        EXPECT_EQ(loaded->signed_list.has_value(), !is_json);
        // Ports travel in the JSON form. The other branch checks fields that it leaves out, such
        // as the second header value. PoP 2 has no port and so no entry in the map.
        if (is_json) {
            EXPECT_EQ(loaded->ports, (std::map<u16, u16>{{1, 7000}}));
        } else {
            EXPECT_EQ(loaded->list.second_header_value, 3u);
            EXPECT_EQ(entries[0].ipv4.size(), 2u);
            EXPECT_EQ(entries[0].ipv6.size(), 1u);
            EXPECT_EQ(entries[0].routed, (std::vector<RoutedAddress>{{5, Ipv4Address(192, 0, 2, 1)}}));
            EXPECT_EQ(entries[0].spare, "s");
        }
    }
}

// The list tool's JSON form is the agent's unsigned form: what it writes loads back, and a list
// the agent would refuse in that form is refused when it is written.
TEST(ListTool, JsonFormIsWhatTheAgentReads) {
    PopList list = sample_list(4);
    // Adds the highest id the form can hold, with a state the sample list lacks, so active,
    // draining and retired each make the trip.
    list.entries.push_back(sample_entry(32767));
    list.entries.back().state = PopState::retired;
    Result<std::string> written = unsigned_pop_list_json(list, {{1, 7000}});
    ASSERT_TRUE(written) << written.error().to_string();
    Result<LoadedPopList> loaded = decode_pop_list(as_bytes(*written), "list.json", no_keys, true);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_EQ(loaded->list.entries.size(), 3u);
    EXPECT_EQ(loaded->list.entries[1].state, PopState::draining);
    EXPECT_EQ(loaded->list.entries[2].id, 32767);
    EXPECT_EQ(loaded->list.entries[2].state, PopState::retired);

    // In each case either the id or the state is wrong, never both, so the error can have one
    // cause.
    const struct {
        const char* name;
        u16 id;
        PopState state;
        const char* error;
    } refused[] = {
        {"id above 32767", 32768, PopState::active, "PoP 32768: the JSON form holds ids 1 to 32767"},
        {"id 0", 0, PopState::active, "PoP 0: the JSON form holds ids 1 to 32767"},
        {"unknown state", 9, PopState::unknown, "PoP 9: the JSON form has no unknown state"},
    };
    for (const auto& c : refused) {
        PopList broken = sample_list(4);
        // The bad entry follows two good ones, and the message must name the bad one.
        broken.entries.push_back(sample_entry(c.id));
        broken.entries.back().state = c.state;
        Result<std::string> refusal = unsigned_pop_list_json(broken, {});
        ASSERT_TRUE(refusal.is_error()) << c.name;
        EXPECT_EQ(refusal.error().to_string(), c.error) << c.name;
    }
}

// A key printed into a pipe nobody reads is a failure the tool reports, not a signal that
// ends it.
TEST(ListTool, StandardOutputNobodyReadsIsAReportedFailure) {
    TempDir dir;
    const std::string secret = (dir / "signing.key").string();
    int ends[2];
    // The reading end is closed before the child starts, so neither process holds it and every
    // write to the pipe fails.
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // The child replaces its standard output with the pipe and then becomes the tool. The signal
    // is set back to its default because an ignored signal stays ignored in the program that exec
    // starts, which would hide whether the tool deals with it itself.
    veskaloom::test::ChildProcess child([&] {
        ::signal(SIGPIPE, SIG_DFL);  // as a program starts
        ::dup2(ends[1], STDOUT_FILENO);
        // Keeps the tool's error message out of the test's own output.
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDERR_FILENO);
        ::execl(VESKALOOM_POPLIST_TOOL, VESKALOOM_POPLIST_TOOL, "keygen", "--secret", secret.c_str(),
                nullptr);
        // Reached only if the tool could not be started. It differs from the expected 1, so that
        // cannot pass as a reported failure.
        return 127;
    });
    ::close(ends[1]);
    // Exit status 1 is the tool's own report of the failed write.
    EXPECT_EQ(child.wait(), 1);
}

}  // namespace
}  // namespace veskaloom::poplist
