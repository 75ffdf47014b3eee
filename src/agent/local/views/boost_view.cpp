/*
 * Turns a BoostView into compact text or a value tree through one shared record, so both outputs
 * carry the same keys.
 */
#include "agent/local/views/boost_view.hpp"

namespace veskaloom::local::views {

const json::Record<BoostView>& boost_view_record() {
    using veskaloom::state::place_record;
    using veskaloom::state::way_record;
    // Built on the first call and reused, so the returned reference stays valid until the program
    // exits. The calls below set the key order of the text, and a new BoostView member appears in
    // neither output until it is listed here.
    static const auto record = json::Record<BoostView>("BoostView")
                                   .required("on", &BoostView::on, json::boolean())
                                   .required("state", &BoostView::state, json::string())
                                   .nullable("error", &BoostView::error, json::string())
                                   .nullable("location", &BoostView::location, json::string())
                                   .nullable("saved_ms", &BoostView::saved_ms, json::unsigned_integer<u32>())
                                   .nullable("way", &BoostView::way, way_record())
                                   .required("places", &BoostView::places, json::list_of(place_record()));
    return record;
}

void serialize_boost_view(const BoostView& view, std::string& out) {
    json::write_text(boost_view_record(), view, out);
}

json::Value boost_view_value(const BoostView& view) { return json::to_value(boost_view_record(), view); }

}  // namespace veskaloom::local::views
