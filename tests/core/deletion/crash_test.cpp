// A removal or a journal compaction killed at named points: the journal read
// back afterwards still names every staged entry (nothing lost), and
// finishing its open records removes the chosen entry and nothing else.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/base/path.hpp"
#include "core/deletion/staged_remove.hpp"
#include "core/deletion/staging_journal.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace deletion = quorsel::core::deletion;
namespace sj = quorsel::core::deletion::staging_journal;
using quorsel::test::entry_exists;
using quorsel::test::names_in;
using quorsel::test::names_with_prefix;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

constexpr int kKilled = 128 + SIGKILL;

quorsel::test::Output run_harness(const std::vector<std::string>& args, const char* crash_at) {
  setenv("CRASH_AT", crash_at, 1);
  std::vector<std::string> argv{QUORSEL_CRASH_HARNESS};
  argv.insert(argv.end(), args.begin(), args.end());
  return quorsel::test::run_program(argv);
}

// Finishes the open records the way the start-up recovery does: an entry
// that is still the staged one is removed, anything else is left alone.
void finish_open_records() {
  for (const auto& rec : sj::unfinished()) {
    ASSERT_TRUE(rec.path.has_value());
    const std::string p = *rec.path;
    ASSERT_TRUE(sj::parse_staging_name(quorsel::core::base::path::file_name(p).value_or("")).has_value()) << p;
    int err = 0;
    const auto id = deletion::identity_of(p, err);
    if (!id) {
      sj::record_done_with_why(p, sj::kWhyGone);
    } else if (rec.dev != id->dev || rec.ino != id->ino) {
      sj::record_done_with_why(p, sj::kWhyIdentityMismatch);
    } else {
      ASSERT_EQ(deletion::remove_staging_tree(p, p, *id), std::nullopt) << p;
      sj::record_done_with_why(p, std::nullopt);
    }
  }
}

TEST(Crash, KilledRemovalLosesNothingAndDeletesNothingElse) {
  const struct {
    const char* crash_at;
    bool victim_keeps_its_name;
  } points[] = {
      {"stage.journaled", true},  // journal line written, not yet moved
      {"stage.renamed", false},   // moved under the stage name, not yet checked
      {"stage.checked", false},   // checked, the deletion not yet started
      {"remove.files", false},    // part of the tree deleted
      {"stage.removed", false},   // removed, completion not yet written
  };
  quorsel::test::use_fake_removal_tools();
  for (const auto& point : points) {
    SCOPED_TRACE(point.crash_at);
    TempDir root;
    quorsel::test::set_home(root.sub("home"));
    const std::string work = root.sub("work");
    const std::string victim = work + "/victim";
    write_file(victim + "/a.txt", "a");
    write_file(victim + "/sub/b.txt", "b");
    write_file(work + "/bystander", "by");
    write_file(root.sub("keep/k.txt"), "k");
    ASSERT_EQ(::symlink(root.sub("keep").c_str(), (victim + "/sub/to_keep").c_str()), 0);
    int err = 0;
    const auto judged = deletion::identity_of(victim, err).value();

    const auto out = run_harness({"remove", victim}, point.crash_at);
    ASSERT_EQ(out.exit_code, kKilled) << out.out << out.err;

    // Nothing lost: every entry under a stage name has an open record with its identity.
    const auto open = sj::unfinished();
    for (const auto& name : names_with_prefix(work, std::string(sj::kStagePrefix))) {
      const auto rec =
          std::find_if(open.begin(), open.end(), [&](const auto& l) { return l.path == work + "/" + name; });
      ASSERT_NE(rec, open.end()) << name << " is not in the journal";
      EXPECT_EQ(rec->dev, judged.dev);
      EXPECT_EQ(rec->ino, judged.ino);
    }

    finish_open_records();
    EXPECT_TRUE(sj::unfinished().empty());
    EXPECT_TRUE(names_with_prefix(work, std::string(sj::kStagePrefix)).empty());
    if (point.victim_keeps_its_name) {
      EXPECT_EQ(names_in(work), (std::vector<std::string>{"bystander", "victim"}));
      EXPECT_EQ(read_file(victim + "/sub/b.txt"), "b");
    } else {
      EXPECT_EQ(names_in(work), std::vector<std::string>{"bystander"});
    }
    EXPECT_EQ(read_file(work + "/bystander"), "by");
    EXPECT_EQ(read_file(root.sub("keep/k.txt")), "k");
  }
}

std::set<std::string> open_paths() {
  std::set<std::string> out;
  for (const auto& l : sj::unfinished()) out.insert(l.path.value_or(""));
  return out;
}

TEST(Crash, KilledCompactionLosesNoUnfinishedRecord) {
  for (const char* point : {"journal.compact.copied", "journal.compact.rewritten"}) {
    SCOPED_TRACE(point);
    TempDir home;
    quorsel::test::set_home(home.path());
    // Many finished records and three unfinished ones among them.
    std::set<std::string> all, unfinished;
    for (int i = 0; i < 60; ++i) {
      const std::string p = "/w/.quorsel_stage_1_" + std::to_string(i) + "_0";
      sj::record_staged(p, 1, static_cast<uint64_t>(i));
      all.insert(p);
      if (i % 25 == 7) {
        unfinished.insert(p);
      } else {
        sj::record_done_with_why(p, std::nullopt);
      }
    }
    ASSERT_EQ(open_paths(), unfinished);

    const auto out = run_harness({"compact"}, point);
    ASSERT_EQ(out.exit_code, kKilled) << out.err;

    // Every unfinished record is still there; at worst a finished one
    // reappears, which the recovery closes as gone.
    const auto after = open_paths();
    EXPECT_TRUE(std::includes(after.begin(), after.end(), unfinished.begin(), unfinished.end()));
    EXPECT_TRUE(std::includes(all.begin(), all.end(), after.begin(), after.end()));
    EXPECT_LE(sj::read_lines_with_stats().bad, 1u);  // the old line cut by the rewrite

    ASSERT_TRUE(sj::compact().ok());
    EXPECT_EQ(open_paths(), unfinished);
    EXPECT_EQ(sj::line_count(), unfinished.size());
  }
}

}  // namespace
