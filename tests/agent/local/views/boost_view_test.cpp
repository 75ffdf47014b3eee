/*
 * Checks the JSON form of the boost view in two ways from one table of cases. The text written by
 * serialize_boost_view must match byte for byte, and the tree from boost_view_value must equal
 * that same expected text once parsed. Fields a case leaves unset show their defaults, so a
 * changed default breaks the test as well.
 */
#include "agent/local/views/boost_view.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace veskaloom::local::views {
namespace {

TEST(BoostView, GoldenTextAndTree) {
    struct Case {
        std::string_view name;
        BoostView view;
        std::string_view text;
    };
    BoostView on;
    on.state = "on";
    on.location = "Frankfurt";
    on.saved_ms = 14;
    veskaloom::state::Way way;
    way.usual = "Paris";
    way.between_ms = 12.0;
    // JSON has no NaN, so both the text and the tree must turn this value into null, just as they
    // do for an empty optional.
    way.host_ms = std::nan("");
    way.history.ping_ms = {12.5, std::nullopt};
    way.history.down_bps = {1000};
    way.history.up_bps = {std::nullopt};
    on.way = way;
    on.places = {{"Frankfurt", 9}, {"Paris", std::nullopt}};
    BoostView failed;
    failed.state = "failed";
    failed.error = "cannot make the network adapter: \"tun\" busy";
    BoostView off;
    off.on = false;
    off.state = "off";
    const Case cases[] = {
        {"on, with a way", on,
         R"({"on":true,"state":"on","error":null,"location":"Frankfurt","saved_ms":14,"way":{"usual":"Paris",)"
         R"("home":null,"between_ms":12.0,"host_ms":null,"history":{"step_s":6,"ping_ms":[12.5,null],)"
         R"("down_bps":[1000],"up_bps":[null]}},"places":[{"name":"Frankfurt","ping_ms":9},)"
         R"({"name":"Paris","ping_ms":null}]})"},
        {"failed", failed,
         R"({"on":true,"state":"failed","error":"cannot make the network adapter: \"tun\" busy","location":null,)"
         R"("saved_ms":null,"way":null,"places":[]})"},
        {"off", off,
         R"({"on":false,"state":"off","error":null,"location":null,"saved_ms":null,"way":null,"places":[]})"},
    };
    for (const Case& c : cases) {
        std::string text;
        serialize_boost_view(c.view, text);
        EXPECT_EQ(text, c.text) << c.name;
        // The text check fixes the order of members and number spelling such as 12.0; this one
        // catches a member or value that differs between the two outputs.
        EXPECT_EQ(boost_view_value(c.view), *json::parse_value(c.text)) << c.name;
    }
}

}  // namespace
}  // namespace veskaloom::local::views
