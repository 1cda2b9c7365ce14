#include <atomic>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/deletion/delete_run.hpp"
#include "tools/cli/cli.hpp"

namespace {

namespace deletion = quorsel::core::deletion;
using Json = nlohmann::ordered_json;

// One message as a JSON object, "kind" first, then the variant's fields.
Json message_json(const deletion::DeleteMessage& m) {
  struct V {
    Json operator()(const deletion::msg::Item& x) const {
      return {{"kind", "item"}, {"line", x.line}, {"path", x.path}, {"category", x.category}, {"ok", x.ok}};
    }
    Json operator()(const deletion::msg::Skipped& x) const {
      return {{"kind", "skipped"}, {"line", x.line}, {"path", x.path}, {"category", x.category}};
    }
    Json operator()(const deletion::msg::Log& x) const { return {{"kind", "log"}, {"line", x.line}}; }
    Json operator()(const deletion::msg::NeedsAdmin& x) const {
      Json paths = Json::array();
      for (const auto& [p, c] : x.paths) paths.push_back(Json::array({p, c}));
      return {{"kind", "needs_admin"}, {"paths", std::move(paths)}};
    }
    Json operator()(const deletion::msg::Cancelled&) const { return {{"kind", "cancelled"}}; }
    Json operator()(const deletion::msg::Finished&) const { return {{"kind", "finished"}}; }
    Json operator()(const deletion::msg::Recorded& x) const {
      return {{"kind", "recorded"}, {"id", x.id}, {"restorable", x.restorable}, {"total", x.total}};
    }
  };
  return std::visit(V{}, m);
}

// Runs one deletion run as the clean job does (the safety gate judges every
// path; no program is started) and prints each
// message as one JSON line, in order, until the stream closes. ITEM is PATH or
// PATH::CATEGORY (split at the last "::"). Exit status 0 when the run ended
// with "finished", 1 otherwise.
const quorsel::cli::Registrar kDelete(
    "delete", "delete [--trash] [--lang-en] ITEM...   one deletion run (ITEM: PATH or PATH::CATEGORY); JSON lines",
    [](const std::vector<std::string>& args) {
      bool use_trash = false;
      bool lang_en = false;
      std::vector<deletion::DeleteItem> items;
      for (const auto& a : args) {
        if (a == "--trash") {
          use_trash = true;
        } else if (a == "--lang-en") {
          lang_en = true;
        } else {
          deletion::DeleteItem it;
          const auto sep = a.rfind("::");
          it.path = sep == std::string::npos ? a : a.substr(0, sep);
          it.category = sep == std::string::npos ? std::string() : a.substr(sep + 2);
          items.push_back(std::move(it));
        }
      }
      if (items.empty()) return quorsel::cli::usage_error("usage: quorsel-cli delete [--trash] [--lang-en] ITEM...");
      for (auto& it : items) it.use_trash = use_trash;

      std::optional<deletion::DeleteReceiver> rx;
      deletion::start_delete(std::move(items), lang_en, rx, nullptr, std::make_shared<std::atomic<bool>>(false));
      bool finished = false;
      while (auto m = rx->recv()) {
        finished = std::holds_alternative<deletion::msg::Finished>(*m);
        std::printf("%s\n", message_json(*m).dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        std::fflush(stdout);
      }
      return finished ? 0 : 1;
    });

}  // namespace
