/*
 * Loads, checks and saves the application settings as JSON text. Reading goes from read_text to
 * parse_config, where a SAX reader fills a default AppConfig field by field, so a field absent
 * from the text keeps its default. Saving first parses the text on disk and refuses when that
 * fails, then renders the whole struct and replaces the file by an atomic write. One mutex covers
 * the saving functions, and the updating ones hold it from load to save so that changes made
 * within the process do not overwrite each other.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/logger.hpp"
#include "core/platform.hpp"

namespace quorsel::core::config {
namespace {

using Json = nlohmann::json;

// Held across load, change and save by update_config, and by save_config.
std::mutex& config_lock() {
  // Allocated and never freed, so the mutex still works for code that runs during static
  // destruction at exit.
  static std::mutex& CONFIG_LOCK = *new std::mutex;
  return CONFIG_LOCK;
}

// The index of a name here is also the slot number in take_slot and set_field, and the position in
// the array form. They rest on for_each_field visiting the fields in the same order each time.
// Only pointers are kept, so the names must outlive this table.
const std::array<const char*, kFieldCount>& field_names() {
  static const std::array<const char*, kFieldCount> NAMES = [] {
    std::array<const char*, kFieldCount> names{};
    size_t i = 0;
    const AppConfig defaults;
    for_each_field(defaults, [&](const char* name, const auto&) { names[i++] = name; });
    return names;
  }();
  return NAMES;
}

// The field index of `key`, or -1 when no field has that name.
int field_index(std::string_view key) {
  const auto& names = field_names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// One JSON scalar as the reader saw it.
struct Scalar {
  enum Kind { Null, Bool, Signed, Unsigned, Float, String } kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string text;  // the number as written, or the string

  std::string describe() const {
    switch (kind) {
      case Null: return "null";
      case Bool: return fmt::format("boolean `{}`", b);
      // A non-negative integer arrives as Unsigned, so a Signed zero can only have been written as
      // -0.
      case Signed: return i == 0 ? "integer `-0`" : fmt::format("integer `{}`", i);
      case Unsigned: return fmt::format("integer `{}`", u);
      case Float: return fmt::format("floating point `{}`", text);
      case String: return fmt::format("string {}", Json(text).dump());
    }
    return "value";
  }
};

// A SAX reader that fills an AppConfig and stops at the first value that does
// not fit. nlohmann keeps integer kinds apart ("-0" arrives as a signed
// integer, "1.0" as a float), so nothing is coerced.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  AppConfig config;
  std::string error;

  bool null() override { return scalar({Scalar::Null}); }
  bool boolean(bool v) override { return scalar({Scalar::Bool, v}); }
  bool number_integer(number_integer_t v) override { return scalar({Scalar::Signed, false, v}); }
  bool number_unsigned(number_unsigned_t v) override { return scalar({Scalar::Unsigned, false, 0, v}); }
  bool number_float(number_float_t, const string_t& s) override { return scalar({Scalar::Float, false, 0, 0, s}); }
  bool string(string_t& s) override { return scalar({Scalar::String, false, 0, 0, std::move(s)}); }
  bool binary(binary_t&) override { return fail("invalid type: binary value"); }

  // Past the skip test this is a key of the top object, since open skips or refuses nested
  // objects. Repeats are refused for known fields alone; an unknown key may occur twice.
  bool key(string_t& k) override {
    if (skipping()) return true;
    slot_ = field_index(k);
    if (slot_ < 0) return true;
    if (seen_[static_cast<size_t>(slot_)]) return fail(fmt::format("duplicate field `{}`", k));
    seen_.set(static_cast<size_t>(slot_));
    return true;
  }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  enum class Top { None, Object, Array };

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  bool skipping() const { return skip_from_ > 0; }

  // The field the next value at depth 1 belongs to, or -1 to skip it; false
  // when the array form holds too many values.
  bool take_slot(int& slot) {
    if (top_ == Top::Object) {
      slot = slot_;
      slot_ = -1;
      return true;
    }
    // Array values fill the fields by position, and a shorter array leaves the later fields at
    // their defaults. next_ counts from 0, so the message adds 1: were there 20 fields, the 21st
    // value would find next_ at 20 and report length 21.
    if (next_ >= static_cast<int>(kFieldCount)) {
      return fail(fmt::format("invalid length {}, expected at most {} values", next_ + 1, kFieldCount));
    }
    slot = next_++;
    return true;
  }

  bool open(bool object) {
    if (skipping()) {
      ++depth_;
      return true;
    }
    if (depth_ == 0) {
      top_ = object ? Top::Object : Top::Array;
      depth_ = 1;
      return true;
    }
    if (in_list_)
      return fail(
          fmt::format("invalid type: {}, expected a string in `dup_ignore_patterns`", object ? "map" : "sequence"));
    int slot = -1;
    if (!take_slot(slot)) return false;
    ++depth_;
    if (slot < 0) {
      // For an unknown key holding an object with an array inside, the object opens at depth 2 and
      // skip_from_ becomes 2. The array raises depth_ to 3 and its end brings it back to 2, still
      // skipping; the object's end makes it 1, below 2, and skipping stops.
      skip_from_ = depth_;
      return true;
    }
    bool ok = false;
    set_field(slot, [&](auto& field) {
      using V = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        ok = !object;
        // The list in the text replaces the default patterns instead of adding to them, and an
        // empty list leaves none.
        field.clear();
      }
    });
    if (!ok) return mismatch(slot, object ? "map" : "sequence");
    in_list_ = true;
    return true;
  }

  bool close() {
    --depth_;
    if (skipping()) {
      if (depth_ < skip_from_) skip_from_ = 0;
    } else {
      in_list_ = false;
    }
    return true;
  }

  bool scalar(Scalar v) {
    if (skipping()) return true;
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected struct AppConfig", v.describe()));
    if (in_list_) {
      if (v.kind != Scalar::String) {
        return fail(fmt::format("invalid type: {}, expected a string in `dup_ignore_patterns`", v.describe()));
      }
      // Items land here whichever vector field opened the list, so this relies on AppConfig having
      // a single field of that type.
      config.dup_ignore_patterns.push_back(std::move(v.text));
      return true;
    }
    int slot = -1;
    if (!take_slot(slot)) return false;
    if (slot < 0) return true;
    bool ok = false;
    set_field(slot, [&](auto& field) {
      using V = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<V, bool>) {
        if ((ok = v.kind == Scalar::Bool)) field = v.b;
      } else if constexpr (std::is_same_v<V, uint32_t>) {
        // 4294967295 is taken; 4294967296 still arrives as Unsigned but is refused rather than cut
        // to 0. Negative numbers arrive as Signed and fail on the kind.
        if ((ok = v.kind == Scalar::Unsigned && v.u <= UINT32_MAX)) field = static_cast<uint32_t>(v.u);
      } else if constexpr (std::is_same_v<V, uint64_t>) {
        if ((ok = v.kind == Scalar::Unsigned)) field = v.u;
      } else if constexpr (std::is_same_v<V, std::string>) {
        if ((ok = v.kind == Scalar::String)) field = std::move(v.text);
      }
    });
    // The text is moved out of v only on a match, so after a mismatch describe still has the full
    // value for the message.
    return ok || mismatch(slot, v.describe());
  }

  bool mismatch(int slot, const std::string& found) {
    const char* expected = "a sequence of strings";
    set_field(slot, [&](auto& field) {
      using V = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<V, bool>) expected = "a boolean";
      if constexpr (std::is_same_v<V, uint32_t>) expected = "an unsigned 32-bit integer";
      if constexpr (std::is_same_v<V, uint64_t>) expected = "an unsigned 64-bit integer";
      if constexpr (std::is_same_v<V, std::string>) expected = "a string";
    });
    return fail(fmt::format("invalid type: {}, expected {} for `{}`", found, expected,
                            field_names()[static_cast<size_t>(slot)]));
  }

  template <class F>
  void set_field(int slot, F&& f) {
    int i = 0;
    for_each_field(config, [&](const char*, auto& field) {
      if (i++ == slot) f(field);
    });
  }

  Top top_ = Top::None;
  int depth_ = 0;      // containers open at this moment
  int skip_from_ = 0;  // > 0: inside a skipped value that opened at this depth
  int slot_ = -1;      // object form: the field of the last key, -1 for an unknown key
  int next_ = 0;       // array form: the field of the next value
  bool in_list_ = false;
  std::bitset<kFieldCount> seen_;
};

struct ReadOutcome {
  std::optional<std::string> text;
  bool missing = false;
  std::string error;  // set when text is none and the file exists
};

ReadOutcome read_text(const std::string& file) {
  ReadOutcome r;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing. A file that exists but cannot be opened, say for lack of
    // permission, is an error, which load_config_checked reports instead of returning defaults.
    r.missing = errno == ENOENT;
    r.error = std::strerror(errno);
    return r;
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = std::strerror(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(bytes)) {
    r.error = "stream did not contain valid UTF-8";
    return r;
  }
  r.text = std::move(bytes);
  return r;
}

// A failed save: logged, and answered with the same text.
Result<void> save_failed(std::string text) {
  logger::error(text);
  return Err{std::move(text)};
}

// Every outcome is logged; a failure is also answered with the text logged.
Result<void> save_locked(const AppConfig& config) {
  // The caller must hold config_lock, so no other save in this process comes between the check of
  // the old file and the write.
  const std::string file = config_path();
  const ReadOutcome existing = read_text(file);
  if (existing.text) {
    const auto parsed = parse_config(*existing.text);
    if (!parsed) {
      return save_failed(
          fmt::format("config.json 已损坏，拒绝覆盖以保护原文件（如需重置请调用 reset_config）: {}", parsed.error()));
    }
  }
  std::string rendered;
  // dump throws when a string is not valid UTF-8; caught here, the file on disk stays as it was.
  try {
    rendered = render_config(config);
  } catch (const std::exception& e) {
    return save_failed(fmt::format("序列化设置失败: {}", e.what()));
  }
  const auto written = atomic_write::atomic_write(file, rendered);
  if (!written) return save_failed(fmt::format("原子写用户设置失败: {}", written.error()));
  logger::info("用户设置已保存");
  return {};
}

}  // namespace

std::string config_dir() { return platform::data_dir() + "/config"; }

std::string config_path() { return config_dir() + "/config.json"; }

Result<AppConfig> parse_config(std::string_view input) {
  // The JSON library skips a leading byte-order mark; the settings reader
  // does not accept one.
  if (input.substr(0, 3) == "\xEF\xBB\xBF") return Err{"expected value at line 1 column 1 (byte-order mark)"};
  Reader reader;
  // The two flags make text after the value and comments errors. Empty input fails as well, so an
  // empty file is not read as defaults.
  const bool ok = Json::sax_parse(input.begin(), input.end(), &reader, Json::input_format_t::json, true, false);
  if (!ok) return Err{reader.error.empty() ? std::string("parse error") : reader.error};
  return std::move(reader.config);
}

std::string render_config(const AppConfig& config) { return nlohmann::ordered_json(config).dump(2); }

Result<AppConfig> load_config_checked() {
  const ReadOutcome r = read_text(config_path());
  if (r.missing) return AppConfig{};
  if (!r.text) return Err{fmt::format("读取 config.json 失败: {}", r.error)};
  auto parsed = parse_config(*r.text);
  if (!parsed) return Err{fmt::format("config.json 解析失败: {}", parsed.error())};
  return parsed;
}

// Takes no lock, so the update functions can call it while holding theirs. Defaults returned after
// a parse failure are not written back by them: save_locked parses the file again and refuses
// while it is still broken.
AppConfig load_config() {
  auto loaded = load_config_checked();
  if (loaded) return std::move(loaded).value();
  logger::errorf("config.json 解析失败：保留原文件、拒绝写回默认（请手动修复或重置）: {}", loaded.error());
  return AppConfig{};
}

void save_config(const AppConfig& config) {
  std::lock_guard lock(config_lock());
  (void)save_locked(config);
}

// The callback runs under a non-recursive lock, so it must not call save_config or either update
// function. Returning false drops the edited copy without a write.
void update_config(const std::function<bool(AppConfig&)>& change) {
  std::lock_guard lock(config_lock());
  AppConfig config = load_config();
  if (change(config)) (void)save_locked(config);
}

Result<void> update_config_checked(const std::function<Result<void>(AppConfig&)>& change) {
  std::lock_guard lock(config_lock());
  AppConfig config = load_config();
  // An error from the callback goes back as it is, neither logged here nor followed by a write.
  if (auto changed = change(config); !changed) return changed;
  return save_locked(config);
}

}  // namespace quorsel::core::config
