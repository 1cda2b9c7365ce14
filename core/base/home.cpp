#include "core/base/home.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/path.hpp"
#include "types/text.hpp"

namespace quorsel::core::base::home {

bool is_own_folder(std::string_view p) {
  if (!path::is_absolute(p) || p.find('\0') != std::string_view::npos) return false;
  const auto comps = path::components(p);
  if (comps.empty()) return false;  // the root
  for (const auto c : comps) {
    if (c == "..") return false;  // "/x/.." is the root again
  }
  // The folder itself, or the nearest one above it that exists: the folders
  // a writer would create below it are then the user's own too.
  std::string at = path::normalize(p);
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
    if (errno != ENOENT) return false;
    auto up = path::parent(at);
    if (!up || up->empty()) return false;
    at = std::move(*up);
  }
}

std::optional<std::string> env_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/' || !is_own_folder(home)) return std::nullopt;
  return std::string(home);
}

std::string home_dir() {
  if (auto home = env_home(); home && quorsel::text::is_valid_utf8(*home)) return std::move(*home);
  // No usable HOME: the account's home, never a shared folder.
  const auto& account = account_home();
  if (account && quorsel::text::is_valid_utf8(*account) && is_own_folder(*account)) return *account;
  return {};
}

std::optional<std::string> user_home() {
  auto home = env_home();
  if (!home || !quorsel::text::is_valid_utf8(*home)) return std::nullopt;
  return home;
}

std::string data_dir() {
  std::string home = home_dir();
  if (home.empty()) return {};
  if (home.back() == '/') home.pop_back();
  return home + "/.quorsel";
}

namespace {
std::optional<std::string> lookup_account_home() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') return found->pw_dir;
    return std::nullopt;
  }
}
}  // namespace

const std::optional<std::string>& account_home() {
  // The account's entry does not change while the process runs: read it once.
  static const auto& ACCOUNT_HOME = *new std::optional<std::string>(lookup_account_home());
  return ACCOUNT_HOME;
}

std::string real_home_dir() { return account_home().value_or(home_dir()); }

namespace {
// (spelling, real location) of each home whose path passes through a link.
std::vector<std::pair<std::string, std::string>> linked_homes() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& home : {env_home(), account_home()}) {
    if (!home || !path::is_absolute(*home)) continue;
    const std::string spelled = path::normalize(*home);
    const auto real = path::canonical(spelled);
    if (real && !path::same(*real, spelled)) out.emplace_back(spelled, *real);
  }
  return out;
}
}  // namespace

std::string through_home_link(std::string_view p) {
  static const auto& LINKED = *new std::vector<std::pair<std::string, std::string>>(linked_homes());
  for (const auto& [spelled, real] : LINKED) {
    if (!path::starts_with(p, spelled)) continue;
    const std::string norm = path::normalize(p);
    const auto spelled_depth = path::components(spelled).size();
    std::string out = real;
    size_t depth = 0;
    for (const auto comp : path::components(norm)) {
      if (depth++ >= spelled_depth) out = path::join(out, comp);
    }
    return out;
  }
  return std::string(p);
}

}  // namespace quorsel::core::base::home
