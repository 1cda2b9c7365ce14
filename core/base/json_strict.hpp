#pragma once
// A JSON reader for texts whose every byte counts: a key given twice in one
// object and anything but white space after the value are errors, where the
// plain reader would keep the later key or ignore the tail.

#include <nlohmann/json.hpp>
#include <string_view>

#include "types/result.hpp"

namespace quorsel::core::base::json_strict {

// The value of `text`, keys in their written order. The error text is the
// reader's message (with line and column for syntax errors) or
// "duplicate key `K`".
Result<nlohmann::ordered_json> parse(std::string_view text);

}  // namespace quorsel::core::base::json_strict
