// One application per data folder: the lock, the hand-over of a later
// start's arguments, and a holder that does not answer.

#include "shell/app/single_instance.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace sh = quorsel::shell;
using Role = sh::SingleInstance::Role;
using namespace std::chrono_literals;

namespace {

// Runs `claim` on a thread of its own while this thread serves events.
Role claim_elsewhere(const std::string& data, const QStringList& args, std::chrono::milliseconds patience) {
  auto answer = std::async(std::launch::async, [&] { return sh::SingleInstance(data).claim(args, patience); });
  while (answer.wait_for(10ms) != std::future_status::ready) QCoreApplication::processEvents();
  return answer.get();
}

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheHolderThenTheLockPassesOn) {
  int argc = 1;
  char name[] = "single_instance_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  quorsel::test::TempDir dir;
  const std::string data = dir.sub("home/.quorsel");  // made when missing

  auto first = std::make_unique<sh::SingleInstance>(data);
  ASSERT_EQ(first->claim({}, 1s), Role::Primary);
  auto* owner = new QObject;
  std::vector<QStringList> starts;
  ASSERT_TRUE(first->serve(owner, [&](const QStringList& args) { starts.push_back(args); }));

  EXPECT_EQ(claim_elsewhere(data, {"--from", "a second start", "ü"}, 30s), Role::HandedOver);
  EXPECT_EQ(claim_elsewhere(data, {}, 30s), Role::HandedOver);
  EXPECT_EQ(starts, (std::vector<QStringList>{{"--from", "a second start", "ü"}, {}}));

  // A holder that no longer listens (it is ending) keeps later starts out
  // until it lets the lock go.
  delete owner;
  EXPECT_EQ(claim_elsewhere(data, {}, 300ms), Role::Unanswered);
  first->release();
  sh::SingleInstance next(data);
  EXPECT_EQ(next.claim({}, 1s), Role::Primary);
  EXPECT_TRUE(next.serve(&app, [](const QStringList&) {}));
}

TEST(SingleInstance, TheSocketStaysInTheDataFolderUnlessItsPathIsTooLong) {
  ::setenv("TMPDIR", "/run/user-tmp", 1);
  EXPECT_EQ(sh::instance_socket_path("/home/ann/.quorsel"), "/home/ann/.quorsel/instance.sock");
  const std::string deep = "/home/ann/" + std::string(100, 'd') + "/.quorsel";
  const std::string other = "/home/ann/" + std::string(100, 'e') + "/.quorsel";
  const std::string socket = sh::instance_socket_path(deep);
  EXPECT_TRUE(socket.starts_with("/run/user-tmp/quorsel-")) << socket;
  EXPECT_EQ(socket, sh::instance_socket_path(deep));
  EXPECT_NE(socket, sh::instance_socket_path(other));
}

}  // namespace
