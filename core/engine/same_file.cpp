#include "core/engine/same_file.hpp"

#include <functional>

#include <fmt/format.h>

#include "core/base/path.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::core::engine::same_file {

std::string names_label(std::string_view first, std::string_view home, uint64_t names) {
  std::string shown;
  if (!home.empty() && base::path::strictly_under(first, home)) {
    shown = "~";
    base::path::for_each_component_below(first, home, [&](std::string_view c) {
      shown += '/';
      shown += c;
      return true;
    });
  } else {
    shown = base::path::file_name(first).value_or(std::string(first));
  }
  return fmt::format("{} 等 {} 个名称", shown, names);
}

std::string names_note(uint64_t names) { return fmt::format(" · 共 {} 个名称（硬链接），删除时一并删除", names); }

std::string names_elsewhere_reason(uint64_t elsewhere) {
  return fmt::format("此文件另有 {} 个名称（硬链接）不在扫描范围内，删除列出的名称不会释放空间", elsewhere);
}

uint64_t allocated_size(const struct stat& st) {
  if (st.st_blocks <= 0) return 0;
  const auto blocks = static_cast<uint64_t>(st.st_blocks);
  return blocks > UINT64_MAX / 512 ? UINT64_MAX : blocks * 512;
}

std::optional<std::string> refusal(const std::vector<std::string>& names, std::string_view category) {
  for (const std::string& name : names) {
    auto verdict = safety::gate_decision(name, category);
    if (!verdict.is_pass()) return std::move(verdict.reason);
  }
  return std::nullopt;
}

size_t ByInode::Hash::operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
  return std::hash<uint64_t>()(static_cast<uint64_t>(id.second) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(id.first));
}

bool ByInode::add(std::string path, const struct stat& st) {
  const auto [at, fresh] = index_.try_emplace({st.st_dev, st.st_ino}, files_.size());
  if (!fresh) {
    files_[at->second].names.push_back(std::move(path));
    return false;
  }
  Named file;
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  file.names.push_back(std::move(path));
  file.size = allocated_size(st);
  file.length = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  file.links = st.st_nlink < 1 ? 1 : static_cast<uint64_t>(st.st_nlink);
  files_.push_back(std::move(file));
  return true;
}

}  // namespace quorsel::core::engine::same_file
