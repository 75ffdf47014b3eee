/*
 * Prepares agent starts in temporary folders and checks what comes out: the link manager,
 * identity, claim, trusted keys, warnings and log lines, or the exact error. A start makes its
 * folders and takes the lock on the runtime folder before it touches any state, then gets its PoPs
 * from edge pairs or a list. The prepared start owns that lock, so a test must let go of one start
 * before it can prepare the next. The last test goes through run_agent and checks that a run that
 * fails gives the lock back.
 */
#include "agent/start/run_agent.hpp"

#include <gtest/gtest.h>

#include "agent/poplist/pop_list.hpp"
#include "agent/start/pop_sources.hpp"
#include "agent/state/claim.hpp"
#include "agent/state/last_links.hpp"
#include "agent/state/locations.hpp"
#include "base/key_text.hpp"
#include "platform/file_lock.hpp"
#include "start_fixture.hpp"
#include "testkit/answering_status_server.hpp"
#include "testkit/log_capture.hpp"

namespace veskaloom::start {
namespace {

namespace fs = std::filesystem;
using test::write_text;

const std::string k_not_claimed = "this agent is not claimed yet; run `veskaloom claim`";

class Start : public test::StartFolder {
protected:
    // Uses the fixture's paths and config as they stand at the call, so tests change them first.
    // `hosted` allows a start with no PoP list at all.
    Result<PreparedStart> prepare(const cli::RunArgs& args, bool hosted = false) {
        runtime::HostOptions host;
        host.start_without_pops = hosted;
        return prepare_agent_start(args, paths, config, std::move(host));
    }
    // One PoP given on the command line.
    cli::RunArgs one_edge() const {
        // The key file is written anew on each call, next to the address it belongs to. An edge
        // pair needs no list, signature or cache, so tests about other things can use it to get
        // past the choice of PoPs.
        write_text(dir / "pop.key", test::pop_key_text(3));
        cli::RunArgs args;
        args.edge = {"127.0.0.1:7000"};
        args.pop_key = {dir / "pop.key"};
        return args;
    }
    std::vector<std::string> log() { return test::LogCapture::instance().take(); }
};

TEST_F(Start, ASecondAgentOnTheRuntimeFolderIsRefusedBeforeAnyStateIsTouched) {
    // The lock file lives in this folder, so the folder has to exist before the test can take the
    // lock as a running agent would.
    ASSERT_TRUE(platform::ensure_private_dir(paths.runtime_dir));
    Result<platform::LockFile> opened = platform::LockFile::open(paths.runtime_dir / "agent.lock");
    ASSERT_TRUE(opened);
    // Held in an optional so that the test can let go of the lock midway with reset().
    std::optional<platform::LockFile> running(opened.release_value());
    ASSERT_TRUE(running->try_lock());

    Result<PreparedStart> second = prepare(one_edge());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "another Veskaloom agent is already running with runtime directory " +
                  paths.runtime_dir.string() + ". Stop it first (or use `veskaloom status`)");
    // The refused start must not have made an identity, which shows that the lock comes before the
    // state.
    EXPECT_FALSE(fs::exists(paths.state_dir / "identity.key"));

    running.reset();
    // Stays alive to the end of the test and keeps the lock, so the next attempt is refused even
    // though it comes from the same process.
    Result<PreparedStart> after = prepare(one_edge());
    ASSERT_TRUE(after) << after.error().to_string();
    // The lock is held for as long as the start lives.
    Result<PreparedStart> third = prepare(one_edge());
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind(), ErrorKind::already_exists);
}

TEST_F(Start, FoldersAndLockThatCannotBeMadeAreNamed) {
    // A regular file used as a parent folder makes creation fail with error 20 for root as well,
    // so the test does not depend on who runs it.
    write_text(dir / "file", "");
    paths.state_dir = dir / "file" / "state";
    Result<PreparedStart> no_state = prepare(one_edge());
    ASSERT_FALSE(no_state);
    EXPECT_EQ(no_state.error().to_string(), "cannot create the state directory " + paths.state_dir.string() +
                                                ": Not a directory (os error 20)");

    // The state folder is made usable again, because its error comes first and would hide the one
    // from the runtime folder.
    paths.state_dir = dir / "state";
    paths.runtime_dir = dir / "file" / "run";
    Result<PreparedStart> no_runtime = prepare(one_edge());
    ASSERT_FALSE(no_runtime);
    EXPECT_EQ(no_runtime.error().to_string(), "cannot create the runtime directory " +
                                                  paths.runtime_dir.string() +
                                                  ": Not a directory (os error 20)");

    paths.runtime_dir = dir / "run";
    // A folder at the lock file's path can be created, but not opened for writing, which gives
    // error 21.
    fs::create_directories(paths.runtime_dir / "agent.lock");
    Result<PreparedStart> no_lock = prepare(one_edge());
    ASSERT_FALSE(no_lock);
    EXPECT_EQ(no_lock.error().to_string(), "cannot create " + (paths.runtime_dir / "agent.lock").string() +
                                               ": Is a directory (os error 21)");
}

TEST_F(Start, EdgePairsMakeAManagerThatFollowsTheirOrder) {
    log();
    Result<PreparedStart> prepared = prepare(one_edge());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const runtime::AgentStart& start = prepared->start;
    // With edge pairs the manager keeps to the PoPs given and does not choose among them, and no
    // PoP list is loaded.
    EXPECT_FALSE(start.link_manager.automatic());
    ASSERT_EQ(start.link_manager.pops().size(), 1u);
    EXPECT_EQ(start.link_manager.pops()[0].name, "edge1");
    EXPECT_FALSE(start.pop_list);
    EXPECT_FALSE(start.claimed);
    EXPECT_EQ(start.account_label, std::nullopt);
    EXPECT_EQ(start.warnings, std::vector<std::string>{k_not_claimed});
    EXPECT_EQ(start.paths, paths);
    EXPECT_FALSE(start.stop);

    // The identity is new in every run, so the expected lines are built from the key this start
    // made.
    const std::string fingerprint =
        identity::format_fingerprint(identity::key_fingerprint(start.identity.public_key));
    // The whole log is compared, order included: identity first, then the missing claim. That last
    // text is also in the start's warnings, so it reaches both places.
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "INFO veskaloom_agent::cli: created a new agent identity (fingerprint " + fingerprint +
                      "); connect it to your account with `veskaloom claim`",
                  "INFO veskaloom_agent::cli: agent key " + encode_key_base64(start.identity.public_key),
                  "WARN veskaloom_agent::cli: " + k_not_claimed}));
}

TEST_F(Start, AClaimedAgentCarriesItsAccount) {
    // The claim is saved before the start is prepared, because preparing is what reads it.
    ASSERT_TRUE(state::save_claim({"agent-9", "Den", 1, "https://api.example", std::nullopt}, paths));
    log();
    Result<PreparedStart> prepared = prepare(one_edge());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_TRUE(prepared->start.claimed);
    EXPECT_EQ(prepared->start.account_label, "Den");
    EXPECT_TRUE(prepared->start.warnings.empty());
    const std::vector<std::string> lines = log();
    // An empty vector has no last element, so this has to stop the test before back() is called.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO veskaloom_agent::cli: claimed by Den (agent agent-9)");
}

TEST_F(Start, TrustedKeysComeFromTheConfigurationThenTheKeyFiles) {
    const poplist::Ed25519KeyPair second = poplist::test::test_key(2);
    config.poplist.trusted_keys = {encode_key_base64(poplist::test::test_key(1).public_key)};
    write_text(dir / "list.key", encode_key_base64(second.public_key) + "\n");
    cli::RunArgs args = one_edge();
    args.pop_list_key = {dir / "list.key"};
    {
        // The inner block matters: this start holds the lock until the block ends. Without it the
        // second prepare would fail on the lock and never reach the bad key.
        Result<PreparedStart> prepared = prepare(args);
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        // The key from the configuration comes first and the one from the file after it, without
        // the line end that was written behind it.
        EXPECT_EQ(prepared->start.trusted_keys,
                  (std::vector<poplist::Ed25519PublicKey>{poplist::test::test_key(1).public_key,
                                                          second.public_key}));
    }
    write_text(dir / "list.key", "not a key");
    Result<PreparedStart> refused = prepare(args);
    ASSERT_FALSE(refused);
    // The message quotes the text found in the file rather than the file's path.
    EXPECT_EQ(refused.error().to_string(), "PoP list key `not a key` is not a base64 Ed25519 public key");
}

TEST_F(Start, TheListGivesTheAutomaticManagerItsUsablePops) {
    // The test writes into the state folder before any start has run, so it must create the folder
    // itself.
    fs::create_directories(paths.state_dir);
    state::save_last_links(paths, std::vector<identity::Key32>{test::pop_key(5)});
    const std::string primary = encode_key_base64(test::pop_key(6));
    write_text(paths.state_dir / "locations.toml", "primary = \"" + primary + "\"\n");
    cli::RunArgs args;
    args.pop_list = signed_file("pops.list", 4);
    // The only trusted key in this test, so the signed list is accepted through it; no option for
    // unsigned lists is set.
    config.poplist.trusted_keys = {encode_key_base64(poplist::test::test_key(1).public_key)};

    Result<PreparedStart> prepared = prepare(args);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    const runtime::AgentStart& start = prepared->start;
    EXPECT_TRUE(start.link_manager.automatic());
    // Of the sample list's two PoPs, the draining one takes no links.
    ASSERT_EQ(start.link_manager.pops().size(), 1u);
    EXPECT_EQ(start.link_manager.pops()[0].pop_id, 1);
    ASSERT_TRUE(start.pop_list);
    EXPECT_EQ(start.pop_list->list.serial, 4u);
    // The links saved above come back with the start, and the primary from locations.toml reaches
    // the manager as its chosen location.
    EXPECT_EQ(start.last_links, std::vector<identity::Key32>{test::pop_key(5)});
    ASSERT_TRUE(start.link_manager.chosen());
    EXPECT_EQ(start.link_manager.chosen()->primary, test::pop_key(6));
}

TEST_F(Start, WithoutPopsOnlyAHostStarts) {
    // No edge pair, no list and no cache: an ordinary start ends here. Its failure also frees the
    // lock for the hosted start below.
    Result<PreparedStart> run = prepare({});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().to_string(), k_no_pop_list);

    log();
    Result<PreparedStart> hosted = prepare({}, true);
    ASSERT_TRUE(hosted) << hosted.error().to_string();
    // The missing PoP comes before the missing claim, and neither stops a host.
    EXPECT_EQ(
        hosted->start.warnings,
        (std::vector<std::string>{"no PoP to connect to: " + std::string(k_no_pop_list), k_not_claimed}));
    EXPECT_TRUE(hosted->start.link_manager.automatic());
    EXPECT_TRUE(hosted->start.link_manager.pops().empty());
    EXPECT_FALSE(hosted->start.pop_list);
    const std::vector<std::string> lines = log();
    // Checks the count before a line is picked by its index.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "WARN veskaloom_agent::cli: starting without any PoP, so nobody can join yet: " +
                            std::string(k_no_pop_list));
}

TEST_F(Start, AListWithoutUsablePopsStopsEvenAHost) {
    cli::RunArgs args;
    args.pop_list = unsigned_file("draining.json", "draining");
    // The list is unsigned, so without this option it would be refused before its PoPs are looked
    // at.
    args.insecure_pop_list = true;
    // A list that was loaded but has only draining PoPs is an error in both modes. The host's
    // permission covers a missing list, not an unusable one.
    for (const bool hosted : {false, true}) {
        Result<PreparedStart> prepared = prepare(args, hosted);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().to_string(),
                  "the PoP list (" + args.pop_list->string() + ") has no PoP that accepts links");
    }
}

TEST_F(Start, RunAgentGivesTheRuntimesEndAndLetsGoOfTheLock) {
    // Another program serves the folder's status socket, so the runtime's start ends at once.
    ASSERT_TRUE(platform::ensure_private_dir(paths.runtime_dir));
    Result<platform::StatusSocketSettings> occupied =
        platform::prepare_status_socket(paths.runtime_dir, std::nullopt);
    ASSERT_TRUE(occupied);
    // Answers on the status socket but does not take agent.lock, so the run gets past the lock and
    // fails only when it creates its own socket.
    const test::AnsweringStatusServer occupant(std::move(*occupied), "{}", "{}");

    Result<void> ran = run_agent(one_edge(), paths, config, {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().to_string(), "cannot create the status socket: another agent serves " +
                                           (paths.runtime_dir / "status.sock").string());
    // Preparing again works only if the failed run has released the lock.
    EXPECT_TRUE(prepare(one_edge()));
}

}  // namespace
}  // namespace veskaloom::start
