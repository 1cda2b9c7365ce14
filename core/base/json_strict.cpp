/*
 * Parses JSON through the library's event interface, with a handler that builds the value as
 * events arrive. Scalars go through `put` and containers through `open`, which also pushes the new
 * container's address on a stack until `close` pops it. A handler returning false stops the parse,
 * and `parse` then reports the text left in `error`.
 */
#include "core/base/json_strict.hpp"

#include <string>
#include <vector>

namespace quorsel::core::base::json_strict {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value like the library's own DOM reader, refusing a key that
// its object already holds.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Only the innermost open object is searched, so {"a":{"a":1}} passes while {"a":1,"a":2}
    // fails.
    if (stack_.back()->contains(k)) {
      error = "duplicate key `" + k + "`";
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Places `v` where the reader stands; answers where it went.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // One `key_` is enough for any depth: a container is stored under its key when it opens,
    // before a nested key can overwrite it.
    return &(parent[key_] = std::move(v));
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Containers still open, outermost first. A parent gains an element only while it is on top,
  // when its earlier children are already popped, so a growing array never moves a container this
  // stack points to.
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Result<nlohmann::ordered_json> parse(std::string_view text) {
  Builder builder;
  // The last two arguments make text after the value an error and leave comments unaccepted.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  if (!ok) return Err{builder.error.empty() ? std::string("invalid JSON") : builder.error};
  return std::move(builder.root);
}

}  // namespace quorsel::core::base::json_strict
