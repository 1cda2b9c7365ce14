#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/design_tokens.hpp"
#include "tests/support/run.hpp"

namespace dt = quorsel::core::design_tokens;
using quorsel::test::run_cli;

namespace {

TEST(CliInvoke, PrintsTheResultOrTheErrorText) {
  auto ok = run_cli({"invoke", "palette", R"({"dark":true})"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, dt::to_json(dt::dark()).dump() + "\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"invoke", "palette"}, 1, "invalid argument `dark` of command `palette`: missing required key\n"},
      {{"invoke", "palette", "{\"dark\":0}"},
       1,
       "invalid argument `dark` of command `palette`: expected a boolean, found an integer\n"},
      {{"invoke", "logs_read", "{\"name\":null}"}, 1, "command logs_read is not available in this version\n"},
      {{"invoke", "sca"}, 1, "unknown command: sca\n"},
      {{"invoke"}, 2, "usage: quorsel-cli invoke [--root-prefix DIR] NAME [JSON]\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

}  // namespace
