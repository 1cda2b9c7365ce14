/*
 * Checks the table of interface texts and the code that looks them up and fills them in. t_lang
 * picks the English or Chinese text of a key, fill replaces the placeholders in a template, and
 * tf_lang does both in one call. The first tests try lookup and filling on chosen examples; the
 * later ones walk the table between rows_begin and rows_end, or compare it with two lists kept
 * here: the full set of keys, and the texts other code needs word for word. Adding, renaming or
 * rewording an entry can therefore mean changing these lists too.
 */
#include "core/base/i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace i18n = quorsel::core::base::i18n;

namespace {

// Every key of the catalogue, by family.
constexpr std::string_view kAllKeys = R"(
log_acl_protected log_action_deleted log_action_trashed log_cancel_reason log_cancelled_auth log_cannot_get_mount
log_cannot_start_sudo log_delete_cancelled log_delete_failed log_deleted log_deleted_member log_deleted_sudo
log_deleted_touchid log_deleting log_docker_done log_docker_failed log_docker_not_running log_exit_code
log_intercepted log_keepalive_failed log_menu_event log_mount_in_use log_need_sudo log_no_sim_runtimes
log_no_sudo_needed log_official_uninstaller log_password_wrong log_path_not_exist log_protected_root_rejected
log_quickclean_none log_quickclean_start log_runtime_deleted log_sim_deleted log_sim_failed_suffix log_sip_protected
log_sip_reason log_skip_running log_skipped log_snapshot_deleted log_still_exists log_sudo_done2 log_sudo_execute
log_sudo_failed log_sudo_path_changed log_sudo_phase log_sudo_rejected log_sudo_symlink_rejected log_sudo_unreadable_path log_sudo_unsafe_path log_symlink_rejected
log_touchid_cancel log_touchid_prepare_xcrun log_touchid_runtime_deleted_path log_touchid_verifying
log_touchid_xcrun_deleted log_trash_failed log_unknown log_wait_touchid log_xcrun_done log_xcrun_failed
fail_reason_immutable fail_reason_inuse fail_reason_other fail_reason_perm fail_reason_sip
log_deleted_none log_not_removed log_trash_refused refused_identity_changed refused_link_on_way refused_mount_below
refused_folder_moved refused_trash_folder refused_kept_on_recheck refused_changed_since_scan refused_kept_gone refused_kept_same_file
refused_kept_unknown refused_copy_differs refused_copy_unreadable log_trash_failed_cause log_trash_no_home log_went_with log_went_with_part log_root_unfinished log_root_unconfirmed
log_member_not_removed log_file_names_left log_root_left log_root_not_tried log_root_unrecorded
opt_audio_restart_fail opt_audio_restart_success opt_dns_fail opt_dns_success opt_finder_restart_fail
opt_finder_restart_success opt_gatekeeper_empty opt_gatekeeper_fail opt_gatekeeper_success opt_icon_cache_fail
opt_icon_cache_partial opt_icon_cache_success opt_launchservices_fail opt_launchservices_success
opt_legacy_overrides_empty opt_legacy_overrides_fail opt_legacy_overrides_no_backup opt_legacy_overrides_success
opt_login_items_fail opt_login_items_opened opt_memory_fail opt_memory_success opt_permissions_repair_fail
opt_permissions_repair_success opt_quicklook_fail opt_quicklook_success opt_saved_state_success opt_spotlight_fail
opt_spotlight_success opt_startup_disk_fail opt_startup_disk_success opt_unknown opt_win_copilot_fail
opt_win_copilot_success opt_win_dns_fail opt_win_dns_success opt_win_explorer_fail opt_win_explorer_success
opt_win_faststartup_fail opt_win_faststartup_success opt_win_restore_fail opt_win_restore_success opt_win_startup_fail
opt_win_startup_opened opt_win_suggestions_fail opt_win_suggestions_success opt_win_telemetry_fail
opt_win_telemetry_success opt_win_temp_fail opt_win_temp_success opt_win_trim_fail opt_win_trim_success
optimize_aborted optimize_audio_service_restart optimize_busy optimize_click_to_scan optimize_confirm_body
optimize_confirm_no optimize_confirm_title optimize_confirm_yes optimize_dns_cache_flush
optimize_finder_service_restart optimize_gatekeeper_cleanup optimize_icon_cache_rebuild
optimize_launchservices_rebuild optimize_legacy_overrides_clean optimize_login_items_audit optimize_logs
optimize_memory_pressure_release optimize_quicklook_rebuild optimize_running optimize_safe_hint
optimize_saved_state_cleanup optimize_spotlight_reindex optimize_startup_disk_verify optimize_user_permissions_repair
optimize_win_disable_copilot optimize_win_disable_fast_startup optimize_win_disable_suggestions
optimize_win_disable_telemetry optimize_win_dns_flush optimize_win_restart_explorer optimize_win_restore_point
optimize_win_startup_audit optimize_win_temp_cleanup optimize_win_trim_drives
setting_auto_restore_point setting_auto_restore_point_desc setting_confirm_advanced setting_confirm_advanced_desc
setting_dark_mode setting_dark_mode_desc setting_keep_sudo setting_keep_sudo_desc setting_language
setting_language_current setting_menubar_icon setting_menubar_icon_desc setting_official_uninstaller
setting_official_uninstaller_desc setting_prevent_lid_close setting_prevent_lid_close_desc setting_restore_last
setting_restore_last_desc setting_scan_all_disks setting_scan_all_disks_desc setting_scan_cache
setting_scan_cache_desc setting_schedule_enable setting_schedule_enable_desc setting_schedule_interval
setting_show_protected_items setting_show_protected_items_desc
settings_appearance settings_config_mgmt settings_general settings_language settings_safety settings_schedule
summary_backup summary_backup_none summary_close summary_copy_paths summary_copy_sudo summary_fail summary_fail_hint
summary_fail_list summary_free_space summary_ok summary_open_settings summary_perm_tip summary_retry_delete
summary_retry_hint summary_sip_tip summary_solution_1 summary_solution_2 summary_solution_3 summary_solution_title
summary_success summary_title
confirm_admin_no confirm_admin_required confirm_admin_yes confirm_advanced confirm_caution confirm_clean
confirm_delete confirm_fda_sub_warning confirm_fda_warning confirm_grant confirm_irreversible confirm_official_cmd
confirm_official_uninstaller_hint confirm_preview confirm_preview_summary confirm_protection_skipped
confirm_releasable confirm_safe confirm_selected_items confirm_subtitle
touchid_cancelled touchid_clamshell_error touchid_enable touchid_setup_desc touchid_setup_detail
touchid_setup_headline touchid_setup_title touchid_timeout_error touchid_use_password touchid_verify_desc
touchid_verify_headline touchid_verify_hint touchid_verify_log touchid_verify_title touchid_wait_cancel
touchid_wait_desc touchid_wait_headline touchid_wait_time touchid_wait_title
sudo_cancelled_log sudo_confirm_delete sudo_confirm_setup sudo_desc_delete sudo_desc_setup sudo_password_hint
sudo_password_note sudo_title_delete sudo_title_setup
assoc_app assoc_app_data assoc_cache assoc_container assoc_cookie assoc_group assoc_http_storage assoc_logs
assoc_metadata assoc_other assoc_prefs assoc_saved_state assoc_script assoc_webkit
permission_desc permission_headline permission_hint permission_install_app permission_later permission_open_settings
permission_step1 permission_step2 permission_step3 permission_step4 permission_step5 permission_steps_title
permission_sub_desc permission_title
startup_count startup_disable startup_disable_fail startup_disabled startup_disabled_log startup_enable
startup_enable_fail startup_enabled startup_enabled_log startup_hint startup_refresh startup_refreshed
tab_apfs tab_app_cache tab_app_data tab_app_uninstall tab_custom_rules tab_dev_cache tab_dup_files tab_large_files
tab_overview tab_settings tab_startup_items tab_system_optimize
config_apps_hint config_dir_label config_export_btn config_export_failed config_export_success config_import_btn
config_import_failed config_import_success config_no_config_found config_nothing_to_export config_open_btn
uninstall_blocked_critical uninstall_blocked_official uninstall_delegated uninstall_done uninstall_hint_admin_none
uninstall_hint_admin_password uninstall_hint_app_management uninstall_hint_fda uninstall_hint_kept_shared
uninstall_hint_kept_unchecked uninstall_hint_kept_vendor
uninstall_hint_other_copy uninstall_hint_running uninstall_invalid_path uninstall_kept_changed uninstall_kept_folder
uninstall_kept_too_large
uninstall_kept_unreadable uninstall_kept_vendor uninstall_no_bundle
uninstall_not_removed uninstall_nothing uninstall_partial
disk_alert_clean_now disk_alert_critical disk_alert_notice disk_alert_warning disk_category_overview disk_free
disk_total disk_used disk_view_list disk_view_tree
schedule_every_day schedule_every_month schedule_every_week schedule_install_failed schedule_installed
schedule_interval_out_of_range
schedule_last_run schedule_never_run schedule_remove_failed schedule_removed
restore_last_backup_info restore_last_btn restore_last_failed restore_last_none restore_last_success
restore_point_created restore_point_failed restore_point_skipped
empty_all_clean empty_all_clean_desc empty_never_scanned empty_never_scanned_desc empty_scan_timeout
empty_scan_timeout_desc empty_view_log
app_list_title app_list_title_with_count app_subitems_detail app_uninstall_search_placeholder app_uninstall_subtitle
overview_empty_hint overview_empty_title overview_recommendation overview_recommendation_hint overview_releasable
delete delete_selected delete_selected_count delete_with_size
items items_found items_selected items_total_size
cleaning cleaning_in_progress cleaning_log
deleting_stop deleting_subtitle deleting_sudo_phase
filter filter_placeholder filter_results
no_items_hint no_large_files no_match
select_all select_app_from_list select_safe
selected_apps_partial selected_count_size
scan scan_all
scanning scanning_hint
about_to_delete all all_items already_cleaned analyzing back badge_undeletable cache_only_clean cancel cancel_scan
cancelling_scan category caution_clean click_to_start collapse_all collapse_n_groups current_selected deselect_all
expand_all expand_n_groups finish_summary found_items_total home home_dir_label irreversible logs one_click_clean
one_click_recommended_clean others path press_r_to_scan progress_authorize progress_background_run rescan safe_clean
size subitem_detail_title switch_to_chinese switch_to_english total unknown update_download_aborted window_title
)";

// Texts that the deletion engine, the maintenance tasks and the uninstall report rely on word for word.
struct FixedText {
  // The views point at string literals, so the table can be constexpr and needs no copies.
  // Placeholders are stored unfilled, as the lookup returns them: a row with {} or {0} holds the
  // braces themselves. This is a subset of the keys; a text not listed here may be reworded
  // without this table noticing, though EveryRowIsWellFormed still compares its placeholders.
  std::string_view key, en, zh;
};
// clang-format off
constexpr FixedText kFixedTexts[] = {
    {"already_cleaned", "already cleaned", "已清理"},
    {"delete", "Delete", "删除"},
    {"fail_reason_immutable", "File is locked (immutable flag)", "文件被锁定（immutable 标志）"},
    {"fail_reason_inuse", "In use by another process", "文件正被其他进程占用"},
    {"fail_reason_other", "Other reason", "其他原因"},
    {"fail_reason_perm", "Permission denied", "权限不足"},
    {"fail_reason_sip", "Protected by SIP/system", "受 SIP/系统保护"},
    {"log_acl_protected", "System protection (ACL rule forbids deletion, no privilege can remove it): {}", "系统保护（ACL规则禁止删除，任何权限均无法删除）: {}"},
    {"log_action_deleted", "Deleted", "已删除"},
    {"log_action_trashed", "Moved to Trash", "已移至废纸篓"},
    {"log_cannot_get_mount", "Cannot get mount point info, skipping for safety", "无法获取挂载点信息，为安全起见跳过删除"},
    {"log_cannot_start_sudo", "Cannot start sudo: {} - {}", "无法启动 sudo: {} - {}"},
    {"log_delete_cancelled", "Deletion stopped; unprocessed items were kept", "删除已停止，未处理项已保留"},
    {"log_delete_failed", "Delete failed: {} - {}", "删除失败: {} - {}"},
    {"log_deleted", "Deleted [{}] {} (success {} / fail {})", "已删除 [{}] {} (成功 {} / 失败 {})"},
    {"log_deleted_member", "Deleted {}", "已删除 {}"},
    {"log_deleted_touchid", "Deleted [{}] {} (Touch ID)", "已删除 [{}] {} (Touch ID)"},
    {"log_deleting", "Deleting: {}", "正在删除: {}"},
    {"log_docker_done", "Docker cleanup completed, reclaimed space: {}", "Docker 清理完成，释放空间: {}"},
    {"log_docker_failed", "Docker cleanup failed: {}", "Docker 清理失败: {}"},
    {"log_docker_not_running", "Docker daemon is not running, please start Docker Desktop", "Docker daemon 未运行，请先启动 Docker Desktop"},
    {"log_intercepted", "Blocked: {} - {}", "已拦截: {} - {}"},
    {"log_mount_in_use", "Simulator runtime is mounted in use, skipping", "模拟器运行时正在被挂载使用，跳过删除"},
    {"log_need_sudo", "{} items need administrator privileges", "{} 项需要管理员权限"},
    {"log_no_sim_runtimes", "No installed simulator runtimes found", "没有找到已安装的模拟器运行时"},
    {"log_no_sudo_needed", "No sudo needed, all completed via xcrun", "无需 sudo 删除，全部通过 xcrun 完成"},
    {"log_official_uninstaller", "Handed to official uninstaller", "已交由官方卸载器"},
    {"log_protected_root_rejected", "Protected system root — deletion refused: {}", "受保护的系统根目录，拒绝删除：{}"},
    {"log_runtime_deleted", "Deleted runtime: {}", "已删除运行时: {}"},
    {"log_sim_deleted", "Deleted {} simulator runtime(s) via xcrun simctl{}", "已通过 xcrun simctl 删除 {} 个模拟器运行时{}"},
    {"log_sim_failed_suffix", ", {} failed", "，{} 个失败"},
    {"log_sip_protected", "SIP protection, cannot delete: {}", "SIP保护无法删除: {}"},
    {"log_sip_reason", "SIP protection or system restriction", "SIP保护或系统限制"},
    {"log_skip_running", "Skipped [{}] Xcode/Simulator is running", "跳过 [{}] Xcode/Simulator 正在运行"},
    {"log_skipped", "Skipped: {} - {}", "已跳过: {} - {}"},
    {"log_snapshot_deleted", "Deleted snapshot: {}", "已删除快照: {}"},
    {"log_still_exists", "Still exists after admin deletion", "管理员权限删除后仍存在"},
    {"log_sudo_done2", "sudo deletion completed, parsing results...", "sudo 删除执行完成，正在解析结果..."},
    {"log_sudo_execute", "Preparing sudo deletion for {} residual items...", "准备 sudo 删除 {} 项残留文件..."},
    {"log_sudo_rejected", "Blocked by safety check before sudo deletion: {} — {}", "sudo 删除前被安全校验拦截：{} — {}"},
    {"log_sudo_symlink_rejected", "Blocked before sudo deletion (path became a symlink): {}", "sudo 删除前被拦截（路径已变为符号链接）：{}"},
    {"log_sudo_unsafe_path", "Blocked before sudo deletion (path contains unsafe characters): {}", "sudo 删除前被拦截（路径含不安全字符）：{}"},
    {"log_symlink_rejected", "Refuse to delete symlink: {}", "拒绝删除符号链接: {}"},
    {"log_touchid_cancel", "Touch ID cancelled", "Touch ID 取消"},
    {"log_touchid_prepare_xcrun", "Preparing xcrun deletion: {}", "准备通过 xcrun 删除: {}"},
    {"log_touchid_verifying", "Touch ID verifying, please authenticate...", "Touch ID 验证中，请在传感器上验证指纹..."},
    {"log_touchid_xcrun_deleted", "Deleted {} simulator runtime images via xcrun simctl", "已通过 xcrun simctl 删除 {} 个模拟器运行时镜像"},
    {"log_trash_failed", "Could not move to Trash (grant Automation permission in System Settings), kept as-is: {}", "无法移入废纸篓（请在系统设置中授予「自动化」权限），已保留原文件：{}"},
    {"log_unknown", "Unknown", "未知"},
    {"log_wait_touchid", "Waiting for Touch ID authorization to execute xcrun...", "等待 Touch ID 授权执行 xcrun..."},
    {"log_xcrun_done", "xcrun completed: {}", "xcrun 执行完成: {}"},
    {"log_xcrun_failed", "xcrun deletion failed, will try sudo: {}", "xcrun 删除失败，将尝试 sudo: {}"},
    {"opt_audio_restart_fail", "Audio service restart requires administrator privileges; please retry after authorization", "音频服务重启需要管理员权限，授权后重试即可"},
    {"opt_audio_restart_success", "Audio service restarted", "音频服务已重启"},
    {"opt_dns_fail", "⚠️ DNS flush requires admin privileges. Run in Terminal: sudo dscacheutil -flushcache && sudo killall -HUP mDNSResponder", "⚠️ DNS 缓存刷新需要管理员权限。请在终端执行：sudo dscacheutil -flushcache && sudo killall -HUP mDNSResponder"},
    {"opt_dns_success", "✅ DNS cache flushed", "✅ DNS 缓存已刷新"},
    {"opt_finder_restart_fail", "Failed to restart Finder", "Finder 重启失败"},
    {"opt_finder_restart_success", "Finder restarted", "Finder 已重启"},
    {"opt_gatekeeper_empty", "✅ Gatekeeper records already empty", "✅ Gatekeeper 下载记录已为空"},
    {"opt_gatekeeper_fail", "⚠️ Gatekeeper cleanup failed", "⚠️ Gatekeeper 清理失败"},
    {"opt_gatekeeper_success", "✅ Gatekeeper records cleaned", "✅ Gatekeeper 下载记录已清理"},
    {"opt_icon_cache_fail", "Failed to rebuild icon cache", "图标缓存重建失败"},
    {"opt_icon_cache_partial", "Icon cache cleared (Finder refresh pending)", "图标缓存已清除（Finder 待刷新）"},
    {"opt_icon_cache_success", "Icon cache rebuilt", "图标缓存已重建"},
    {"opt_launchservices_fail", "⚠️ LaunchServices rebuild failed", "⚠️ LaunchServices 重建失败"},
    {"opt_launchservices_success", "✅ LaunchServices database rebuilt", "✅ LaunchServices 数据库已重建"},
    {"opt_legacy_overrides_empty", "No legacy overrides found", "未发现旧版打开方式覆盖"},
    {"opt_legacy_overrides_fail", "Failed to clear legacy overrides", "旧版打开方式覆盖清理失败"},
    {"opt_legacy_overrides_no_backup", "Legacy overrides cleared (backup failed)", "旧版打开方式覆盖已清理（备份失败）"},
    {"opt_legacy_overrides_success", "Legacy overrides cleared (backup kept)", "旧版打开方式覆盖已清理（已备份）"},
    {"opt_login_items_fail", "⚠️ Failed to open Login Items settings", "⚠️ 无法打开登录项设置"},
    {"opt_login_items_opened", "✅ Opened System Settings > Login Items", "✅ 已打开系统设置 > 登录项"},
    {"opt_memory_fail", "⚠️ Memory release requires admin privileges. Run in Terminal: sudo purge", "⚠️ 内存释放需要管理员权限。请在终端执行：sudo purge"},
    {"opt_memory_success", "✅ Inactive memory released", "✅ 已释放非活跃内存"},
    {"opt_permissions_repair_fail", "Failed to repair user permissions", "用户目录权限修复失败"},
    {"opt_permissions_repair_success", "User permissions repaired", "用户目录权限已修复"},
    {"opt_quicklook_fail", "⚠️ QuickLook cache rebuild failed", "⚠️ QuickLook 缓存重建失败"},
    {"opt_quicklook_success", "✅ QuickLook thumbnail cache rebuilt", "✅ QuickLook 缩略图缓存已重建"},
    {"opt_saved_state_success", "✅ Cleaned {0} old saved application states", "✅ 已清理 {0} 个旧的应用保存状态"},
    {"opt_spotlight_fail", "⚠️ Spotlight reindex requires admin privileges. Run in Terminal: sudo mdutil -E /", "⚠️ Spotlight 重建需要管理员权限。请在终端执行：sudo mdutil -E /"},
    {"opt_spotlight_success", "✅ Spotlight index rebuild started (may take a few minutes)", "✅ Spotlight 索引重建已启动（可能需要几分钟）"},
    {"opt_startup_disk_fail", "Startup disk verification failed or found issues", "启动盘校验失败或发现问题"},
    {"opt_startup_disk_success", "Startup disk verified, no issues found", "启动盘校验完成，未发现问题"},
    {"opt_unknown", "⚠️ Unknown optimization task: {0}", "⚠️ 未知的优化任务: {0}"},
    {"uninstall_blocked_critical", "System-critical app — uninstall blocked", "系统关键应用，禁止一键卸载"},
    {"uninstall_blocked_official", "Protected app — use the {0} official uninstaller", "受保护应用，请使用 {0} 官方卸载工具"},
    {"uninstall_delegated", "Official uninstaller launched: {0}. Finish the remaining steps there.", "已启动官方卸载器：{0}，请在卸载器中完成剩余步骤"},
    {"uninstall_done", "Uninstalled {0}: {1} item(s) deleted (not recoverable)", "已卸载 {0}：{1} 项已永久删除（不可恢复）"},
    {"uninstall_hint_app_management", " — the app bundle needs administrator authorization: confirm the Touch ID / password prompt (or enable quorsel under System Settings → Privacy & Security → App Management), then retry.", " —— 应用本体需要管理员授权：请在系统弹窗里确认 Touch ID / 密码（或到「系统设置 → 隐私与安全性 → App 管理」为 quorsel 打开开关）后重试。"},
    {"uninstall_hint_fda", " — some data is protected by macOS: enable quorsel under System Settings → Privacy & Security → Full Disk Access, quit and relaunch quorsel, then retry.", " —— 部分数据被 macOS 保护：请在「系统设置 → 隐私与安全性 → 完全磁盘访问」为 quorsel 打开开关，Cmd+Q 重启 quorsel 后重试。"},
    {"uninstall_hint_running", " — the app is still running: quit it first (for a web app, close its browser window), then retry.", " —— 应用还在运行：请先退出它（网页应用就在浏览器窗口里关掉），再重试。"},
    {"uninstall_invalid_path", "This path is not an uninstallable app", "该路径不是可卸载的应用"},
    {"uninstall_no_bundle", "Cannot read the app bundle identifier", "无法读取应用的 Bundle ID，请确认应用包完整"},
    {"uninstall_nothing", "Nothing to delete for this app", "该应用没有可删除的文件"},
    {"uninstall_partial", "Uninstalled {0}: {1} item(s) blocked or failed", "已卸载 {0}：{1} 项被拦截或删除失败"},
};
// clang-format on

TEST(Catalogue, LookupIsExact) {
  // The first argument selects the language: true for English, false for Chinese.
  EXPECT_EQ(i18n::t_lang(true, "delete"), "Delete");
  EXPECT_EQ(i18n::t_lang(false, "delete"), "删除");
  // Near misses: wrong case, a trailing space, a mere prefix of delete, and a long string that
  // begins with rescan. None of them may match, so the lookup does no trimming, case folding or
  // prefix search.
  for (const char* key : {"Delete", "delete ", "de", "", "rescan_rescan_rescan_rescan_rescan_x"}) {
    // An unknown key gives an empty text in both languages, not the key's own name, so a caller
    // showing the result unchecked shows nothing.
    EXPECT_EQ(i18n::t_lang(true, key), "") << key;
    EXPECT_EQ(i18n::t_lang(false, key), "") << key;
  }
  EXPECT_EQ(i18n::t_lang(true, "rescan"), "Rescan");
  // rescan has an English text only, and the Chinese lookup does not fall back to it. An empty
  // result can therefore mean an unknown key or a missing translation; the result alone does not
  // tell which.
  EXPECT_EQ(i18n::t_lang(false, "rescan"), "");
}

// The rows spell out how placeholders are read. {} takes the next argument by a count of its own,
// which {0} does not advance: a {} b {0} c {} with x and y gives a x b x c y. {+1} and {01} both
// mean index 1, so they both yield b. Double braces are no escape: in {{0}} the inner pair is
// filled and the outer one stays, giving {x}.
TEST(Catalogue, FillingRules) {
  struct Case {
    const char* templ;
    // May hold fewer or more arguments than the template asks for. With two for Deleted [{}] {}
    // (success {} / fail {}), the last two {} stay as they are; with three for {} {}, the third is
    // dropped. The views refer to literals that live as long as the program.
    std::vector<std::string_view> args;
    // Whatever is no usable index stays in the text unchanged: {-1}, {+}, {a} and a brace with no
    // partner, and also {3} when there is one argument, or an index with too many digits for a
    // 64-bit integer. Filled-in text is not scanned again, so an argument {0} appears as {0}. This
    // matters for arguments such as paths, which may contain braces.
    const char* want;
  };
  const Case cases[] = {
      {"Deleted [{}] {} (success {} / fail {})",
       {"cache", "/tmp/a", "3", "0"},
       "Deleted [cache] /tmp/a (success 3 / fail 0)"},
      {"Deleted [{}] {} (success {} / fail {})", {"cache", "/tmp/a"}, "Deleted [cache] /tmp/a (success {} / fail {})"},
      {"a {} b {0} c {}", {"x", "y"}, "a x b x c y"},
      {"{{0}}", {"x"}, "{x}"},
      {"{+1}{01}", {"a", "b"}, "bb"},
      {"{-1} {+} {a} { }", {"x"}, "{-1} {+} {a} { }"},
      {"{3}", {"x"}, "{3}"},
      {"open { no close", {"x"}, "open { no close"},
      {"{}", {"{0}"}, "{0}"},
      {"{} {}", {"a", "b", "c"}, "a b"},
      {"{99999999999999999999999}", {"x"}, "{99999999999999999999999}"},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::fill(c.templ, c.args), c.want) << c.templ;
}

// Checks that tf_lang behaves as t_lang followed by fill, with {} in one pair of texts and
// numbered placeholders in the other.
TEST(Catalogue, FilledLookups) {
  EXPECT_EQ(i18n::tf_lang(true, "log_need_sudo", {"3"}), "3 items need administrator privileges");
  EXPECT_EQ(i18n::tf_lang(false, "log_need_sudo", {"3"}), "3 项需要管理员权限");
  // With no template there is nowhere to put the argument, so an unknown key still gives an empty
  // text.
  EXPECT_EQ(i18n::tf_lang(true, "no_such_key", {"3"}), "");
  // A known key without a Chinese text ends the same way, and an empty argument list is accepted.
  EXPECT_EQ(i18n::tf_lang(false, "rescan", {}), "");
  // {0} takes Foo and {1} takes 3. Numbered placeholders let a translation put the arguments in
  // another order without any change at the call.
  EXPECT_EQ(i18n::tf_lang(true, "uninstall_done", {"Foo", "3"}),
            "Uninstalled Foo: 3 item(s) deleted (not recoverable)");
  EXPECT_EQ(i18n::tf_lang(false, "uninstall_done", {"Foo", "3"}), "已卸载 Foo：3 项已永久删除（不可恢复）");
}

// Compares the two key lists in both directions. Both are sorted copies, so neither the order of
// the table nor that of the list above matters, and a failure names the keys concerned instead of
// only giving two different counts.
TEST(Catalogue, HoldsExactlyTheKnownKeys) {
  std::vector<std::string> want;
  // Braces are needed: with round brackets this line would declare a function named words.
  std::istringstream words{std::string(kAllKeys)};
  // Reading with >> splits at spaces and line breaks alike, so the list may be wrapped and grouped
  // freely.
  for (std::string w; words >> w;) want.push_back(w);
  std::vector<std::string> have;
  for (const auto* r = i18n::rows_begin(); r != i18n::rows_end(); ++r) have.emplace_back(r->key);
  // set_difference needs both ranges sorted by the same order; on unsorted input its result would
  // be meaningless.
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
  // set_difference counts repeats: a key that stands twice in the table and once in the list
  // leaves one copy in extra. Swapping the ranges turns the question round: first the listed keys
  // the table lacks, then the table's keys that are not listed.
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
  // The messages are built only when an expectation fails, as GoogleTest evaluates what follows <<
  // just then.
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& k : v) out += k + " ";
    return out;
  };
  EXPECT_TRUE(missing.empty()) << "missing: " << join(missing);
  EXPECT_TRUE(extra.empty()) << "unexpected: " << join(extra);
  // A second guard on the list itself: a key entered twice both there and in the table leaves no
  // difference in either direction, but raises the count to 483. Adding a key means changing the
  // table, kAllKeys and this number together.
  EXPECT_EQ(want.size(), 482u);
  EXPECT_EQ(have.size(), want.size());  // a key listed twice
}

// Both languages are compared in full, punctuation and placeholders included, so a single changed
// character fails and the key printed tells which row. A deliberate change of wording has to be
// made in kFixedTexts as well.
TEST(Catalogue, FixedTextsAreExact) {
  for (const auto& f : kFixedTexts) {
    EXPECT_EQ(i18n::t_lang(true, f.key), f.en) << f.key;
    EXPECT_EQ(i18n::t_lang(false, f.key), f.zh) << f.key;
  }
}

// Placeholders as tf_lang reads them, in order of appearance.
std::multiset<std::string> placeholders(std::string_view s) {
  // A multiset is sorted and keeps repeats, so two texts compare equal when they use the same
  // placeholders equally often, wherever they stand. Translations may thus move {0} behind {1}.
  // The four {} of log_deleted become four empty strings.
  std::multiset<std::string> out;
  // The search goes on one place after the opening brace, not after the closing one, so nested
  // braces are seen. In {{0}} the brace at 0 pairs with the } at 3 and gives {0, which is
  // rejected; the brace at 1 then gives 0, which is kept.
  for (size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1)) {
    const size_t j = s.find('}', i + 1);
    // No } after this brace means none after later ones either, so the scan can stop.
    if (j == std::string_view::npos) break;
    const std::string inner(s.substr(i + 1, j - i - 1));
    std::string digits = inner;
    // Only one plus sign is removed, to match the {+1} that fill accepts; {++1} keeps a + and
    // fails the digit test.
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    // Two forms pass: nothing between the braces, or digits with an optional plus. A lone + leaves
    // digits empty while inner is not, so {+} is rejected by both halves, just as fill leaves it
    // alone.
    if (inner.empty() || (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)) {
      // Stored as written, so {1}, {01} and {+1} count as different although fill treats them as
      // the same index. Both languages therefore have to use the same spelling.
      out.insert(inner);
    }
  }
  return out;
}

// Rules for the whole table: every row has English text, has Chinese text unless it is on the list
// below, uses the same placeholders in both, and is found by its own key.
TEST(Catalogue, EveryRowIsWellFormed) {
  // The keys known to have no Chinese text, for which a Chinese lookup gives an empty result.
  // Translating one means taking it off this list.
  const std::set<std::string_view> no_chinese = {
      "analyzing",      "home_dir_label",      "no_large_files",         "rescan",
      "summary_backup", "summary_backup_none", "update_download_aborted"};
  for (const auto* r = i18n::rows_begin(); r != i18n::rows_end(); ++r) {
    EXPECT_FALSE(r->en.empty()) << r->key;
    // Comparing the two truth values checks both directions: a listed key with Chinese text fails
    // just as an unlisted key without it.
    EXPECT_EQ(r->zh.empty(), no_chinese.count(r->key) == 1) << r->key;
    // Without this condition an English text with placeholders would be compared with nothing and
    // fail, although the row is allowed.
    if (!r->zh.empty()) {
      // A translation that drops or adds a placeholder would lose an argument or show bare braces
      // to the user.
      EXPECT_EQ(placeholders(r->en), placeholders(r->zh)) << r->key;
    }
    // data() yields pointers, so the addresses are compared and not the letters: the lookup has to
    // return a view of this very row, not a copy or the text of another row under the same key.
    EXPECT_EQ(i18n::t_lang(true, r->key).data(), r->en.data()) << r->key;
  }
}

}  // namespace
