/*
 * Reads property lists through libplist: bytes become a `Plist` that owns its tree, and the text
 * look-ups hand back copies. `string_for_key` looks in the top-level dictionary alone, while
 * `strings_for_key` and `count_key` walk the tree recursively through `collect` and
 * `count_key_in`, which share `for_each_dict_item` and the depth limit. A bare `plist_t` from
 * `value_for_key` belongs to the tree and lasts only as long as it does.
 */
#include "core/base/plist.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/base/file_io.hpp"
#include "types/text.hpp"

namespace quorsel::core::base::plist {

namespace {

// Nesting deeper than this is not searched (no property list we read nests
// anywhere near it; the limit keeps a crafted file from exhausting the stack).
constexpr int kMaxDepth = 256;

// Calls f(name, value) for each entry of the dictionary `dict`, in order (a
// nameless entry gets the empty name).
template <class F>
void for_each_dict_item(plist_t dict, F&& f) {
  // libplist allocates the iterator and each name, which are freed here; the values stay part of
  // the tree.
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  if (it == nullptr) return;
  for (;;) {
    char* name = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &name, &value);
    // A null value marks the end of the dictionary.
    if (value == nullptr) {
      std::free(name);
      break;
    }
    const std::string owned = name != nullptr ? name : "";
    std::free(name);
    f(std::string_view(owned), value);
  }
  std::free(it);
}

// `under_key` says that `node` is the value of an entry named `key`, or a string directly inside
// such an array. Dictionaries set it afresh for each entry, so with the key "Path" a string stored
// as "Name" inside a "Path" dictionary is not taken.
void collect(plist_t node, std::string_view key, bool under_key, std::vector<std::string>& out, int depth = 0) {
  if (node == nullptr || depth > kMaxDepth) return;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
      if (under_key) {
        if (auto s = string_value(node)) out.push_back(std::move(*s));
      }
      break;
    case PLIST_ARRAY: {
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t k = 0; k < n; ++k) {
        plist_t item = plist_array_get_item(node, k);
        // The strings of an array stored under the key count; deeper
        // containers are searched for the key again.
        if (under_key && plist_get_node_type(item) == PLIST_STRING) {
          collect(item, key, true, out, depth + 1);
        } else {
          collect(item, key, false, out, depth + 1);
        }
      }
      break;
    }
    case PLIST_DICT:
      for_each_dict_item(node, [&](std::string_view name, plist_t value) {
        collect(value, key, name == key, out, depth + 1);
      });
      break;
    default: break;
  }
}

size_t count_key_in(plist_t node, std::string_view key, int depth = 0) {
  if (node == nullptr || depth > kMaxDepth) return 0;
  size_t n = 0;
  if (plist_get_node_type(node) == PLIST_ARRAY) {
    const uint32_t size = plist_array_get_size(node);
    for (uint32_t k = 0; k < size; ++k) n += count_key_in(plist_array_get_item(node, k), key, depth + 1);
  } else if (plist_get_node_type(node) == PLIST_DICT) {
    for_each_dict_item(node, [&](std::string_view name, plist_t value) {
      // The value is searched even after a match, so {Path: {Path: "x"}} counts 2.
      if (name == key) ++n;
      n += count_key_in(value, key, depth + 1);
    });
  }
  return n;
}

}  // namespace

void Plist::reset() noexcept {
  if (root_ != nullptr) plist_free(root_);
  // Cleared after the free so that a later `reset`, such as the destructor's, does not free the
  // tree again.
  root_ = nullptr;
}

Result<Plist> parse(std::string_view bytes) {
  // `plist_from_memory` takes a 32-bit length; a longer input would have its size cut by the cast
  // below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return Err{"not a property list"};
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return Err{"not a property list"};
  return Plist(root);
}

Result<Plist> read_file(const std::string& path, size_t max_bytes) {
  auto bytes = file_io::read_regular_file(path, max_bytes, /*follow_links=*/true);
  if (!bytes.ok()) return Err{bytes.error()};
  return parse(*bytes);
}

plist_t value_for_key(plist_t dict, std::string_view key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  // The key is passed on as a C string, so one holding a NUL would be cut short and could match
  // another entry.
  if (key.find('\0') != std::string_view::npos) return nullptr;
  return plist_dict_get_item(dict, std::string(key).c_str());
}

std::optional<std::string> string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* ptr = plist_get_string_ptr(node, &length);
  if (ptr == nullptr) return std::nullopt;
  const std::string text = quorsel::text::lossy_utf8(std::string_view(ptr, static_cast<size_t>(length)));
  const std::string_view trimmed = quorsel::text::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> string_for_key(const Plist& plist, std::string_view key) {
  // A missing key or a root that is no dictionary gives null, which `string_value` turns into
  // none.
  return string_value(value_for_key(plist.root(), key));
}

std::vector<std::string> strings_for_key(const Plist& plist, std::string_view key) {
  std::vector<std::string> out;
  // Starts with false, since a root that is a bare string is stored under no key.
  collect(plist.root(), key, false, out);
  return out;
}

size_t count_key(const Plist& plist, std::string_view key) { return count_key_in(plist.root(), key); }

Result<std::string> to_xml(const Plist& plist) {
  if (plist.root() == nullptr) return Err{"not a property list"};
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(plist.root(), &xml, &length);
  if (xml == nullptr) return Err{"not a property list"};
  // Copied with its length before the buffer goes back through libplist's own free function.
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

}  // namespace quorsel::core::base::plist
