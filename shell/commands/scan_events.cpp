/*
 * Packs the state of a running scan into JSON objects, sends each one through the application
 * handle, and merges the outcomes of single steps into one. The emit functions keep nothing
 * between calls, so events are emitted in the order the scan makes its calls. Merging works the
 * other way round: it gathers step after step into the outcome the scan finally hands back.
 */
#include "shell/commands/scan_events.hpp"

#include <iterator>

#include <nlohmann/json.hpp>

#include "types/text.hpp"

namespace quorsel::shell::commands {

namespace {
// Event payloads are written with their keys sorted.
using EventJson = nlohmann::json;

EventJson item_list(const std::vector<domain::ScanItem>& items) {
  EventJson list = EventJson::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}
}  // namespace

// Takes `other` by value so that its strings can be moved out; items keep the order in which the
// steps were absorbed. Once one step was partial, the sum stays partial, whatever follows.
void ScanOutcome::absorb(ScanOutcome other) {
  items.insert(items.end(), std::make_move_iterator(other.items.begin()), std::make_move_iterator(other.items.end()));
  partial_segments.insert(partial_segments.end(), std::make_move_iterator(other.partial_segments.begin()),
                          std::make_move_iterator(other.partial_segments.end()));
  partial = partial || other.partial;
  unlisted += other.unlisted;
}

void emit_progress(const AppHandle& app, std::string_view stage, std::string_view label, unsigned pct) {
  EventJson payload = EventJson::object();
  // The stage can be the scope text the command was called with, and nlohmann's serializer throws
  // by default on invalid UTF-8.
  payload["stage"] = text::lossy_utf8(stage);
  payload["label"] = std::string(label);
  payload["pct"] = pct;
  app.emit("scan-progress", payload);
}

void emit_unlisted(const AppHandle& app, std::string_view scope, const core::engine::Unlisted& unlisted) {
  if (unlisted.count == 0) return;
  EventJson payload = EventJson::object();
  payload["scope"] = std::string(scope);
  payload["count"] = unlisted.count;
  payload["bytes"] = unlisted.bytes;
  app.emit("scan-unlisted", payload);
}

void emit_module_start(const AppHandle& app, std::string_view scope) {
  EventJson payload = EventJson::object();
  payload["scope"] = std::string(scope);
  payload["status"] = "start";
  payload["items"] = EventJson::array();
  app.emit("scan-module", payload);
}

void emit_module_done(const AppHandle& app, std::string_view scope, const std::vector<domain::ScanItem>& items,
                      bool partial, const std::vector<std::string>& partial_segments) {
  EventJson payload = EventJson::object();
  payload["scope"] = std::string(scope);
  payload["status"] = "done";
  payload["items"] = item_list(items);
  payload["partial"] = partial;
  // Created as an array because a default JSON value is null: with no partial segments the page
  // gets [] and not null.
  EventJson ids = EventJson::array();
  for (const auto& id : partial_segments) ids.push_back(text::lossy_utf8(id));
  payload["partial_segments"] = std::move(ids);
  app.emit("scan-module", payload);
}

}  // namespace quorsel::shell::commands
