/*
 * Measures one folder by one of three routes and prints its bytes, incomplete and freed values as
 * one JSON line. Arguments are read first, in any order, and a usage error ends the run before
 * anything is measured. The path is then made absolute and goes to the cached, the deep or the
 * default measurement, each filling the same SizeResult. Flushing comes last, after the result is
 * out.
 */
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/engine/dir_size.hpp"
#include "core/engine/sizecache.hpp"
#include "tools/cli/cli.hpp"

namespace {
namespace engine = quorsel::core::engine;

const quorsel::cli::Registrar kDirSize("dir-size",
                                       "dir-size [--deep] [--cached] PATH   allocated bytes of a folder tree (and what removing it frees) as JSON",
                                       [](const std::vector<std::string>& args) {
                                         bool deep = false;
                                         bool cached = false;
                                         std::string target;
                                         for (const auto& a : args) {
                                           if (a == "--deep") {
                                             deep = true;
                                           } else if (a == "--cached") {
                                             cached = true;
                                           } else if (!a.empty() && a[0] == '-') {
                                             // A folder whose name starts with a dash has to be
                                             // given as ./-name, or it is taken for an option
                                             // here.
                                             return quorsel::cli::usage_error("dir-size: unknown option " + a);
                                           } else if (target.empty()) {
                                             // An empty argument leaves target empty, so it counts
                                             // as no path and ends in the PATH missing error
                                             // below.
                                             target = a;
                                           } else {
                                             return quorsel::cli::usage_error("dir-size: one PATH only");
                                           }
                                         }
                                         if (target.empty()) return quorsel::cli::usage_error("dir-size: PATH missing");
                                         // Absolute, so that mount points and cache keys compare; symbolic links
                                         // in it are kept.
                                         std::error_code ec;
                                         const auto absolute = std::filesystem::absolute(target, ec);
                                         // When the path cannot be made absolute, it is measured
                                         // as it was typed.
                                         if (!ec) target = absolute.string();

                                         engine::SizeResult r;
                                         // The cached route is tested first, so with both --cached
                                         // and --deep given, --deep has no effect.
                                         if (cached) {
                                           r = engine::sizecache::dir_size_accurate_cached(target);
                                         } else if (deep) {
                                           engine::WalkAcc acc;
                                           engine::walk_tree(target, acc, true);
                                           r = acc.result();
                                         } else {
                                           r = engine::dir_size_impl(target);
                                         }
                                         nlohmann::ordered_json out;
                                         out["bytes"] = r.bytes;
                                         out["incomplete"] = r.incomplete;
                                         out["freed"] = r.freed;
                                         std::printf("%s\n", out.dump().c_str());
                                         std::fflush(stdout);
                                         engine::flush_enum_failures();
                                         // Only the cached route goes through the size cache here,
                                         // so the other two leave it unflushed.
                                         if (cached) engine::sizecache::flush();
                                         return 0;
                                       });
}  // namespace
