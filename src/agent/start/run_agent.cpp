/*
 * Carries an agent from parsed arguments to a running runtime. Preparation takes a lock on the
 * runtime folder, then collects identity, claim, keys, PoPs and link history into one start value
 * that is moved into the runtime. Steps that cannot be done without return an error at once, while
 * a missing claim, and a missing PoP list where the host allows it, become warnings that travel
 * with the start. The lock stays with the caller of the preparation and has to outlive the
 * runtime.
 */
#include "agent/start/run_agent.hpp"

#include <fmt/format.h>

#include "agent/linkmgr/link_manager.hpp"
#include "agent/poplist/pop_list.hpp"
#include "agent/start/pop_sources.hpp"
#include "agent/state/claim.hpp"
#include "agent/state/last_links.hpp"
#include "agent/state/locations.hpp"
#include "agent/state/saved_ports.hpp"
#include "base/clock.hpp"
#include "base/key_text.hpp"
#include "base/log.hpp"
#include "platform/access.hpp"

namespace veskaloom::start {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_not_claimed = "this agent is not claimed yet; run `veskaloom claim`";

// The returned object carries the lock, so the caller must keep it for as long as the folder is to
// stay reserved. An early error return drops it.
Result<platform::LockFile> lock_runtime_folder(const fs::path& runtime_dir) {
    const fs::path path = runtime_dir / "agent.lock";
    platform::LockFile lock =
        VK_TRY(platform::LockFile::open(path).context("cannot create " + path.string()));
    if (auto locked = lock.try_lock(); !locked) {
        // Only a lock held elsewhere gets the advice to stop the other agent. Other failures keep
        // their own cause and name the lock file.
        if (locked.error().kind() == ErrorKind::would_block)
            return Error("another Veskaloom agent is already running with runtime directory " +
                             runtime_dir.string() + ". Stop it first (or use `veskaloom status`)",
                         ErrorKind::already_exists);
        return locked.release_error().context("cannot lock " + path.string());
    }
    return lock;
}

// The texts of [poplist] trusted_keys, then those of the --pop-list-key files, in order.
Result<std::vector<poplist::Ed25519PublicKey>> trusted_keys(const cli::RunArgs& args,
                                                            const config::Config& config) {
    // A copy, because the key file texts are appended to it and the configuration must stay as it
    // was. The first unreadable key file ends the whole call.
    std::vector<std::string> texts = config.poplist.trusted_keys;
    for (const fs::path& file : args.pop_list_key) texts.push_back(VK_TRY(read_key_file(file)));
    return poplist::parse_trusted_pop_list_keys(texts);
}

void log_identity(const identity::AgentKeypair& keypair, bool created,
                  const std::optional<state::ClaimRecord>& claim) {
    const std::string fingerprint =
        identity::format_fingerprint(identity::key_fingerprint(keypair.public_key));
    // This test and the claim test below are independent, so a new identity logs this line and
    // then one of the other two as well.
    if (created)
        VK_INFO(k_log_target,
                fmt::format("created a new agent identity (fingerprint {}); connect it to your account "
                            "with `veskaloom claim`",
                            fingerprint));
    if (claim)
        VK_INFO(k_log_target, fmt::format("claimed by {} (agent {})", claim->account_label, claim->agent_id),
                {"fingerprint", fingerprint});
    else
        VK_INFO(k_log_target, fmt::format("agent key {}", encode_key_base64(keypair.public_key)),
                {"fingerprint", fingerprint});
}

// An absent list has two meanings, told apart by the flag: false with targets from edge pairs,
// true with no targets when the start goes on without any PoP.
struct Pops {
    std::vector<linkmgr::PopTarget> targets;
    std::optional<poplist::LoadedPopList> list;
    bool automatic = true;  // measured and ranked: from a list, or none at all
};

Result<Pops> gather_pops(const cli::RunArgs& args, const config::Config& config,
                         const platform::AgentPaths& paths, std::span<const poplist::Ed25519PublicKey> keys,
                         bool start_without_pops, std::vector<std::string>& warnings) {
    // Either option alone takes this branch, so that a lone --edge or --pop-key gets the pairing
    // error instead of being passed over in favour of a list. The list and its cache are not
    // looked at here.
    if (!args.edge.empty() || !args.pop_key.empty())
        return Pops{VK_TRY(pops_from_edge_args(args.edge, args.pop_key)), std::nullopt, false};

    Result<poplist::LoadedPopList> loaded =
        load_pop_list_for_run(args, config, paths, keys, state::unix_time_secs());
    if (!loaded) {
        // The host's permission to start without PoPs covers only a list that could not be loaded.
        // Bad edge pairs above and a list without usable PoPs below still stop the start.
        if (!start_without_pops) return loaded.release_error();
        const std::string cause = loaded.error().to_string();
        VK_WARN(k_log_target, fmt::format("starting without any PoP, so nobody can join yet: {}", cause));
        // Kept as well as logged, because this vector goes into the start value and so reaches the
        // runtime.
        warnings.push_back("no PoP to connect to: " + cause);
        return Pops{};
    }
    // The table is built while the loaded list is still in place; the return below moves the list
    // out, so the order cannot be swapped.
    std::vector<linkmgr::PopTarget> targets = linkmgr::make_pop_table(loaded->list, loaded->ports);
    if (targets.empty())
        return Error("the PoP list (" + loaded->source + ") has no PoP that accepts links",
                     ErrorKind::invalid_data);
    return Pops{std::move(targets), loaded.release_value(), true};
}

}  // namespace

Result<PreparedStart> prepare_agent_start(const cli::RunArgs& args, platform::AgentPaths paths,
                                          config::Config config, runtime::HostOptions host) {
    VK_TRY(platform::ensure_private_dir(paths.state_dir)
               .context("cannot create the state directory " + paths.state_dir.string()));
    // Has to exist before the next step, which creates the lock file inside it.
    VK_TRY(platform::ensure_private_dir(paths.runtime_dir)
               .context("cannot create the runtime directory " + paths.runtime_dir.string()));
    // Taken before the identity is loaded or created, so two starts on the same runtime folder
    // cannot both get that far. Any later error return destroys this local and gives the folder up
    // again.
    platform::LockFile lock = VK_TRY(lock_runtime_folder(paths.runtime_dir));

    // Changes the configuration in place, so it comes before the keys and PoPs are worked out from
    // it and before it is moved into the start.
    state::apply_saved_ports(paths.state_dir / "ports.toml", config);
    identity::LoadedIdentity identity = VK_TRY(identity::load_or_create_identity(paths));
    std::optional<state::ClaimRecord> claim = state::load_claim(paths);
    log_identity(identity.keypair, identity.created, claim);

    std::vector<poplist::Ed25519PublicKey> keys = VK_TRY(trusted_keys(args, config));
    std::vector<std::string> warnings;
    Pops pops = VK_TRY(gather_pops(args, config, paths, keys, host.start_without_pops, warnings));
    // An unclaimed agent still starts. The text goes to the log and, through the warnings, to the
    // runtime.
    if (!claim) {
        warnings.emplace_back(k_not_claimed);
        VK_WARN(k_log_target, k_not_claimed);
    }

    std::vector<identity::Key32> last_links = state::load_last_links(paths);
    linkmgr::LinkManager link_manager(pops.automatic, std::move(pops.targets), 0, system_clock());
    link_manager.set_chosen_locations(0, state::load_chosen_locations(paths));
    // Passed without a move because the same links are handed to the runtime below.
    link_manager.seed_last_links(last_links);

    // Paths, configuration and keys are moved only here, after the last call that reads them. A
    // new step that needs one of them belongs above this point.
    runtime::AgentStart start{
        .link_manager = std::move(link_manager),
        .config = std::move(config),
        .paths = std::move(paths),
        .identity = std::move(identity.keypair),
        .last_links = std::move(last_links),
        .trusted_keys = std::move(keys),
        .warnings = std::move(warnings),
        .pop_list = std::move(pops.list),
        .account_label = claim ? std::optional(claim->account_label) : std::nullopt,
        .pipe_user = host.pipe_user,
        .claimed = claim.has_value(),
        .stop = std::move(host.stop),
    };
    return PreparedStart{std::move(lock), std::move(start)};
}

Result<void> run_agent(const cli::RunArgs& args, platform::AgentPaths paths, config::Config config,
                       runtime::HostOptions host) {
    // Stays a named local so that its lock lasts until the runtime call below has returned. Only
    // the start part is moved out; moving the lock along would tie the folder's reservation to the
    // runtime's own objects.
    PreparedStart prepared =
        VK_TRY(prepare_agent_start(args, std::move(paths), std::move(config), std::move(host)));
    return runtime::run_agent_runtime(std::move(prepared.start));
}

}  // namespace veskaloom::start
