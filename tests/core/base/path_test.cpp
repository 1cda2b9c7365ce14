/*
 * Pins down the rules of path helpers that work on the text alone, with paths that need not exist.
 * Repeated and trailing slashes and inner dot components do not count, whereas ".." stays as
 * written. Prefixes are compared by whole components, and a part that a path lacks comes back as
 * nullopt rather than as empty text.
 */
#include "core/base/path.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace p = quorsel::core::base::path;

namespace {

TEST(Path, NormalizeAndCompare) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"},  {"/a/b/", "/a/b"}, {"/a//b", "/a/b"},    {"/a/./b", "/a/b"},
      {"/a/../b", "/a/../b"}, {"/", "/"},   {"//", "/"},          {"a/b/", "a/b"},
      {"./a", "a"},      {".", "."},        {"", ""},             {"/./", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(p::normalize(in), want) << in;
  EXPECT_TRUE(p::same("/a/b", "/a//b/"));
  EXPECT_TRUE(p::same("/a/./b", "/a/b"));
  // Not folded together, because /a may be a symbolic link, and then /a/../b is a different file
  // from /b.
  EXPECT_FALSE(p::same("/a/../b", "/b"));
  EXPECT_FALSE(p::same("a/b", "/a/b"));
}

TEST(Path, PrefixIsComponentWise) {
  EXPECT_TRUE(p::starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(p::starts_with("/a/b", "/a/b/"));
  EXPECT_TRUE(p::starts_with("/a/b", "/"));
  EXPECT_FALSE(p::starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(p::starts_with("/a", "/a/b"));
  EXPECT_FALSE(p::starts_with("a/b", "/a"));
  EXPECT_TRUE(p::strictly_under("/a/b/c", "/a/b"));
  EXPECT_FALSE(p::strictly_under("/a/b/", "/a/b"));

  // The components below a prefix, as far as the visitor asks.
  struct Row {
    const char* path;
    const char* prefix;
    // How many names the visitor takes before it returns false. With 2, b and c are seen and d is
    // not; 5 is more than any row has, so the walk runs to its end.
    size_t wanted;
    // The expected return value tells whether path lies under prefix. It stays true when the
    // visitor stops early or nothing lies below.
    bool under;
    std::vector<std::string_view> seen;
  };
  for (const Row& r : {Row{"/a/b//./c/d", "/a/", 2, true, {"b", "c"}}, Row{"/a/b", "/a/b/", 5, true, {}},
                       Row{"/a/bc/d", "/a/b", 5, false, {}}, Row{"a/b", "/a", 5, false, {}},
                       Row{"x/y/z", "x", 5, true, {"y", "z"}}}) {
    std::vector<std::string_view> seen;
    const bool under = p::for_each_component_below(r.path, r.prefix, [&](std::string_view c) {
      seen.push_back(c);
      return seen.size() < r.wanted;
    });
    EXPECT_EQ(under, r.under) << r.path;
    EXPECT_EQ(seen, r.seen) << r.path;
  }
}

TEST(Path, NamesStemsExtensionsParents) {
  EXPECT_EQ(p::file_name("/a/b.txt/"), "b.txt");
  EXPECT_EQ(p::file_name("/"), std::nullopt);
  EXPECT_EQ(p::file_name("/a/.."), std::nullopt);
  EXPECT_EQ(p::file_name("/a/b/."), "b");
  EXPECT_EQ(p::file_name("a/.//./"), "a");
  EXPECT_EQ(p::file_name("b"), "b");
  EXPECT_EQ(p::file_name("./."), std::nullopt);
  EXPECT_EQ(p::file_name(""), std::nullopt);
  // The final dot is dropped first, which leaves ".." as the last component, and that is not a
  // name.
  EXPECT_EQ(p::file_name("/a/../."), std::nullopt);
  EXPECT_EQ(p::extension("/x/archive.tar.gz"), "gz");
  EXPECT_EQ(p::file_stem("/x/archive.tar.gz"), "archive.tar");
  EXPECT_EQ(p::extension("/x/.bashrc"), std::nullopt);
  EXPECT_EQ(p::file_stem("/x/.bashrc"), ".bashrc");
  EXPECT_EQ(p::extension("/x/Makefile"), std::nullopt);
  // A dot at the end gives an empty extension, unlike Makefile with no dot or .bashrc with only a
  // leading one.
  EXPECT_EQ(p::extension("/x/name."), "");
  EXPECT_EQ(p::parent("/a/b/"), "/a");
  EXPECT_EQ(p::parent("/a"), "/");
  EXPECT_EQ(p::parent("/"), std::nullopt);
  EXPECT_EQ(p::join("/a/", "b"), "/a/b");
  EXPECT_EQ(p::join("/a", "/b"), "/b");
  // The byte FF cannot occur in UTF-8, so it is shown as U+FFFD, which takes three bytes.
  EXPECT_EQ(p::text(std::string("/x\xFF")), "/x\xEF\xBF\xBD");
}

}  // namespace
