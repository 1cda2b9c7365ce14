#include "shell/commands/folder_detail.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/im_data.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/process.hpp"
#include "core/scanner/app_cache.hpp"

namespace quorsel::shell::commands {

Result<Json> cache_children(const std::string& path) {
  if (path.empty()) return Err{"路径为空"};
  Json out = Json::array();
  for (const auto& c : core::scanner::app_cache::cache_children(path)) out.push_back(c);
  return out;
}

Result<Json> im_breakdown(const std::string& path) {
  const auto app = core::im_data::im_app_for_docs_path(path);
  if (!app) return Err{"该路径不是受支持 IM 的数据目录，已拒绝分析"};
  core::logger::infof("IM 占用分析（只读）: {} — {}", app->name, core::path::text(path));
  Json out;
  to_json(out, core::im_data::analyze(path));
  return out;
}

std::vector<std::string> path_revealer() {
#ifdef __APPLE__
  return {"open", "-R"};
#else
  return {"xdg-open"};
#endif
}

Result<void> reveal_path_with(const std::string& path, const std::vector<std::string>& opener) {
  if (!core::im_data::im_app_for_docs_path(path)) {
    return Err{"仅支持在访达中打开受保护 IM（微信 / QQ / 企业微信）的 Documents 目录"};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{"该目录不存在（数据可能已被移除）"};
  std::vector<std::string> argv = opener;
  const bool selects = argv.size() > 1 && argv.back() == "-R";
  argv.push_back(selects ? path : core::path::parent(path).value_or(path));
  const auto out = core::process::run(argv);
  if (!out.started()) return Err{fmt::format("调用访达失败：{}", out.error)};
  if (!out.success()) return Err{"在访达中打开失败"};
  return {};
}

Result<void> reveal_path(const std::string& path) { return reveal_path_with(path, path_revealer()); }

}  // namespace quorsel::shell::commands
