#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/privileged/sudo_delete.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace safety = quorsel::core::safety;
using Kind = safety::SafetyVerdict::Kind;
using quorsel::test::write_file;

namespace {

// A home whose own path runs through a folder named like a build output, so
// admission must look only below the project folder.
class Gate : public testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.sub("target/home");
    std::filesystem::create_directories(home_);
    quorsel::test::set_home(home_);
    namespace pr = quorsel::core::base::process;
    const std::string fakes = QUORSEL_FAKES_BIN;
    pr::set_tool("/bin/ps", fakes + "/ps");
    pr::set_tool("/bin/ls", fakes + "/ls");
    pr::set_tool("/usr/bin/pgrep", fakes + "/pgrep");
    setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_PS_OUTPUT", "  1 /sbin/launchd\n 42 /Users/x/Applications/Busy.app/Contents/MacOS/Busy\n", 1);

    mk("Library/Caches/data/blob.bin");
    mk("Library/Caches/data/notes.PDF");
    mk("Library/Caches/repo/.git/HEAD");
    mk("Library/Caches/repo/pack.bin");
    mk("Library/Preferences/com.example.password.plist");
    mk("Documents/copy.bin");
    mk(".ssh/id_ed25519");
    mk("projects/app/node_modules/left-pad/index.js");
    mk("projects/app/build/out.o");
    mk("Music/x/build/out.o");
    mk("Applications/Busy.app/Contents/Info.plist");
    mk("Applications/OrbStack.app/Contents/Info.plist");
    mk(".orbstack/data/disk.img");
    mk("Downloads/big.iso");
    mk("big.iso");
    symlink("/usr/bin", h("Downloads/sys").c_str());
    symlink(h("Downloads/loop").c_str(), h("Downloads/loop").c_str());
    symlink(h(".ssh").c_str(), h("Library/Caches/keys").c_str());
    symlink(h("Library/Caches/data").c_str(), h("Music/cache-link").c_str());
    symlink(h("Library/Caches/data").c_str(), h(".ssh/cache").c_str());
  }

  std::string h(const std::string& rel = "") const { return rel.empty() ? home_ : home_ + "/" + rel; }
  void mk(const std::string& rel) const { write_file(h(rel), "x"); }

  quorsel::test::TempDir dir_;
  std::string home_;
};

struct Case {
  std::string path;
  std::string category;
  Kind kind;
  std::string reason;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto v = safety::check_path_safety_with_category(c.path, c.category);
    EXPECT_EQ(v.kind, c.kind) << c.path << " [" << c.category << "] -> " << v.reason;
    EXPECT_EQ(v.reason, c.reason) << c.path << " [" << c.category << "]";
    EXPECT_EQ(safety::gate_decision(c.path, c.category), v);
    // With the homes read once for a whole request: the same verdict.
    EXPECT_EQ(safety::check_path_safety_with_category(c.path, c.category, safety::gate_context()), v) << c.path;
  }
}

const std::string kAdmission = "路径未通过来源准入：不在任何已声明扫描根下，拒绝删除: ";

TEST_F(Gate, AdversarialPaths) {
  expect_cases({
      {"", "", Kind::Blocked, "路径为空"},
      {std::string("/tmp/\xFF"), "", Kind::Blocked, "路径包含无效的 UTF-8 字节"},
      {h("Library/Caches/a\tb"), "", Kind::Blocked, "路径包含控制字符"},
      {h("Library/Caches/a\xC2\x85" "b"), "", Kind::Blocked, "路径包含控制字符"},
      {h("Library/Caches/../.ssh"), "", Kind::Blocked, "路径包含目录遍历 (..)"},
      {h("Library\\..\\.ssh"), "", Kind::Blocked, "路径包含目录遍历 (..)"},
      {"..", "", Kind::Blocked, "路径包含目录遍历 (..)"},
      {h("Library/Caches/a..b/..."), "", Kind::Pass, ""},
      // Pseudo paths.
      {"docker:", "Docker清理", Kind::Blocked, "伪路径标记格式非法（含路径分隔符或目录遍历）"},
      {"orbstack:", "OrbStack清理", Kind::Blocked, "伪路径标记格式非法（含路径分隔符或目录遍历）"},
      {"docker:../x", "Docker清理", Kind::Blocked, "伪路径标记格式非法（含路径分隔符或目录遍历）"},
      {"orbstack:vm/a", "OrbStack清理", Kind::Blocked, "伪路径标记格式非法（含路径分隔符或目录遍历）"},
      {"docker:prune all", "Docker清理", Kind::Pass, ""},
      {"docker:prune", "", Kind::Blocked, kAdmission + "docker:prune"},
      {"orbstack:vm", "Docker清理", Kind::Blocked, kAdmission + "orbstack:vm"},
      {"com.apple.TimeMachine.2024-01-01-120000.local | Macintosh HD", "APFS快照", Kind::Pass, ""},
      {"com.apple.TimeMachine.2024-01-01-120000.local | ", "APFS快照", Kind::Blocked,
       "伪路径标记格式非法（含路径分隔符或目录遍历）"},
      {"com.apple.TimeMachine.2024 | Vol/x", "APFS快照", Kind::Blocked, "伪路径标记格式非法（含路径分隔符或目录遍历）"},
      // A relative path is never looked up against our working folder.
      {"Library/Caches/x", "", Kind::Blocked, kAdmission + "Library/Caches/x"},
      // Links.
      {h("Downloads/sys"), "", Kind::Blocked, "符号链接指向系统保护目录: " + h("Downloads/sys") + " -> /usr/bin"},
      {h("Downloads/loop"), "", Kind::Blocked, "符号链接目标无法解析: " + h("Downloads/loop")},
      {h("Downloads/loop/x"), "", Kind::Blocked, "符号链接目标无法解析: " + h("Downloads/loop/x")},
      {h("Library/Caches/keys"), "", Kind::Blocked, "拒绝删除用户关键目录: " + h(".ssh")},
      {h("Music/cache-link"), "", Kind::Pass, ""},
      // A link is judged where it stands too, not only where it points.
      {h(".ssh/cache"), "", Kind::Blocked, "拒绝删除用户关键目录: " + h(".ssh/cache")},
#if defined(__linux__)
      {"/etc/passwd", "", Kind::Blocked, "拒绝删除系统关键目录: /etc/passwd"},
      {"/home", "", Kind::Blocked, "拒绝删除系统关键目录: /home"},
#endif
      // Trailing "/" and repeated separators: judged in normalised form.
      {h(".ssh/"), "", Kind::Blocked, "拒绝删除用户关键目录: " + h(".ssh")},
      {h("Library//Caches/data/"), "", Kind::Pass, ""},
      {h(), "", Kind::Blocked, "拒绝删除用户主目录"},
      {h() + "/", "", Kind::Blocked, "拒绝删除用户主目录"},
      {"/", "", Kind::Blocked, "拒绝删除系统关键目录: /"},
      {"/usr/bin/ls", "", Kind::Blocked, "拒绝删除系统关键目录: /usr/bin/ls"},
      {h(".ssh/id_ed25519"), "", Kind::Blocked, "拒绝删除用户关键目录: " + h(".ssh/id_ed25519")},
      // Version control and package managers.
      {h("Library/Caches/repo/.git"), "", Kind::Blocked,
       "仓库元数据目录（.git/.hg/.svn/.bzr），拒绝删除: " + h("Library/Caches/repo/.git")},
      {h("projects/app/node_modules/left-pad"), "", Kind::Blocked,
       "清单管理目录（site-packages/.venv/node_modules 等），拒绝删除: " + h("projects/app/node_modules/left-pad")},
      {h("projects/app/node_modules"), "Monorepo依赖", Kind::Pass, ""},
      {h("projects/app"), "", Kind::Blocked,
       "目录内部含清单管理结构（venv/site-packages 等），拒绝删除祖先目录: " + h("projects/app")},
      // Duplicates.
      {h("Library/Caches/data/blob.bin"), "重复文件", Kind::Pass, ""},
      {h("Library/Caches/data/notes.PDF"), "重复文件", Kind::Blocked,
       "用户数据文件（*.pdf），重复文件类目拒绝删除: " + h("Library/Caches/data/notes.PDF")},
      {h("Library/Caches/repo/pack.bin"), "重复文件", Kind::Blocked,
       "git 项目工作区文件，重复文件类目拒绝删除: " + h("Library/Caches/repo/pack.bin")},
      {h("Documents/copy.bin"), "重复文件", Kind::Blocked,
       "非缓存目录（Library/Caches 等），重复文件类目拒绝删除: " + h("Documents/copy.bin")},
      // Sensitive names, except preference files.
      {h("Library/Caches/data/password.txt"), "", Kind::Skipped,
       "路径包含敏感文件名 (password): " + h("Library/Caches/data/password.txt")},
      {h("Library/Preferences/com.example.password.plist"), "", Kind::Pass, ""},
      // A running application (fake ps), and a red line of an installed product.
      {h("Applications/Busy.app"), "", Kind::Skipped, "应用 Busy 正在运行，请先退出后再删除"},
      {h(".orbstack/data"), "", Kind::Blocked,
       "容器数据目录（Docker/OrbStack 镜像与卷），App 仍在使用，禁止直接删除，请通过官方命令清理: " +
           h(".orbstack/data")},
      // Admission.
      {h("big.iso"), "大文件", Kind::Pass, ""},
      {h("big.iso"), "", Kind::Blocked, kAdmission + h("big.iso")},
      {h("Downloads/big.iso"), "大目录", Kind::Pass, ""},
      {h("projects/app/build/out.o"), "", Kind::Pass, ""},
      {h("Music/x/build/out.o"), "", Kind::Blocked, kAdmission + h("Music/x/build/out.o")},
      {h("Documents/copy.bin"), "", Kind::Blocked, kAdmission + h("Documents/copy.bin")},
      {h("Library\\Caches\\x"), "", Kind::Blocked, kAdmission + h("Library\\Caches\\x")},
      {h("Library/Containers/com.x.app"), "", Kind::Pass, ""},
      {h("Library/Containers/com.x.app/Data/Library/Preferences/p"), "", Kind::Blocked,
       kAdmission + h("Library/Containers/com.x.app/Data/Library/Preferences/p")},
      {h("Library/Containers/com.x.app/Data/Library/Application Support/GPUCache"), "", Kind::Pass, ""},
      {h("Library/Saved Application State/com.x.savedState/window.data"), "", Kind::Blocked,
       kAdmission + h("Library/Saved Application State/com.x.savedState/window.data")},
  });
}

TEST_F(Gate, VettedRootsAdmitButNeverWhatHoldsProtectedPlaces) {
  const std::string music = h("Music/x");
  expect_cases({{music, "", Kind::Blocked, kAdmission + music}});
  quorsel::core::safety::provenance::register_root(h("Music"));
  quorsel::core::safety::provenance::register_root(h("Library"));
  quorsel::core::safety::provenance::register_root(h(".config"));
  mk(".config/git/config");
  expect_cases({
      {music, "", Kind::Pass, ""},
      {h(".config"), "", Kind::Blocked, "目录内含受保护的位置，拒绝删除: " + h(".config")},
      {h("Library/Application Support"), "", Kind::Blocked, "拒绝删除用户关键目录: " + h("Library/Application Support")},
  });
}

// The home's standard folders, registered as scan roots as the large-file
// finder does, are refused as a whole; what lies inside is judged as before.
TEST_F(Gate, StandardFoldersAreNeverRemovedWhole) {
  write_file(h(".config/user-dirs.dirs"),
             "# written by xdg-user-dirs-update\n"
             "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
             "XDG_DESKTOP_DIR=\"$HOME/\"\n"
             "XDG_VIDEOS_DIR=\"" + dir_.sub("media/Videos") + "\"\n"
             "XDG_BROKEN_DIR=relative\n");
  mk("Musik/song.flac");
  mk("Desktop/note.txt");
  write_file(dir_.sub("media/Videos/clip.mp4"), "x");
  const std::string key = "拒绝删除用户关键目录: ";
  std::vector<Case> cases;
  for (const char* name : {"Desktop", "Documents", "Downloads", "Library", "Movies", "Music", "Pictures", "Public",
                           "Applications", "Musik"}) {
    quorsel::core::safety::provenance::register_root(h(name));
    cases.push_back({h(name), "", Kind::Blocked, key + h(name)});
    cases.push_back({h(name) + "/", "", Kind::Blocked, key + h(name)});
  }
  quorsel::core::safety::provenance::register_root(dir_.sub("media"));
  cases.push_back({h("documents"), "", Kind::Blocked, key + h("documents")});  // names compare loosely
  cases.push_back({dir_.sub("media/Videos"), "", Kind::Blocked, key + dir_.sub("media/Videos")});
  cases.push_back({dir_.sub("media"), "", Kind::Blocked, "目录内含受保护的位置，拒绝删除: " + dir_.sub("media")});
  cases.push_back({h("Downloads/big.iso"), "", Kind::Pass, ""});
  cases.push_back({h("Musik/song.flac"), "", Kind::Pass, ""});
  cases.push_back({h("Desktop/note.txt"), "", Kind::Pass, ""});
  cases.push_back({dir_.sub("media/Videos/clip.mp4"), "", Kind::Pass, ""});
  expect_cases(cases);
}

// Roots that would cover a home, its parent or a system folder are refused,
// so the home's unprotected files keep needing an admission rule of their own.
TEST_F(Gate, RefusedRootsAdmitNothing) {
  mk("Music/song.flac");
  mk("Documents/taxes.pdf");
  const std::string parent = dir_.sub("target");
  ASSERT_EQ(symlink(parent.c_str(), dir_.sub("to-parent").c_str()), 0);
  for (const std::string& root : {std::string("/"), std::string("/var"), std::string("/usr/local"),
                                  std::string("/Users"), parent, h(), dir_.sub("to-parent"), std::string("target"),
                                  std::string("")}) {
    quorsel::core::safety::provenance::register_root(root);
  }
  expect_cases({
      {h("Music/song.flac"), "", Kind::Blocked, kAdmission + h("Music/song.flac")},
      {h("Documents/taxes.pdf"), "", Kind::Blocked, kAdmission + h("Documents/taxes.pdf")},
      {dir_.sub("to-parent/home/Music/song.flac"), "", Kind::Blocked, kAdmission + h("Music/song.flac")},
      {dir_.sub("target/other"), "", Kind::Blocked, kAdmission + dir_.sub("target/other")},
      {"/var/tmp/x", "", Kind::Blocked, kAdmission + "/var/tmp/x"},
  });
}

// Every Trash folder, its "info", "files" and "expunged" folders and its
// records are refused wherever they lie, inside a scan root too, with the
// rule's own reason; an entry of its "files" is judged as anything else. A
// folder holding a Trash is refused as a whole.
TEST_F(Gate, TrashFoldersAndRecordsAreRefusedEverywhere) {
  unsetenv("XDG_DATA_HOME");
  const std::string vol = h("Library/Caches/vol");
  const std::string uid = std::to_string(getuid());
  for (const std::string& rel : std::vector<std::string>{".local/share/Trash/info/a.trashinfo", ".local/share/Trash/files/a",
                                 "Library/Caches/vol/.Trash-" + uid + "/info/a.trashinfo",
                                 "Library/Caches/vol/.Trash-" + uid + "/files/a", "Library/Caches/vol/.Trash-" + uid + "/expunged/x",
                                 "Library/Caches/vol/.Trash/" + uid + "/files/b", "Library/Caches/other/.Trash-1001/info/c.trashinfo"}) {
    mk(rel);
  }
  quorsel::core::safety::provenance::register_root(h(".local"));
  const std::string folder = "废纸篓自身的目录（废纸篓及其 info、files、expunged），拒绝删除: ";
  const std::string record = "废纸篓的删除记录（info 中的记录），拒绝删除: ";
  const std::string home_trash = h(".local/share/Trash");
  const std::string own = vol + "/.Trash-" + uid, shared = vol + "/.Trash";
  std::vector<Case> cases{
      {home_trash + "/files/a", "", Kind::Pass, ""},
      {own + "/files/a", "", Kind::Pass, ""},
      {shared + "/" + uid + "/files/b", "", Kind::Pass, ""},
      {own + "/info/a.trashinfo", "", Kind::Blocked, record + own + "/info/a.trashinfo"},
      {home_trash + "/info/a.trashinfo", "", Kind::Blocked, record + home_trash + "/info/a.trashinfo"},
      {h("Library/Caches/other/.Trash-1001/info/c.trashinfo"), "", Kind::Blocked,
       record + h("Library/Caches/other/.Trash-1001/info/c.trashinfo")},
      {own + "/expunged/x", "", Kind::Pass, ""},
      {vol, "", Kind::Blocked, "目录内含废纸篓，拒绝删除: " + vol},
      {h(".local/share"), "", Kind::Blocked, "目录内含废纸篓，拒绝删除: " + h(".local/share")},
  };
  for (const std::string& trash : {home_trash, own, shared, shared + "/" + uid, h("Library/Caches/other/.Trash-1001")}) {
    for (const std::string part : {"", "/info", "/files", "/expunged"}) {
      if (trash == shared && !part.empty()) continue;
      cases.push_back({trash + part, "", Kind::Blocked, folder + trash + part});
    }
  }
  expect_cases(cases);
  // Reached through a link, it is refused for where it leads.
  symlink(own.c_str(), h("Library/Caches/trash-link").c_str());
  expect_cases({{h("Library/Caches/trash-link"), "", Kind::Blocked, folder + own}});
}

// One process judges paths while Trash folders are made, mounts come and go
// and the home Trash moves elsewhere (XDG_DATA_HOME): each verdict knows them
// as they are then, through a bind mount and through an overlay made of the
// home's ".local", before and after the home Trash exists, for the gate, for
// the check before a removal as administrator and where a removal acts.
TEST_F(Gate, TrashFoldersAreKnownAsTheyChangeWhileTheProcessRuns) {
  unsetenv("XDG_DATA_HOME");
  const std::string over = h("Library/Caches/over"), bound = h("Library/Caches/bound"), data = h("Library/Caches/data-home");
  const std::string folder = "废纸篓自身的目录（废纸篓及其 info、files、expunged），拒绝删除: ";
  const std::string record = "废纸篓的删除记录（info 中的记录），拒绝删除: ";
  const std::string holds = "目录内含废纸篓，拒绝删除: ";
  for (const auto& d : {over, bound, h(".local/bin"), dir_.sub("lower"), h(".overwork"), data}) {
    std::filesystem::create_directories(d);
  }
  mk(".local/bin/tool");
  std::filesystem::create_directories(h(".local/share"));
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    const auto refused = [](const std::string& p, const std::string& reason) {
      const auto v = safety::gate_decision(p, "");
      if (v.kind != Kind::Blocked || v.reason != reason + p) return false;
      const auto pre = quorsel::core::deletion::privileged::sanitize_before_delete({{p, ""}}, false);
      return pre.kept.empty() && pre.refused.size() == 1 && pre.refused[0].reason == reason + p;
    };
    const auto acts_on = [](const std::string& p) {
      const auto slash = p.rfind('/');
      const quorsel::core::base::UniqueFd dir(open(p.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      return safety::trash_role_at(dir.get(), p.substr(slash + 1));
    };
    // Nothing is mounted yet and there is no Trash: the folders pass.
    if (!safety::gate_decision(over, "").is_pass() || !safety::gate_decision(bound, "").is_pass()) return 1;
    // Mounted now: the overlay's upper layer and the bound folder are the
    // home's ".local", above where the home Trash is made.
    if (!quorsel::test::overlay_mount(dir_.sub("lower"), h(".local"), h(".overwork"), over) ||
        !quorsel::test::bind_mount(h(".local"), bound)) {
      return quorsel::test::kChildUnavailable;
    }
    for (const auto& top : {over, bound}) {
      if (!refused(top + "/share", holds) || acts_on(top + "/share") != safety::TrashRole::Holder) return 2;
      if (!safety::gate_decision(top + "/bin/tool", "").is_pass()) return 3;
    }
    // Another program makes the home Trash, with a record.
    write_file(h(".local/share/Trash/info/a.trashinfo"), "[Trash Info]\n");
    std::filesystem::create_directories(h(".local/share/Trash/files"));
    for (const auto& top : {over, bound}) {
      if (!refused(top + "/share/Trash", folder) || !refused(top + "/share/Trash/files", folder)) return 4;
      if (!refused(top + "/share/Trash/info/a.trashinfo", record)) return 5;
      if (acts_on(top + "/share/Trash/info/a.trashinfo") != safety::TrashRole::Record) return 6;
      if (acts_on(top + "/share/Trash/info") != safety::TrashRole::Folder) return 7;
    }
    // The home Trash moves: the new one is known through a bind at once, the
    // old one is a folder like any other.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    write_file(data + "/Trash/info/b.trashinfo", "[Trash Info]\n");
    const std::string bound_data = h("Library/Caches/bound-data");
    std::filesystem::create_directories(bound_data);
    if (!quorsel::test::bind_mount(data, bound_data)) return quorsel::test::kChildUnavailable;
    if (!refused(bound_data + "/Trash/info/b.trashinfo", record) || !refused(bound_data, holds)) return 8;
    if (!safety::gate_decision(bound + "/share/Trash/info/a.trashinfo", "").is_pass()) return 9;
    // Unmounted: the folders below the mount points are plain folders again.
    ::umount2(over.c_str(), MNT_DETACH);
    if (!safety::gate_decision(over, "").is_pass()) return 10;
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
}

// A pseudo path skips admission only; the other steps still judge it, and
// through the entry it names when one exists in our working folder.
TEST_F(Gate, PseudoPathsPassEveryOtherStep) {
  const std::string cwd = dir_.sub("cwd");
  std::filesystem::create_directories(cwd);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_EQ(symlink(h(".ssh").c_str(), "docker:keys"), 0);
  ASSERT_EQ(symlink("/etc", "orbstack:etc"), 0);
  mk("projects/app/.git/HEAD");
  ASSERT_EQ(symlink(h("projects/app/.git").c_str(), "docker:repo"), 0);
  expect_cases({
      {"docker:password", "Docker清理", Kind::Skipped, "路径包含敏感文件名 (password): docker:password"},
      {"orbstack:id_rsa", "OrbStack清理", Kind::Skipped, "路径包含敏感文件名 (id_rsa): orbstack:id_rsa"},
      {"docker:keys", "Docker清理", Kind::Blocked, "拒绝删除用户关键目录: " + h(".ssh")},
      {"orbstack:etc", "OrbStack清理", Kind::Blocked, "符号链接指向系统保护目录: orbstack:etc -> /etc"},
      {"docker:repo", "Docker清理", Kind::Blocked,
       "仓库元数据目录（.git/.hg/.svn/.bzr），拒绝删除: " + h("projects/app/.git")},
      {"docker:prune all", "Docker清理", Kind::Pass, ""},
  });
}

// A path whose last parts do not exist yet is judged where its longest
// existing ancestor leads, as well as by its text; its reason names it as
// given, never the place a link above it leads to.
TEST_F(Gate, MissingPathsAreJudgedThroughTheirExistingAncestor) {
  symlink(h("gone").c_str(), h("Library/Caches/dangling").c_str());
  expect_cases({
      {h("Library/Caches/keys/new"), "", Kind::Blocked, "拒绝删除用户关键目录: " + h("Library/Caches/keys/new")},
      {h("Library/Caches/keys/a/b/new/"), "", Kind::Blocked,
       "拒绝删除用户关键目录: " + h("Library/Caches/keys/a/b/new")},
      {h("Downloads/sys/newtool"), "大文件", Kind::Blocked, "拒绝删除系统关键目录: " + h("Downloads/sys/newtool")},
      {h("Library/Caches/dangling/new"), "", Kind::Blocked,
       "符号链接目标无法解析: " + h("Library/Caches/dangling/new")},
      {h("Library/Caches/dangling/a/b"), "", Kind::Blocked, "符号链接目标无法解析: " + h("Library/Caches/dangling/a/b")},
      // Where the link leads is admitted, whatever its own place.
      {h("Music/cache-link/new"), "", Kind::Pass, ""},
      {h("Library/Caches/fresh/new"), "", Kind::Pass, ""},
      {h("Music/fresh/new"), "", Kind::Blocked, kAdmission + h("Music/fresh/new")},
  });
}

// Our own data folder (settings, journal, manifests) is never removed, nor is
// a folder that holds it, wherever it really lies.
TEST_F(Gate, OwnDataFolderIsProtected) {
  mk("elsewhere/.keep");
  const std::string state = dir_.sub("state");
  write_file(state + "/quorsel/staging.journal", "");
  ASSERT_EQ(symlink((state + "/quorsel").c_str(), h(".quorsel").c_str()), 0);
  ASSERT_EQ(symlink(h(".quorsel").c_str(), h("Library/Caches/qlink").c_str()), 0);
  quorsel::core::safety::provenance::register_root(state);
  const std::string critical = "拒绝删除系统关键目录: ";
  expect_cases({
      {h(".quorsel"), "大目录", Kind::Blocked, critical + state + "/quorsel"},
      {h(".quorsel/staging.journal"), "", Kind::Blocked, critical + state + "/quorsel/staging.journal"},
      {h(".quorsel/logs/new.log"), "", Kind::Blocked, critical + h(".quorsel/logs/new.log")},
      {h("Library/Caches/qlink"), "", Kind::Blocked, critical + state + "/quorsel"},
      {state + "/quorsel/backups", "", Kind::Blocked, critical + state + "/quorsel/backups"},
      {state, "", Kind::Blocked, "目录内含受保护的位置，拒绝删除: " + state},
      {h("elsewhere"), "大目录", Kind::Pass, ""},
  });
}

// A bundle is skipped while a process runs from its Contents/MacOS folder
// (found through the process's full executable path, spaces included).
TEST_F(Gate, RunningBundleIsSkippedUntilItEnds) {
  namespace pr = quorsel::core::base::process;
  pr::set_tool("/bin/ps", "");  // the real process list
  const std::string bundle = h("Applications/Long Running Tool.app");
  const std::string exe = bundle + "/Contents/MacOS/Long Running Tool";
  mk("Applications/Long Running Tool.app/Contents/Info.plist");
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);
  std::string error;
  const auto pid = pr::spawn_attached({exe, "60"}, -1, -1, -1, error);
  ASSERT_TRUE(pid) << error;
  expect_cases({{bundle, "", Kind::Skipped, "应用 Long Running Tool 正在运行，请先退出后再删除"}});
  ::kill(*pid, SIGKILL);
  pr::wait_for(*pid);
  expect_cases({{bundle, "", Kind::Pass, ""}});
}

TEST(PseudoPaths, WellFormedForms) {
  const std::pair<const char*, bool> cases[] = {
      {"docker:images", true},          {"docker:", false},
      {"orbstack:my-vm_1.2", true},     {"orbstack:", false},
      {"docker:a..b", false},           {"docker:a/b", false},
      {"docker:a|b", false},            {"com.apple.TimeMachine.2024-01-01-120000.local | Macintosh HD", true},
      {"com.apple.TimeMachine.x | ", false}, {"com.apple.TimeMachine. | v", false},
      {"com.apple.TimeMachine.x|v", false},  {"com.apple.TimeMachine.x | v | w", false},
      {"/Users/a/docker:x", false},     {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(safety::is_well_formed_pseudo_path(text), want) << text;
}

}  // namespace
