/*
 * Runs the Node, Go, Java, pip, Python and JetBrains scanners on folder trees laid out under a
 * temporary home and checks the items they return. The fixture hands that home over in options_,
 * while network mounts are faked through a table given to fs_guard. Files are allocated in whole
 * blocks, so sizes can be compared exactly. Several tests scan, change the tree and scan again, so
 * the order of their steps matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/engine/fs_guard.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/temp_home.hpp"

namespace dc = quorsel::core::scanners::dev_cache;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::allocate_file;
using quorsel::test::write_file;

namespace {

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kBlock = 4096;  // the file system's allocation unit in these fixtures

class Toolchains : public testing::Test {
 protected:
  Toolchains() { options_.home = home_.path(); }
  std::string h(const std::string& rel) const { return home_.sub(rel); }
  void mkdirs(const std::string& rel) const { std::filesystem::create_directories(h(rel)); }
  // Marks folders below the home as network mounts.
  void remote(std::initializer_list<const char*> rels) const {
    // One line per folder in mount table form: device, mount point, type, options and two zeros.
    // For go/pkg/mod the second field is the home path followed by /go/pkg/mod.
    std::string table;
    for (const char* rel : rels) table += "server:/x " + h(rel) + " nfs4 rw 0 0\n";
    write_file(home_.outside("mounts"), table);
    quorsel::core::engine::fs_guard::set_mount_source(home_.outside("mounts"));
  }

  quorsel::test::TempHome home_;
  dc::DevCacheOptions options_;
};

struct Want {
  std::string path;  // below the home
  uint64_t size;
  std::string category;
  Recommend recommend;
};

// Compares by position, so the order of the items is part of the expectation. Fields that Want
// leaves out are held to fixed values: not preselected, deletable, no reason and no batch.
void expect_items(const std::vector<ScanItem>& got, const std::vector<Want>& want, const std::string& home) {
  // Keeps the indexing below in range, but leaves only this helper: the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].path, home + "/" + want[k].path) << k;
    EXPECT_EQ(got[k].size_bytes, want[k].size) << want[k].path;
    EXPECT_EQ(got[k].category, want[k].category) << want[k].path;
    EXPECT_EQ(got[k].recommend, want[k].recommend) << want[k].path;
    EXPECT_FALSE(got[k].selected);
    EXPECT_TRUE(got[k].deletable);
    EXPECT_TRUE(got[k].undeletable_reason.empty());
    EXPECT_TRUE(got[k].batch_paths.empty());
  }
}

// A link where a cache folder is expected, or on the way to it, is never
// measured, offered or entered, however much lies behind it.
TEST_F(Toolchains, LinksInPlaceOfCacheFoldersAreNotOffered) {
  // Lies outside the home with a size well above zero, so a scanner that followed one of the links
  // would have something to report.
  allocate_file(home_.outside("big/x"), 64 * kBlock);
  const auto link = [&](const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(h(rel)).parent_path());
    ASSERT_EQ(::symlink(home_.outside("big").c_str(), h(rel).c_str()), 0) << rel;
  };
  link("go/pkg/mod");
  link(".gradle/caches");
  link("Library/Caches/pip");
  EXPECT_TRUE(dc::scan_go_modules(options_).empty());
  EXPECT_TRUE(dc::scan_java_caches(options_).empty());
  EXPECT_TRUE(dc::scan_pip_cache(options_).empty());
  EXPECT_TRUE(dc::scan_python_caches(options_).empty());

  // The folder itself is real, but reached through a linked parent.
  std::filesystem::remove(h("go/pkg/mod"));
  allocate_file(home_.outside("elsewhere-go/pkg/mod/x"), kBlock);
  // symlink() fails when the name is taken, so the real go folder has to go first.
  std::filesystem::remove_all(h("go"));
  ASSERT_EQ(::symlink(home_.outside("elsewhere-go").c_str(), h("go").c_str()), 0);
  EXPECT_TRUE(dc::scan_go_modules(options_).empty());
}

TEST_F(Toolchains, PlainFoldersAreOfferedEmptyOrRemote) {
  EXPECT_TRUE(dc::scan_node_caches(options_).empty());
  allocate_file(h("Library/pnpm/store/v3/blob"), 3 * kBlock);
  // Empty, yet expected below as an item of size 0, whereas an empty .gradle/caches gives none.
  mkdirs(".npm");
  allocate_file(h("go/pkg/mod/cache/x"), kBlock);
  allocate_file(h("Library/Caches/pip/http/x"), 2 * kBlock);
  expect_items(dc::scan_node_caches(options_),
               {{"Library/pnpm/store", 3 * kBlock, "pnpm缓存", Recommend::Caution}, {".npm", 0, "npm缓存", Recommend::Safe}},
               home_.path());
  expect_items(dc::scan_go_modules(options_), {{"go/pkg/mod", kBlock, "Go模块", Recommend::Caution}}, home_.path());
  expect_items(dc::scan_pip_cache(options_), {{"Library/Caches/pip", 2 * kBlock, "pip缓存", Recommend::Safe}},
               home_.path());
  EXPECT_EQ(dc::scan_node_caches(options_)[1].description, "npm 下载缓存，可安全删除");

  // The folder still holds a block, but as a network mount it is listed with size 0. A remote
  // .m2/repository is dropped instead.
  remote({"go/pkg/mod"});
  expect_items(dc::scan_go_modules(options_), {{"go/pkg/mod", 0, "Go模块", Recommend::Caution}}, home_.path());
}

TEST_F(Toolchains, JetBrainsKeepsTheNewestFolderOfEachProduct) {
  // Three of these are old: IntelliJIdea2023.2 against 2024.1, WebStorm2023.9 against 2023.10,
  // where 10 beats 9 as a number, and one of the two Riders. PyCharm and GoLand have a single real
  // folder each, and 2024.1 and Toolbox lack either a product name or a version, so none of them
  // is offered.
  for (const char* name : {"IntelliJIdea2023.2", "IntelliJIdea2024.1", "PyCharm2024.1", "GoLand2023.3", "2024.1",
                           "Toolbox", "WebStorm2023.10", "WebStorm2023.9", "Rider2023.1", "Rider2023.01"}) {
    allocate_file(h(std::string("Library/Application Support/JetBrains/") + name + "/options.xml"), kBlock);
  }
  // A newer-numbered file never makes the product's live folder an old one.
  write_file(h("Library/Application Support/JetBrains/PyCharm2025.1"), "a log");
  // A link with a still higher number does not count either, so PyCharm2024.1 must remain the
  // newest.
  mkdirs("elsewhere/PyCharm2026.1");
  ASSERT_EQ(::symlink(h("elsewhere/PyCharm2026.1").c_str(), h("Library/Application Support/JetBrains/PyCharm2026.1").c_str()),
            0);
  mkdirs("Library/Caches/JetBrains");

  const auto items = dc::scan_jetbrains_caches(options_);
  ASSERT_FALSE(items.empty());
  std::set<std::string> old;
  // Leaves out the last item, which is the shared cache folder and is checked on its own after the
  // loop.
  for (size_t k = 0; k + 1 < items.size(); ++k) {
    EXPECT_EQ(items[k].category, "IDE旧版");
    EXPECT_EQ(items[k].description, "JetBrains IDE 旧版本配置，已保留最新版");
    EXPECT_EQ(items[k].size_bytes, kBlock);
    old.insert(items[k].path.substr(h("Library/Application Support/JetBrains/").size()));
  }
  // Rider2023.1 and Rider2023.01 are equal versions: the one listed first stays.
  ASSERT_EQ(old.size(), 3u);
  EXPECT_TRUE(old.contains("IntelliJIdea2023.2"));
  EXPECT_TRUE(old.contains("WebStorm2023.9"));
  // On two bools != is an exclusive or: exactly one Rider is old. Which one depends on the order
  // the directory is listed in, so the test does not name it.
  EXPECT_TRUE(old.contains("Rider2023.1") != old.contains("Rider2023.01"));
  EXPECT_EQ(items.back().path, h("Library/Caches/JetBrains"));
  EXPECT_EQ(items.back().category, "IDE缓存");
}

TEST_F(Toolchains, JavaFloorsAndProjectBuildFolders) {
  mkdirs(".gradle/caches");  // empty: no item
  allocate_file(h(".gradle/wrapper/dists/gradle-8/x.zip"), kBlock);
  allocate_file(h(".m2/repository/x.jar"), kBlock);
  allocate_file(h("FrontProject/at/build/out"), 10 * kMiB);               // exactly 10 MiB: no item
  allocate_file(h("FrontProject/over/build/out"), 10 * kMiB + kBlock);    // one block more
  allocate_file(h("FrontProject/my_node_modules_app/build/out"), 11 * kMiB);  // the text holds node_modules
  allocate_file(h("FrontProject/web/node_modules/x/build/out"), 11 * kMiB);
  allocate_file(h("FrontProject/a/b/c/d/build/out"), 11 * kMiB);  // five levels down
  allocate_file(h("Downloads/myStudy/project/app/build/out"), 11 * kMiB);
  const std::vector<Want> want{{".gradle/wrapper/dists", kBlock, "Gradle版本", Recommend::Safe},
                               {".m2/repository", kBlock, "Maven仓库", Recommend::Caution},
                               {"Downloads/myStudy/project/app/build", 11 * kMiB, "Java编译", Recommend::Safe},
                               {"FrontProject/over/build", 10 * kMiB + kBlock, "Java编译", Recommend::Safe}};
  expect_items(dc::scan_java_caches(options_), want, home_.path());

  remote({".m2/repository"});
  const auto items = dc::scan_java_caches(options_);
  EXPECT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].category, "Java编译");
}

TEST_F(Toolchains, PythonFixedFoldersPoetryAndBytecode) {
  allocate_file(h("Library/Caches/pip/x"), kBlock);
  mkdirs(".conda/pkgs");  // empty
  // All five hold one block, so size does not decide. Only cache and artifacts end up in the
  // batch: the others are named virtualenvs, hold lib/site-packages, or have a pyvenv.cfg one
  // level down.
  for (const char* rel : {"cache/repo/x", "artifacts/y", "virtualenvs/proj-py3.11/z", "withvenv/lib/site-packages/w",
                          "withcfg/env/q"}) {
    allocate_file(h(std::string("Library/Caches/pypoetry/") + rel), kBlock);
  }
  write_file(h("Library/Caches/pypoetry/withcfg/env/pyvenv.cfg"), "home = /usr\n");
  write_file(h("Library/Caches/pypoetry/a-file"), "x");
  mkdirs("Library/Caches/pypoetry/empty");
  for (const char* rel : {"Downloads/myproject/workspace/a/__pycache__", "FrontProject/b/c/__pycache__"}) {
    allocate_file(h(std::string(rel) + "/m.pyc"), 4 * kMiB);
  }

  auto items = dc::scan_python_caches(options_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, h("Library/Caches/pip"));
  EXPECT_EQ(items[0].category, "pip缓存");
  const ScanItem& poetry = items[1];
  // For a batch the path is a label with the folder count; the folders themselves are in
  // batch_paths.
  EXPECT_EQ(poetry.path, "2 个 Poetry 缓存子目录");
  EXPECT_EQ(poetry.size_bytes, 2 * kBlock);
  EXPECT_EQ(poetry.category, "Poetry缓存");
  EXPECT_EQ(poetry.description, "Poetry 依赖缓存（不含 virtualenvs 项目环境），可安全删除");
  EXPECT_EQ(std::set<std::string>(poetry.batch_paths.begin(), poetry.batch_paths.end()),
            (std::set<std::string>{h("Library/Caches/pypoetry/cache"), h("Library/Caches/pypoetry/artifacts")}));
  EXPECT_TRUE(poetry.batch_mtimes.empty());

  // Two bytecode folders of 4 MiB stay under the floor; a third passes it.
  allocate_file(h("FrontProject/d/__pycache__/m.pyc"), 4 * kMiB);
  allocate_file(h(".conda/pkgs/x.tar.bz2"), kBlock);
  // The assignment replaces the elements, so the poetry reference must not be used from here on.
  items = dc::scan_python_caches(options_);
  // The order is pip, Conda, Poetry, bytecode: .conda/pkgs counts now that it holds a file.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].path, h(".conda/pkgs"));
  EXPECT_EQ(items[1].category, "Conda缓存");
  const ScanItem& bytecode = items[3];
  EXPECT_EQ(bytecode.path, "3个 __pycache__ 目录");
  EXPECT_EQ(bytecode.size_bytes, 12 * kMiB);
  EXPECT_EQ(bytecode.category, "Python缓存");
  EXPECT_EQ(bytecode.recommend, Recommend::Safe);
  // Downloads is reported before FrontProject; the two folders inside FrontProject may come in
  // either order.
  EXPECT_EQ(bytecode.batch_paths.front(), h("Downloads/myproject/workspace/a/__pycache__"));
  EXPECT_EQ(std::set<std::string>(bytecode.batch_paths.begin() + 1, bytecode.batch_paths.end()),
            (std::set<std::string>{h("FrontProject/b/c/__pycache__"), h("FrontProject/d/__pycache__")}));
}

}  // namespace
