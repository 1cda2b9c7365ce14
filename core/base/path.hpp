#pragma once
// The one place that says what a path means, component by component:
// "/a/b", "/a/b/", "/a//b" and "/a/./b" are the same path; ".." is kept as a
// component (it is never resolved lexically, since a symbolic link may stand
// before it). Paths are bytes; `text` gives their lossy UTF-8 form.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::base::path {

// The components of `p`, without empty and "." components. A leading "/" is
// not a component; see `is_absolute`.
std::vector<std::string_view> components(std::string_view p);

bool is_absolute(std::string_view p);

// "/" + components joined by "/" for absolute paths; components joined for
// relative ones; "/" for the root, "." for an empty relative path...
// except that the empty input stays empty.
std::string normalize(std::string_view p);

// Component-wise equality.
bool same(std::string_view a, std::string_view b);

// True when `p` equals `prefix` or lies below it, component by component
// ("/a/bc" is not under "/a/b"). Absolute and relative never match.
bool starts_with(std::string_view p, std::string_view prefix);

// True when `p` lies strictly below `prefix`.
bool strictly_under(std::string_view p, std::string_view prefix);

// Calls `fn` with each component of `p` below `prefix` (compared component
// by component), in order, until `fn` answers false; answers false when `p`
// does not lie under `prefix`. Nothing past the component where `fn` stops
// is read, so testing the first few components costs the same on any path.
bool for_each_component_below(std::string_view p, std::string_view prefix,
                              const std::function<bool(std::string_view)>& fn);

// The last component, or none when there is none or it is "..".
std::optional<std::string> file_name(std::string_view p);

// The file name without its extension ("archive.tar.gz" -> "archive.tar",
// ".bashrc" -> ".bashrc"), or none.
std::optional<std::string> file_stem(std::string_view p);

// The text after the file name's last ".", none when the name has no ".",
// or its only "." is its first character (".bashrc" has no extension).
std::optional<std::string> extension(std::string_view p);

// The path without its last component, or none for "/", "" and a single
// relative component's parent ("" is returned for "a", as for a relative
// path with one component).
std::optional<std::string> parent(std::string_view p);

// `base` joined with `rel`; an absolute `rel` replaces `base`.
std::string join(std::string_view base, std::string_view rel);

// Lossy UTF-8 text of a path (each invalid sequence becomes U+FFFD).
std::string text(std::string_view p);
std::string text_of(const std::filesystem::path& p);

// The canonical form of `p` as the file system gives it (absolute, every
// symbolic link, "." and ".." resolved, like realpath), or none when `p` does
// not exist or cannot be resolved (then `error`, when given, receives the
// errno: ENOENT, ELOOP, ENAMETOOLONG ...; EINVAL for a NUL byte). This one
// reads the disk.
std::optional<std::string> canonical(std::string_view p, int* error = nullptr);

}  // namespace quorsel::core::base::path
