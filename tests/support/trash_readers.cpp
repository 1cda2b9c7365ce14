/*
 * Runs the trash-cli and gio commands through the shell and turns their exit status or output into
 * booleans and sorted lists. Listings pass through the caller's scratch file, which is overwritten
 * on each run and loaded back with read_file. gio_restore searches the same entries that
 * gio_list_locations filters.
 */
#include "tests/support/trash_readers.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace quorsel::test {

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::optional<std::vector<std::string>> trash_list_locations(const std::string& under, const std::string& scratch) {
  if (!installed("trash-list")) return std::nullopt;
  if (std::system(("trash-list > '" + scratch + "' 2>/dev/null").c_str()) != 0) {
    return std::vector<std::string>{"(failed)"};
  }
  std::vector<std::string> out;
  std::istringstream in(read_file(scratch));
  // Date, space, time and space take 10 + 1 + 8 + 1 = 20 characters, so the location starts at
  // index 20.
  for (std::string line; std::getline(in, line);) {
    // "YYYY-MM-DD hh:mm:ss /original/location"
    const std::string location = line.size() > 20 ? line.substr(20) : line;
    // The added slash keeps siblings out: "/h/vol" matches "/h/vol/a" but not "/h/vol2/a".
    if (location.starts_with(under + "/")) out.push_back(location);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string gio() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if ((bus == nullptr || *bus == '\0') && installed("dbus-run-session")) return "dbus-run-session -- gio";
  return "gio";
}

bool gio_lists_trash() { return installed("gio") && std::system((gio() + " trash --list >/dev/null 2>&1").c_str()) == 0; }

namespace {

// What gio lists: (its address of the entry, the original location).
std::vector<std::pair<std::string, std::string>> gio_entries(const std::string& scratch) {
  std::vector<std::pair<std::string, std::string>> out;
  // A failed listing looks like an empty Trash here, so callers ask gio_lists_trash first when the
  // difference matters.
  if (std::system((gio() + " trash --list > '" + scratch + "' 2>/dev/null").c_str()) != 0) return out;
  std::istringstream in(read_file(scratch));
  for (std::string line; std::getline(in, line);) {
    if (const size_t tab = line.find('\t'); tab != std::string::npos) {
      out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> gio_list_locations(const std::string& under, const std::string& scratch) {
  std::vector<std::string> out;
  for (const auto& [uri, location] : gio_entries(scratch)) {
    if (location.starts_with(under + "/")) out.push_back(location);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool gio_restore(const std::string& original, const std::string& scratch) {
  for (const auto& [uri, location] : gio_entries(scratch)) {
    if (location == original) {
      // gio restores by its own address for the entry, not by the original path; the first match
      // decides the result.
      return std::system((gio() + " trash --restore '" + uri + "' >/dev/null 2>&1").c_str()) == 0;
    }
  }
  return false;
}

bool trash_restore(const std::string& original) {
  // trash-restore asks for the index of an entry, and the piped 0 answers it without a terminal.
  return std::system(("echo 0 | trash-restore '" + original + "' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace quorsel::test
