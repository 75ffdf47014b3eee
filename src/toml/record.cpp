/*
 * Reads string and boolean nodes for the record mapper; a node of another type yields a problem
 * placed at that node and leaves `out` unchanged.
 */
#include "toml/record.hpp"

namespace veskaloom::toml {

DecodeOutcome StringParser::decode(const ::toml::node& node, std::string& out) const {
    const auto* text = node.as_string();
    if (text == nullptr) return problem_at(node, invalid_type(node, expected_));
    out = text->get();
    return {};
}

DecodeOutcome BooleanParser::decode(const ::toml::node& node, bool& out) const {
    const auto* flag = node.as_boolean();
    if (flag == nullptr) return problem_at(node, invalid_type(node, expected()));
    out = flag->get();
    return {};
}

}  // namespace veskaloom::toml
