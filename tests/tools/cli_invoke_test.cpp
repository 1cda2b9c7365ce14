/*
 * Runs quorsel-cli invoke through run_cli and checks what it prints against its exit code. The
 * first test covers a single command, whose result goes to standard output and whose error text
 * goes to standard error. The second covers follow mode, where standard output holds just the main
 * command's answer, while standard error carries answers and events as JSON lines. That test sets
 * up the home, PATH and items file before the run, then rebuilds the stream to check its order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/base/design_tokens.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_home.hpp"

namespace dt = quorsel::core::base::design_tokens;
using quorsel::test::run_cli;
using Json = nlohmann::ordered_json;

namespace {

TEST(CliInvoke, PrintsTheResultOrTheErrorText) {
  // The comparison is of the whole text, so key order, compact form and the single closing newline
  // count as well as the values.
  auto ok = run_cli({"invoke", "palette", R"({"dark":true})"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, dt::to_json(dt::dark()).dump() + "\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit code 1 is a command that was refused, 2 a command line that names none. A missing JSON
  // argument is reported as a missing key, not as bad usage; 0 does not pass for false; and "sca"
  // is not completed to "scan".
  const std::vector<Case> cases = {
      {{"invoke", "palette"}, 1, "invalid argument `dark` of command `palette`: missing required key\n"},
      {{"invoke", "palette", "{\"dark\":0}"},
       1,
       "invalid argument `dark` of command `palette`: expected a boolean, found an integer\n"},
      {{"invoke", "reveal_path", "{\"path\":null}"},
       1,
       "invalid argument `path` of command `reveal_path`: expected a string, found null\n"},
      {{"invoke", "reveal_path", "{\"path\":\"/x\"}"}, 1, "仅支持在访达中打开受保护 IM（微信 / QQ / 企业微信）的 Documents 目录\n"},
      {{"invoke", "sca"}, 1, "unknown command: sca\n"},
      {{"invoke"},
       2,
       "usage: quorsel-cli invoke [--root-prefix DIR] [--until EVENT[:KEY=VALUE]] [--timeout-ms N] [--settle-ms N] "
       "[--during NAME JSON]... [--then NAME JSON]... NAME [JSON]\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

// Follow mode: the answers and events of one process in one ordered stream,
// ended by the awaited event; the job's files change as the clean says.
TEST(CliInvoke, FollowsAJobToTheAwaitedEvent) {
  quorsel::test::TempHome home;
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  quorsel::test::write_file(home.sub("Library/Caches/app/blob"), "0123456789");
  const std::string items = home.outside("items.json");
  // The path goes into the JSON unescaped, which holds as long as it contains no quote or
  // backslash. size_bytes is the blob's ten bytes.
  quorsel::test::write_file(
      items, R"({"langEn":false,"items":[{"path":")" + home.sub("Library/Caches/app/blob") +
                 R"(","category":"缓存","size_bytes":10,"recommend":"Safe","use_trash":false}]})");

  // clean_status is asked twice, by --during and by --then, so the stream holds two answers of
  // that name.
  auto r = run_cli({"invoke", "--until", "clean-finished", "--root-prefix", home.outside("root"), "--timeout-ms",
                    "60000", "--during", "palette", R"({"dark":true})", "--during", "clean_status", "{}", "--then",
                    "clean_status", "{}", "--settle-ms", "10", "clean_execute", "@" + items});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Parsing throws on trailing text, so this also checks that no event or second answer reaches
  // standard output.
  const auto ack = Json::parse(r.out);
  EXPECT_EQ(ack["total_paths"], 1u);
  EXPECT_FALSE(quorsel::test::entry_exists(home.sub("Library/Caches/app/blob")));

  // The JSON lines of standard error (the log writes there too).
  std::vector<std::string> stream;
  std::vector<Json> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("{")) continue;
    lines.push_back(Json::parse(l));
    // stream and lines grow together, so an index found in one is good for the other.
    stream.push_back(lines.back().contains("answer") ? "answer " + lines.back()["answer"].get<std::string>()
                                                     : "event " + lines.back()["event"].get<std::string>());
  }
  // Gives the first match, or stream.size() when there is none. That is one past the end of lines,
  // so the awaited event is asserted before its index is used.
  auto at = [&](const std::string& what) {
    return std::find(stream.begin(), stream.end(), what) - stream.begin();
  };
  ASSERT_LT(at("event clean-finished"), static_cast<long>(stream.size())) << r.err;
  EXPECT_LT(at("answer clean_execute"), at("answer palette"));
  EXPECT_LT(at("answer palette"), at("answer clean_status"));
  EXPECT_LT(at("event clean-finished"), static_cast<long>(stream.size()) - 1);
  // The answer of --then comes last and sees the job ended.
  const Json& last = lines.back();
  // Taken from the end of the stream, since at() would find the earlier --during answer of the
  // same name.
  EXPECT_EQ(last["answer"], "clean_status");
  EXPECT_EQ(last["ok"], true);
  EXPECT_EQ(last["result"]["running"], false);
  EXPECT_EQ(last["result"]["job_id"], ack["job_id"]);
  EXPECT_EQ(last["result"]["done"], 1u);
  EXPECT_EQ(lines[at("answer clean_execute")]["result"], ack);
  EXPECT_EQ(lines[at("answer palette")]["result"], dt::to_json(dt::dark()));
  EXPECT_EQ(lines[at("event clean-finished")]["payload"]["report"]["deleted"], 1u);

  // A match on the payload that never comes times out; a rejected main
  // command exits at once; bad options are usage errors.
  auto timed = run_cli({"invoke", "--until", "clean-finished:job_id=none", "--timeout-ms", "300", "clean_execute",
                        R"({"langEn":false,"items":[]})"});
  // No job has the id "none", so the wait runs out; exit code 3 tells this from a refusal (1) and
  // bad usage (2).
  EXPECT_EQ(timed.exit_code, 3);
  EXPECT_NE(timed.err.find("timed out after 300 ms\n"), std::string::npos) << timed.err;
  auto rejected = run_cli({"invoke", "--until", "clean-finished", "--then", "clean_status", "{}", "clean_execute", "{}"});
  EXPECT_EQ(rejected.exit_code, 1);
  EXPECT_EQ(rejected.out, "");
  EXPECT_NE(rejected.err.find(R"({"answer":"clean_execute","ok":false,"result":"invalid argument `items` of command)"),
            std::string::npos)
      << rejected.err;
  // The --then command must not run when the main command was refused.
  EXPECT_EQ(rejected.err.find(R"("answer":"clean_status")"), std::string::npos);
  // In turn: --during takes a name and a JSON, so clean_status lands in the JSON's place; a
  // payload match without "=VALUE"; a timeout that is no number; a JSON file that does not exist.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"invoke", "--during", "palette", "clean_status"},
        std::vector<std::string>{"invoke", "--until", "clean-finished:job_id", "clean_status"},
        std::vector<std::string>{"invoke", "--timeout-ms", "soon", "clean_status"},
        std::vector<std::string>{"invoke", "--then", "palette", "@" + home.outside("missing.json"), "clean_status"}}) {
    EXPECT_EQ(run_cli(bad).exit_code, 2) << bad[1];
  }
}

}  // namespace
