#pragma once
// The boost view: the owner's boost-routing choice and what the boost service says it does, as
// the status view's `boost` member and the answer to a change of the choice.

#include <string>

#include "agent/state/boost_status.hpp"
#include "json/record.hpp"

namespace veskaloom::local::views {

using veskaloom::state::BoostView;

// Keys on, state, error, location, saved_ms, way, places, in this order; absent values as null.
const json::Record<BoostView>& boost_view_record();

// Appends the compact text.
void serialize_boost_view(const BoostView& view, std::string& out);
// The value tree of the same view (keys in byte order).
json::Value boost_view_value(const BoostView& view);

}  // namespace veskaloom::local::views
