#pragma once
// Argument records of the insight commands.

#include <optional>
#include <string>

#include "shell/commands/args.hpp"

namespace quorsel::shell::commands {

// "pro_ai_explain"'s `args`: an object with the text `topic` (other keys
// ignored), or a one-element array holding the topic.
struct ProAiExplainArgs {
  std::string topic;
};

template <>
struct ArgType<ProAiExplainArgs> {
  static constexpr std::string_view expected = "an object";
  static std::optional<std::string> read(const Json& v, ProAiExplainArgs& out) {
    if (v.is_array()) {
      if (v.size() != 1) return fmt::format("expected an array of 1 element, found {} elements", v.size());
      if (auto why = ArgType<std::string>::read(v[0], out.topic)) return "element 0: " + *why;
      return std::nullopt;
    }
    if (!v.is_object()) return fmt::format("expected {}, found {}", expected, json_type_name(v));
    auto it = v.find("topic");
    if (it == v.end()) return std::string("missing field `topic`");
    if (auto why = ArgType<std::string>::read(*it, out.topic)) return "field `topic`: " + *why;
    return std::nullopt;
  }
};

}  // namespace quorsel::shell::commands
