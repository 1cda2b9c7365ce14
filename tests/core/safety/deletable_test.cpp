/*
 * Checks the answer and the note that check_deletable gives for a path and a user id: refused as
 * system-protected, deletable with administrator rights, or deletable without a note.
 */
#include "core/safety/deletable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace safety = quorsel::core::safety;
using Answer = std::pair<bool, std::string>;

namespace {

TEST(Deletable, NotesForSystemRootOwnedAndOrdinaryPaths) {
  quorsel::test::TempDir dir;
  quorsel::test::write_file(dir.sub("file"), "x");
  // A root-owned path that is not critical: our own file when we run as root.
  const std::string root_owned = geteuid() == 0 ? dir.sub("file") : "/tmp";
  struct stat st {};
  ASSERT_EQ(lstat(root_owned.c_str(), &st), 0);
  // The administrator note rests on root owning the file, so this is settled first.
  ASSERT_EQ(st.st_uid, 0u);
  const Answer sip{false, "SIP保护: 此路径受 macOS 系统保护，任何权限均无法删除"};
  const Answer admin{true, "root 属主：需要管理员权限（提权删除）"};
  const Answer plain{true, ""};

  EXPECT_EQ(safety::check_deletable("/System/Library/x", 501), sip);
  EXPECT_EQ(safety::check_deletable("/usr/local/share/x", 0), sip);
  // The prefix makes this a pseudo path, so the "/System" inside it does not count.
  EXPECT_EQ(safety::check_deletable("snapshot:/System/x", 501), plain);
  EXPECT_EQ(safety::check_deletable(root_owned, 501), admin);
  EXPECT_EQ(safety::check_deletable(root_owned, 0), plain);
  EXPECT_EQ(safety::check_deletable(dir.sub("missing"), 501), plain);
}

}  // namespace
