/*
 * Answers the page's read-only folder questions by handing the path to the scanners or the
 * platform opener. Bad input comes back as an error text, and both messaging calls accept a path
 * only if the scanner recognises it as a known documents folder.
 */
#include "shell/commands/folder_detail.hpp"

#include <sys/stat.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/platform/opener.hpp"
#include "core/scanners/app_cache.hpp"
#include "core/scanners/im_data.hpp"
#include "shell/commands/system.hpp"

namespace quorsel::shell::commands {

Result<Json> cache_children(const std::string& path) {
  if (path.empty()) return Err{"路径为空"};
  Json out = Json::array();
  for (const auto& c : core::scanners::app_cache::cache_children(path)) out.push_back(c);
  return out;
}

Result<Json> im_breakdown(const std::string& path) {
  const auto app = core::scanners::im_data::im_app_for_docs_path(path);
  if (!app) return Err{"该路径不是受支持 IM 的数据目录，已拒绝分析"};
  core::base::logger::infof("IM 占用分析（只读）: {} — {}", app->name, core::base::path::text(path));
  Json out;
  to_json(out, core::scanners::im_data::analyze(path));
  return out;
}

Result<void> reveal_path(const std::string& path) {
  // Tested before the disk is touched, so an unrecognised path gets the same refusal whether or
  // not it exists.
  if (!core::scanners::im_data::im_app_for_docs_path(path)) {
    return Err{"仅支持在访达中打开受保护 IM（微信 / QQ / 企业微信）的 Documents 目录"};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{"该目录不存在（数据可能已被移除）"};
  return opener_answer(core::platform::opener::reveal(path), "调用访达失败：{}", "在访达中打开失败");
}

}  // namespace quorsel::shell::commands
