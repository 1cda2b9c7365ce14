#pragma once
// Vetted scan roots: the folders our own scanners walked in this process.
// The safety gate lets a path through on provenance alone only when it lies
// at or below one of them. Roots are only ever added, never withdrawn.
//
// Also the comparison texts of paths that the gate's rules share.

#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::safety::provenance {

// Adds the root, its "/private" alias (for /var and /tmp) and its canonical
// form. The registration is refused as a whole, with a WARN line, when the
// path is relative or empty, or when any of these forms is "/", a critical
// system path, a protected home or a folder that holds one (a symbolic link
// must not widen what a scanner vouched for).
void register_root(std::string_view path);

// Registers the large-file finder's folders under `home`: Downloads, Desktop,
// Documents, workspace, projects, dev, Development.
void register_large_file_roots(std::string_view home);

// Appends `path` to `roots` unless it is empty or equal, component by
// component, to an entry already there. The caller holds the write lock.
void add_root(std::vector<std::string>& roots, std::string path);

// True when `path`, or its canonical form, lies at or below a registered root.
bool is_vetted(std::string_view path);

// is_vetted for a path already in canonical form (no second resolution).
bool is_vetted_canonical(std::string_view canonical);

// The registered roots in the order they were first added (a copy).
std::vector<std::string> registered_roots();

// Lexical normalisation: "." dropped, ".." removes the previous component
// when there is one (neither empty nor the root alone) and is kept otherwise.
// "/Users/a/./x/../y" -> "/Users/a/y", "a/.." -> "", "/.." stays "/..".
std::string normalize(std::string_view path);

// The comparison text of a path: lossy UTF-8, every "\" turned into "/", a
// leading "//?/" removed. Case and separators stay as they are.
std::string path_key_string(std::string_view path);

// The non-empty "/"-separated pieces of `path_key_string`, ASCII-lower-cased
// when `fold_case`.
std::vector<std::string> path_component_key_for(std::string_view path, bool fold_case);
std::vector<std::string> path_component_key(std::string_view path);

// True when `path` lies at or below `root`, piece by piece, case-sensitive.
// A root with no pieces ("/", "") contains nothing; an absolute path is never
// under a relative root, nor the other way round.
bool path_is_under_key(std::string_view path, std::string_view root);

}  // namespace quorsel::core::safety::provenance
