/*
 * Checks a JSON patch against the type and range each setting allows, copies the accepted values
 * into a settings record, and runs such changes through the checked settings update. The record is
 * changed while the patch is still being checked, so after an error it may already hold earlier
 * keys. The refusal is therefore handed back to the updater as a Result, and the patch is all or
 * nothing only because a refused record is dropped.
 */
#include "shell/commands/settings.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "pro/automation/schedule.hpp"

namespace quorsel::shell::commands {

namespace {

using core::base::config::AppConfig;

// The value of `key` in `patch`, or none when it is absent or null.
const Json* given(const Json& patch, const char* key) {
  // The pointer leads into `patch` itself, so it is good only while the patch lives unchanged.
  const auto it = patch.find(key);
  return it == patch.end() || it->is_null() ? nullptr : &*it;
}

// An absent key counts as success and leaves `field` alone. There is no conversion: 1 or "true" is
// refused like any other non-boolean.
Result<void> take_bool(const Json& patch, const char* key, bool& field) {
  const Json* v = given(patch, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Err{fmt::format("{} 必须是布尔值", key)};
  field = v->get<bool>();
  return {};
}

// A number the JSON reader holds as an integer of at least 0 (written without
// fraction or exponent; "-0" included), as unsigned; none for anything else.
std::optional<uint64_t> non_negative_integer(const Json& v) {
  // The JSON library keeps a parsed 7 as unsigned, but a value set from a signed C++ integer as
  // signed, so both forms are tried. -1 fails the second test, and 7.0 is a float and fails both.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

Result<void> apply_settings_patch(AppConfig& c, const Json& patch) {
  if (!patch.is_object()) return Err{"settings patch 必须是对象"};
  // The order of the rows decides which error is answered when several keys are wrong. `lang_en`
  // is applied before the interval check further down, so a patch that also switches the language
  // gets the range message in the new one.
  const std::pair<const char*, bool AppConfig::*> flags_before_strategy[] = {
      {"lang_en", &AppConfig::lang_en},
      {"settings_confirm_advanced", &AppConfig::settings_confirm_advanced},
      {"settings_prefer_official_uninstaller", &AppConfig::settings_prefer_official_uninstaller},
      {"settings_show_protected_items", &AppConfig::settings_show_protected_items},
      {"settings_menubar_icon", &AppConfig::settings_menubar_icon},
      {"settings_keep_sudo", &AppConfig::settings_keep_sudo},
      {"settings_scan_cache", &AppConfig::settings_scan_cache},
      {"settings_scan_all_disks", &AppConfig::settings_scan_all_disks},
      {"settings_prevent_lid_close", &AppConfig::settings_prevent_lid_close},
  };
  for (const auto& [key, field] : flags_before_strategy) {
    if (auto r = take_bool(patch, key, c.*field); !r) return r;
  }

  if (const Json* v = given(patch, "settings_delete_strategy")) {
    if (!v->is_string()) return Err{"settings_delete_strategy 必须是字符串"};
    const auto& s = v->get_ref<const std::string&>();
    // Any other text is ignored: the key is skipped, the rest applies.
    if (s == "smart" || s == "trash") c.settings_delete_strategy = s;
  }

  if (auto r = take_bool(patch, "schedule_enabled", c.schedule_enabled); !r) return r;

  if (const Json* v = given(patch, "schedule_interval_days")) {
    const auto days = non_negative_integer(*v);
    if (!days) return Err{"schedule_interval_days 必须是非负整数"};
    // Refused, not cut down: the user learns the interval was not kept.
    if (*days > pro::automation::kMaxIntervalDays) {
      return Err{core::base::i18n::tf_lang(c.lang_en, "schedule_interval_out_of_range",
                                           {std::to_string(pro::automation::kMaxIntervalDays)})};
    }
    // The range check has to come before this cast, which alone would turn 4294967297 into 1.
    c.schedule_interval_days = static_cast<uint32_t>(*days);
  }

  if (const Json* v = given(patch, "schedule_last_run")) {
    const auto last = non_negative_integer(*v);
    if (!last) return Err{"schedule_last_run 必须是非负整数"};
    c.schedule_last_run = *last;
  }
  return {};
}

Result<void> settings_set(const Json& patch) {
  return core::base::config::update_config_checked([&](AppConfig& c) { return apply_settings_patch(c, patch); });
}

Result<void> menu_bar_set(bool show, const AppHandle& app) {
  // The preference is saved before the status item is touched. If showing or hiding then fails,
  // the caller gets that error while the new preference stays stored.
  auto saved = core::base::config::update_config_checked([show](AppConfig& c) -> Result<void> {
    c.settings_menubar_icon = show;
    return {};
  });
  if (!saved) return saved;
  return app.status_item().apply(show);
}

bool menu_bar_status() { return core::base::config::load_config().settings_menubar_icon; }

}  // namespace quorsel::shell::commands
