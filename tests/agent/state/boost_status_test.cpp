/*
 * Checks the JSON form of a BoostStatus in both directions: the exact text from
 * serialize_boost_status, the looser input that deserialize_boost_status takes, and the input it
 * refuses. The writer has one compact form with absent values as null, while the reader also takes
 * arrays in field order and fills in what an object leaves out. The tests work on strings in
 * memory and share no state, so their order does not matter.
 */
#include "agent/state/boost_status.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace veskaloom::state {
namespace {

constexpr const char* k_history = R"({"step_s":6,"ping_ms":[12.5,null],"down_bps":[1000,null],"up_bps":[]})";

TEST(BoostStatusJson, IsWrittenCompactlyInKeyOrder) {
    BoostStatus status;
    EXPECT_EQ(serialize_boost_status(status),
              R"({"state":"off","error":null,"location":null,"saved_ms":null,"way":null,"places":[]})");

    status.state = BoostState::on;
    status.location = "Frankfurt";
    status.saved_ms = 14;
    Way way;
    way.home = "fra1";
    way.between_ms = 12.0;
    // JSON has no NaN, so the writer puts null here and the reader gives back an empty host_ms. A
    // NaN therefore does not survive the round trip as a number.
    way.host_ms = std::nan("");
    way.history.ping_ms = {12.5, std::nullopt};
    way.history.down_bps = {1000, std::nullopt};
    status.way = way;
    status.places = {{"Frankfurt", 9}, {"Paris", std::nullopt}};
    const std::string text = serialize_boost_status(status);
    EXPECT_EQ(text,
              R"({"state":"on","error":null,"location":"Frankfurt","saved_ms":14,"way":{"usual":null,)"
              R"("home":"fra1","between_ms":12.0,"host_ms":null,"history":{"step_s":6,"ping_ms":[12.5,null],)"
              R"("down_bps":[1000,null],"up_bps":[]}},"places":[{"name":"Frankfurt","ping_ms":9},)"
              R"({"name":"Paris","ping_ms":null}]})");

    auto back = deserialize_boost_status(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->state, BoostState::on);
    EXPECT_EQ(back->location, "Frankfurt");
    ASSERT_TRUE(back->way);
    EXPECT_EQ(back->way->between_ms, 12.0);
    EXPECT_FALSE(back->way->host_ms);
    EXPECT_EQ(back->way->history.down_bps.size(), 2u);
    ASSERT_EQ(back->places.size(), 2u);
    EXPECT_EQ(back->places[1].name, "Paris");
}

TEST(BoostStatusJson, ReadsTheLenientForms) {
    auto only_state = deserialize_boost_status(R"({"state":"on"})");
    ASSERT_TRUE(only_state);
    EXPECT_EQ(only_state->state, BoostState::on);
    EXPECT_FALSE(only_state->error || only_state->location || only_state->saved_ms || only_state->way);
    EXPECT_TRUE(only_state->places.empty());

    // Array forms go by position: state, error, location, saved_ms, way, places, and inside way
    // usual, home, between_ms, host_ms, history. In objects the key order is free, an unknown key
    // such as "x" is skipped with its nested value, and a state may also be an object with the
    // state's name as key and null as value.
    const std::pair<std::string, BoostState> cases[] = {
        {R"( {"state":{"failed":null},"x":[1,{"y":2}]} )", BoostState::failed},
        {R"(["waiting",null,null,null,null,[]])", BoostState::waiting},
        {std::string(R"({"state":"on","way":["a",null,1,2.5,)") + k_history + "]}", BoostState::on},
        {R"({"places":[["Paris",3]],"state":"off"})", BoostState::off},
    };
    for (const auto& [text, state] : cases) {
        auto status = deserialize_boost_status(text);
        ASSERT_TRUE(status) << text << ": " << status.error().to_string();
        EXPECT_EQ(status->state, state) << text;
    }
}

TEST(BoostStatusJson, RefusesBrokenFiles) {
    const std::string way_without_history = R"({"state":"on","way":{"usual":"a"}})";
    const std::string history_without_up =
        R"({"state":"on","way":{"history":{"step_s":6,"ping_ms":[],"down_bps":[]}}})";
    // Leaving out places is fine, but null for it is not. An array needs exactly six elements, so
    // one, five and seven are refused. A saved_ms of 4294967296 is one above the largest 32-bit
    // unsigned value. State names are case-sensitive, and a repeated key is an error at the top as
    // well as inside a place.
    for (const std::string& text : {
             std::string(R"({"error":"x"})"),
             std::string(R"({"state":"Failed"})"),
             std::string(R"({"state":"on","state":"on"})"),
             std::string(R"({"state":"on","places":[{"name":"a","name":"b"}]})"),
             std::string(R"({"state":"on"} trailing)"),
             std::string(R"({"state":7})"),
             std::string(R"({"state":{"on":1}})"),
             std::string(R"(["on"])"),
             std::string(R"(["on",null,null,null,null])"),
             std::string(R"(["on",null,null,null,null,[],1])"),
             std::string(R"("on")"),
             std::string(R"({"state":"on","saved_ms":-1})"),
             std::string(R"({"state":"on","saved_ms":4294967296})"),
             std::string(R"({"state":"on","places":null})"),
             std::string(R"({"state":"on","places":[{"ping_ms":3}]})"),
             // The place's name is read before its ping fails: nothing of it may stay behind
             // (the leak checker of the sanitizer build watches).
             std::string(R"({"state":"on","places":[{"name":"a long enough place name","ping_ms":-3}]})"),
             way_without_history,
             history_without_up,
         })
        EXPECT_TRUE(deserialize_boost_status(text).is_error()) << text;
    // Column 33 is the brace that closes way: the text up to its opening brace takes 21
    // characters, and "usual":"a" with the closing brace takes 12 more. A missing field is
    // reported where its object ends.
    EXPECT_EQ(deserialize_boost_status(way_without_history).error().to_string(),
              "missing field `history` at line 1 column 33");
    // The length is the number of elements read before the closing bracket, which is column 6.
    EXPECT_EQ(deserialize_boost_status(R"(["on"])").error().to_string(),
              "invalid length 1, expected struct Status with 6 elements at line 1 column 6");
}

TEST(BoostState, NamesRoundTrip) {
    for (BoostState state : {BoostState::off, BoostState::waiting, BoostState::on, BoostState::failed}) {
        std::string text;
        // The codec writes the name in JSON quotes, while parse_boost_state takes it bare.
        json::write_text(BoostStateCodec(), state, text);
        EXPECT_EQ(text, "\"" + std::string(boost_state_name(state)) + "\"");
        EXPECT_EQ(json::read_text(text, BoostStateCodec()).value(), state);
        EXPECT_EQ(parse_boost_state(boost_state_name(state)), state);
    }
}

}  // namespace
}  // namespace veskaloom::state
