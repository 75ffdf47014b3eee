#pragma once
// The rules of profile schema 1 beyond what the TOML reader checks. Validation never stops
// at the first fault: it reports every broken rule, in a fixed order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/profile.hpp"

namespace veskaloom::profiles {

enum class ProfileErrorKind : std::uint8_t {
    unsupported_schema,
    bad_id,
    id_not_file_name,
    empty_name,
    zero_revision,
    no_ports,
    no_required_port,
    bad_port_name,
    zero_port,
    user_port_not_zero,
    user_port_count_not_one,
    zero_count,
    range_past_65535,
    ports_overlap,
    wrong_transport,
    udp_idle_on_tcp,
    udp_idle_out_of_range,
    matching_ports_independent,
    hostname_needs_game_port,
    hostname_with_user_ports,
    nethernet_needs_udp_port,
    exclude_without_outbound,
    exclude_repeated,
    bad_srv,
    srv_transport_unused,
    host_join_needs_name,
    not_http_url,
    empty_source,
    stability_needs_url,
};

// One broken rule; it shows as its message, a lower-case phrase naming the key at fault.
struct ProfileError {
    ProfileErrorKind kind;
    std::string message;

    bool operator==(const ProfileError&) const = default;
};

ProfileError unsupported_schema_error(std::int64_t schema);
ProfileError id_not_file_name_error(std::string_view id, std::string_view file);

// Every rule the profile breaks, in rule order; empty when it is valid.
std::vector<ProfileError> validate_profile(const Profile& profile);

}  // namespace veskaloom::profiles
