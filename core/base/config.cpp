#include "core/base/config.hpp"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_write.hpp"
#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"

namespace quorsel::core::base::config {
namespace {

using Json = nlohmann::json;

// A temporary file of the settings this old was left by a writer that died.
constexpr std::chrono::seconds kStaleTempAge{3600};

// Held across load, change and save by update_config, and by save_config.
std::mutex& config_lock() {
  static std::mutex& CONFIG_LOCK = *new std::mutex;
  return CONFIG_LOCK;
}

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

// Stands in the text handed to the JSON library for a number beyond the
// range of a double, which the library refuses wherever it appears (also as
// the value of an unknown key, which the reader skips whatever it holds).
// The shortest such number ("1e309") is as long; the rest is padded with
// spaces, so positions in error texts stay true.
constexpr std::string_view kHugeMarker = "-0E-0";

// The length of the JSON number at the start of `s`, or 0 when `s` does not
// start with one.
size_t json_number_length(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

bool beyond_double(const std::string& number) {
  static const locale_t C_LOCALE = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (C_LOCALE == static_cast<locale_t>(nullptr)) return false;
  return std::isinf(::strtod_l(number.c_str(), nullptr, C_LOCALE));
}

// The input made ready for the JSON library, which ends its input at a NUL
// byte outside a string (so "{}\0garbage" would read as "{}") and refuses a
// number beyond a double even where the reader would skip it.
struct Prepared {
  std::string text;
  std::vector<std::string> huge;  // the numbers now standing as kHugeMarker, in order
  std::string error;              // set for a NUL byte outside a string
};

Prepared prepare(std::string_view input) {
  Prepared out;
  out.text.assign(input);
  std::string& t = out.text;
  for (size_t i = 0; i < t.size();) {
    const char ch = t[i];
    if (ch == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (ch == '\0') {
      const std::string_view before = std::string_view(t).substr(0, i);
      const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
      const size_t last_break = before.rfind('\n');
      const size_t column = last_break == std::string_view::npos ? i + 1 : i - last_break;
      out.error = fmt::format("unexpected NUL byte at line {} column {}", line, column);
      return out;
    }
    if (ch != '-' && (ch < '0' || ch > '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < t.size() && (std::isdigit(static_cast<unsigned char>(t[end])) || t[end] == '-' || t[end] == '+' ||
                              t[end] == '.' || t[end] == 'e' || t[end] == 'E')) {
      ++end;
    }
    const std::string token = t.substr(i, end - i);
    if (token == kHugeMarker) {
      out.huge.push_back(token);  // written so in the file: keeps the list in step
    } else if (json_number_length(token) == token.size() && beyond_double(token)) {
      out.huge.push_back(token);
      t.replace(i, token.size(), std::string(kHugeMarker) + std::string(token.size() - kHugeMarker.size(), ' '));
    }
    i = end;
  }
  return out;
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
  // `huge`: the texts of the numbers that stand as kHugeMarker in the input,
  // in order.
  explicit Reader(std::vector<std::string> huge) : huge_(std::move(huge)) {}

  AppConfig config;
  std::string error;

  bool null() override { return scalar({Scalar::Null}); }
  bool boolean(bool v) override { return scalar({Scalar::Bool, v}); }
  bool number_integer(number_integer_t v) override { return scalar({Scalar::Signed, false, v}); }
  bool number_unsigned(number_unsigned_t v) override { return scalar({Scalar::Unsigned, false, 0, v}); }
  bool number_float(number_float_t, const string_t& s) override {
    // A number the library could not hold comes back under its own text.
    if (s == kHugeMarker && next_huge_ < huge_.size()) return scalar({Scalar::Float, false, 0, 0, huge_[next_huge_++]});
    return scalar({Scalar::Float, false, 0, 0, s});
  }
  bool string(string_t& s) override { return scalar({Scalar::String, false, 0, 0, std::move(s)}); }
  bool binary(binary_t&) override { return fail("invalid type: binary value"); }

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
      skip_from_ = depth_;
      return true;
    }
    bool ok = false;
    set_field(slot, [&](auto& field) {
      using V = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        ok = !object;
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
        if ((ok = v.kind == Scalar::Unsigned && v.u <= UINT32_MAX)) field = static_cast<uint32_t>(v.u);
      } else if constexpr (std::is_same_v<V, uint64_t>) {
        if ((ok = v.kind == Scalar::Unsigned)) field = v.u;
      } else if constexpr (std::is_same_v<V, std::string>) {
        if ((ok = v.kind == Scalar::String)) field = std::move(v.text);
      }
    });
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
  std::vector<std::string> huge_;
  size_t next_huge_ = 0;
};

struct ReadOutcome {
  std::optional<std::string> text;
  bool missing = false;
  std::string error;  // set when text is none and the file exists
};

// Anyone may have put something else under the settings file's name: it is
// read without blocking, only as a regular file, and only up to the cap.
ReadOutcome read_text(const std::string& file) {
  ReadOutcome r;
  auto bytes = file_io::read_regular_file(file, kMaxConfigBytes);
  if (!bytes) {
    struct stat st {};
    r.missing = ::stat(file.c_str(), &st) != 0 && errno == ENOENT;
    r.error = bytes.error();
    return r;
  }
  if (!text::is_valid_utf8(bytes.value())) {
    r.error = "stream did not contain valid UTF-8";
    return r;
  }
  r.text = std::move(bytes).value();
  return r;
}

// A failed save: logged, and answered with the same text.
Result<void> save_failed(std::string text) {
  logger::error(text);
  return Err{std::move(text)};
}

// Every outcome is logged; a failure is also answered with the text logged.
Result<void> save_locked(const AppConfig& config) {
  const std::string file = config_path();
  if (file.empty()) {
    logger::warn("没有可用的主目录，设置只保存在内存中，未写入文件");
    return {};
  }
  // Temporary files of writers killed before their rename.
  atomic_write::remove_stale_temps(file, kStaleTempAge);
  const ReadOutcome existing = read_text(file);
  if (existing.text) {
    const auto parsed = parse_config(*existing.text);
    if (!parsed) {
      return save_failed(
          fmt::format("config.json 已损坏，拒绝覆盖以保护原文件（如需重置请调用 reset_config）: {}", parsed.error()));
    }
  }
  std::string rendered;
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

std::string config_dir() {
  const std::string data = home::data_dir();
  return data.empty() ? std::string() : data + "/config";
}

std::string config_path() {
  const std::string dir = config_dir();
  return dir.empty() ? std::string() : dir + "/config.json";
}

Result<AppConfig> parse_config(std::string_view input) {
  // The JSON library skips a leading byte-order mark; the settings reader
  // does not accept one.
  if (input.substr(0, 3) == "\xEF\xBB\xBF") return Err{"expected value at line 1 column 1 (byte-order mark)"};
  Prepared prepared = prepare(input);
  if (!prepared.error.empty()) return Err{std::move(prepared.error)};
  Reader reader(std::move(prepared.huge));
  const std::string& text = prepared.text;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true, false);
  if (!ok) return Err{reader.error.empty() ? std::string("parse error") : reader.error};
  return std::move(reader.config);
}

std::string render_config(const AppConfig& config) { return nlohmann::ordered_json(config).dump(2); }

Result<AppConfig> load_config_checked() {
  if (config_path().empty()) {
    logger::warn(
        "无法确定用户主目录（HOME 未设置或不可用，账户数据库中也没有）：设置只保存在内存中，"
        "不写日志、清单与删除记录，也不执行彻底删除");
    return AppConfig{};
  }
  const ReadOutcome r = read_text(config_path());
  if (r.missing) return AppConfig{};
  if (!r.text) return Err{fmt::format("读取 config.json 失败: {}", r.error)};
  auto parsed = parse_config(*r.text);
  if (!parsed) return Err{fmt::format("config.json 解析失败: {}", parsed.error())};
  return parsed;
}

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

void update_config(const std::function<bool(AppConfig&)>& change) {
  std::lock_guard lock(config_lock());
  AppConfig config = load_config();
  if (change(config)) (void)save_locked(config);
}

Result<void> update_config_checked(const std::function<Result<void>(AppConfig&)>& change) {
  std::lock_guard lock(config_lock());
  AppConfig config = load_config();
  if (auto changed = change(config); !changed) return changed;
  return save_locked(config);
}

}  // namespace quorsel::core::base::config
