/*
 * Puts one path to the safety rules and prints the answer as JSON, without deleting anything. The
 * gate command registers the given roots, asks for a decision on the path and its optional
 * category, and prints verdict and reason; deletable runs the narrower test and prints a flag and
 * a note. Both exit 0 whatever the answer, so a script must read the JSON and not the status.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/safety/deletable.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "tools/cli/cli.hpp"
#include "types/text.hpp"

namespace {

std::string_view verdict_name(quorsel::core::safety::SafetyVerdict::Kind kind) {
  using Kind = quorsel::core::safety::SafetyVerdict::Kind;
  switch (kind) {
    case Kind::Pass: return "pass";
    case Kind::Blocked: return "blocked";
    case Kind::Skipped: return "skipped";
  }
  // Reached only by a value outside the three kinds, which then reads as blocked and not as pass.
  return "blocked";
}

const quorsel::cli::Registrar kGate(
    "gate", "gate [--root DIR]... PATH [CATEGORY]   judge PATH with the safety gate",
    [](const std::vector<std::string>& args) {
      std::vector<std::string> positional;
      for (size_t k = 0; k < args.size(); ++k) {
        if (args[k] == "--root") {
          if (k + 1 >= args.size()) return quorsel::cli::usage_error("gate: --root needs a folder");
          // Roots are registered while the arguments are read, so they are all in place before
          // gate_decision runs, even one written after PATH.
          quorsel::core::safety::provenance::register_root(args[++k]);
        } else {
          positional.push_back(args[k]);
        }
      }
      if (positional.empty() || positional.size() > 2) {
        return quorsel::cli::usage_error("usage: quorsel-cli gate [--root DIR]... PATH [CATEGORY]");
      }
      const auto verdict =
          quorsel::core::safety::gate_decision(positional[0], positional.size() > 1 ? positional[1] : "");
      nlohmann::ordered_json out;
      out["verdict"] = std::string(verdict_name(verdict.kind));
      // The reason may quote a path with bytes that are not UTF-8, and dump() throws on those by
      // default.
      out["reason"] = quorsel::text::lossy_utf8(verdict.reason);
      std::printf("%s\n", out.dump().c_str());
      return 0;
    });

const quorsel::cli::Registrar kDeletable(
    "deletable", "deletable PATH                        the deletability test of PATH",
    [](const std::vector<std::string>& args) {
      if (args.size() != 1) return quorsel::cli::usage_error("usage: quorsel-cli deletable PATH");
      const auto [deletable, note] = quorsel::core::safety::check_deletable(args[0]);
      nlohmann::ordered_json out;
      out["deletable"] = deletable;
      out["note"] = quorsel::text::lossy_utf8(note);
      std::printf("%s\n", out.dump().c_str());
      return 0;
    });

}  // namespace
