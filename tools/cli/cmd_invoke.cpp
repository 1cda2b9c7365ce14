// quorsel-cli invoke [OPTIONS] NAME [JSON]: runs one page command through the
// command table, headlessly. Each event goes to standard error as one JSON
// line {"event":NAME,"payload":...}; then the result goes to standard output
// as JSON (exit 0), or the error text to standard error (exit 1).
//
// Options (before NAME, in any order):
//   --root-prefix DIR           moves the fixed system places below DIR
//   --until EVENT[:KEY=VALUE]   follow the events until EVENT arrives (with
//                               KEY=VALUE: whose payload's top-level KEY is
//                               VALUE: a string as its text, anything else
//                               as compact JSON); events before the answer count
//   --timeout-ms N              give up (exit 3) when answers and the awaited
//                               event have not all come within N ms
//   --settle-ms N               wait N ms after the awaited event
//   --during NAME JSON          invoked in turn after the answer, each awaited
//   --then NAME JSON            invoked in turn after the awaited event and
//                               the settle time, each awaited
// Any option but --root-prefix means follow mode: every answer (the main one
// too) is also written to standard error as {"answer":NAME,"ok":BOOL,
// "result":VALUE}, in one ordered stream with the event lines, and a JSON
// argument "@FILE" is read from FILE.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/file_io.hpp"
#include "core/base/logger.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/outbox.hpp"
#include "tools/cli/cli.hpp"

namespace {

namespace cmd = quorsel::shell::commands;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: quorsel-cli invoke [--root-prefix DIR] [--until EVENT[:KEY=VALUE]] [--timeout-ms N] [--settle-ms N] "
    "[--during NAME JSON]... [--then NAME JSON]... NAME [JSON]";
constexpr int kTimedOut = 3;
constexpr size_t kMaxArgumentFile = size_t{256} << 20;

// The error text of a rejection: the JSON string's content.
std::string error_text(const std::string& json) {
  auto v = cmd::Json::parse(json, nullptr, false);
  return v.is_string() ? v.get<std::string>() : json;
}

void print_line(const cmd::Json& line) { std::fprintf(stderr, "%s\n", cmd::dump_json(line).c_str()); }

void print_event(const cmd::OutMessage& m) {
  auto payload = cmd::Json::parse(m.json, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  cmd::Json line = cmd::Json::object();
  line["event"] = m.name;
  line["payload"] = std::move(payload);
  print_line(line);
}

void print_answer(const std::string& name, bool ok, const cmd::Json& result) {
  cmd::Json line = cmd::Json::object();
  line["answer"] = name;
  line["ok"] = ok;
  line["result"] = result;
  print_line(line);
}

// One command to invoke: its name and its JSON argument text.
struct Request {
  std::string name;
  std::string args;
};

// "EVENT" or "EVENT:KEY=VALUE".
struct Awaited {
  std::string event;
  std::optional<std::pair<std::string, std::string>> match;

  bool matches(const cmd::OutMessage& m) const {
    if (m.name != event) return false;
    if (!match) return true;
    const auto payload = cmd::Json::parse(m.json, nullptr, false);
    if (!payload.is_object()) return false;
    const auto it = payload.find(match->first);
    if (it == payload.end()) return false;
    return (it->is_string() ? it->get<std::string>() : cmd::dump_json(*it)) == match->second;
  }
};

struct Options {
  std::vector<std::string> root_prefix;  // "--root-prefix DIR" pairs, for take_root_prefix
  std::optional<Awaited> until;
  std::optional<uint64_t> timeout_ms;
  uint64_t settle_ms = 0;
  std::vector<Request> during, then;
  bool follow = false;
};

std::optional<uint64_t> parse_ms(const std::string& text) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// Reads the options before NAME; none (after a usage line) when they are wrong.
std::optional<Options> parse_options(const std::vector<std::string>& all, size_t& k) {
  Options o;
  auto value = [&](size_t count) { return k + count < all.size(); };
  while (k < all.size() && all[k].rfind("--", 0) == 0) {
    const std::string& opt = all[k];
    if (opt == "--root-prefix" && value(1)) {
      o.root_prefix.push_back(opt);
      o.root_prefix.push_back(all[k + 1]);
      k += 2;
    } else if (opt == "--until" && value(1)) {
      Awaited a;
      const std::string& arg = all[k + 1];
      const size_t colon = arg.find(':');
      a.event = arg.substr(0, colon);
      if (colon != std::string::npos) {
        const std::string kv = arg.substr(colon + 1);
        const size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
          quorsel::cli::usage_error("--until wants EVENT or EVENT:KEY=VALUE");
          return std::nullopt;
        }
        a.match.emplace(kv.substr(0, eq), kv.substr(eq + 1));
      }
      if (a.event.empty()) {
        quorsel::cli::usage_error("--until wants an event name");
        return std::nullopt;
      }
      o.until = std::move(a);
      k += 2;
    } else if ((opt == "--timeout-ms" || opt == "--settle-ms") && value(1)) {
      const auto ms = parse_ms(all[k + 1]);
      if (!ms) {
        quorsel::cli::usage_error(opt + " wants a number of milliseconds");
        return std::nullopt;
      }
      if (opt == "--timeout-ms") {
        o.timeout_ms = *ms;
      } else {
        o.settle_ms = *ms;
      }
      k += 2;
    } else if ((opt == "--during" || opt == "--then") && value(2)) {
      (opt == "--during" ? o.during : o.then).push_back(Request{all[k + 1], all[k + 2]});
      k += 3;
    } else {
      quorsel::cli::usage_error(kUsage);
      return std::nullopt;
    }
    if (opt != "--root-prefix") o.follow = true;
  }
  return o;
}

// "@FILE" is the content of FILE; anything else is itself.
bool load_argument(std::string& args) {
  if (args.rfind('@', 0) != 0) return true;
  const std::string file = args.substr(1);
  auto text = quorsel::core::base::file_io::read_regular_file(file, kMaxArgumentFile);
  if (!text.ok()) {
    std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), text.error().c_str());
    return false;
  }
  args = std::move(*text);
  return true;
}

// Follow mode: one ordered stream of events and answers, read until the
// requests are answered and the awaited event came.
class Follower {
 public:
  Follower(cmd::Dispatcher& d, std::shared_ptr<cmd::Outbox> outbox, const Options& o)
      : d_(d), outbox_(std::move(outbox)), o_(o) {
    if (o.timeout_ms) deadline_ = Clock::now() + std::chrono::milliseconds(*o.timeout_ms);
  }

  int run(const Request& main) {
    auto first = invoke(main);
    if (!first) timed_out();
    if (!first->first) {
      std::fprintf(stderr, "%s\n", error_text(first->second).c_str());
      return 1;
    }
    std::printf("%s\n", first->second.c_str());
    std::fflush(stdout);
    for (const Request& r : o_.during) {
      if (!invoke(r)) timed_out();
    }
    if (o_.until) {
      while (!seen_) {
        if (!pump(deadline_)) timed_out();
      }
    }
    const auto settle_end = Clock::now() + std::chrono::milliseconds(o_.settle_ms);
    while (Clock::now() < settle_end) pump(settle_end);
    for (const Request& r : o_.then) {
      if (!invoke(r)) timed_out();
    }
    return 0;
  }

 private:
  // Invokes `r` and waits for its answer: (ok, JSON text), or none on time-out.
  std::optional<std::pair<bool, std::string>> invoke(const Request& r) {
    const std::string id = std::to_string(next_id_++);
    std::string args = r.args;
    auto outbox = outbox_;
    if (!d_.dispatch(r.name, std::move(args),
                     [outbox, id](const cmd::Reply& reply) { outbox->answer(id, reply.ok, reply.json); })) {
      const std::string text = "unknown command: " + r.name;
      print_answer(r.name, false, cmd::Json(text));
      return std::make_pair(false, cmd::dump_json(cmd::Json(text)));
    }
    names_[id] = r.name;
    while (!answers_.contains(id)) {
      if (!pump(deadline_)) return std::nullopt;
    }
    auto answer = answers_[id];
    answers_.erase(id);
    return answer;
  }

  // Handles what arrives until `until`; false when nothing came in time.
  bool pump(std::optional<Clock::time_point> until) {
    const auto now = Clock::now();
    if (until && now >= *until) return false;
    const auto wait = until ? std::min(std::chrono::duration_cast<std::chrono::milliseconds>(*until - now),
                                       std::chrono::milliseconds(200))
                            : std::chrono::milliseconds(200);
    for (const auto& m : outbox_->wait_take(wait)) {
      if (m.kind == cmd::OutMessage::Kind::Event) {
        print_event(m);
        if (o_.until && o_.until->matches(m)) seen_ = true;
        continue;
      }
      const auto name = names_.find(m.name);
      if (name == names_.end()) continue;
      auto result = cmd::Json::parse(m.json, nullptr, false);
      if (result.is_discarded()) result = nullptr;
      print_answer(name->second, m.ok, result);
      answers_[m.name] = std::make_pair(m.ok, m.json);
      names_.erase(name);
    }
    return true;
  }

  // A request may still be running on a worker that the dispatcher would
  // wait for: the process ends here.
  [[noreturn]] void timed_out() const {
    std::fprintf(stderr, "timed out after %llu ms\n", static_cast<unsigned long long>(*o_.timeout_ms));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kTimedOut);
  }

  cmd::Dispatcher& d_;
  std::shared_ptr<cmd::Outbox> outbox_;
  const Options& o_;
  std::optional<Clock::time_point> deadline_;
  bool seen_ = false;
  uint64_t next_id_ = 0;
  std::map<std::string, std::string> names_;  // request id → command name, until answered
  std::map<std::string, std::pair<bool, std::string>> answers_;
};

// Without follow options: the answer, and the events sent before it.
int invoke_once(cmd::Dispatcher& d, const std::shared_ptr<cmd::Outbox>& outbox, const Request& main) {
  const bool handled =
      d.dispatch(main.name, main.args, [outbox](const cmd::Reply& r) { outbox->answer("cli", r.ok, r.json); });
  if (!handled) {
    std::fprintf(stderr, "unknown command: %s\n", main.name.c_str());
    return 1;
  }
  for (;;) {
    for (const auto& m : outbox->wait_take(std::chrono::milliseconds(200))) {
      if (m.kind == cmd::OutMessage::Kind::Event) {
        print_event(m);
      } else if (m.ok) {
        std::printf("%s\n", m.json.c_str());
        return 0;
      } else {
        std::fprintf(stderr, "%s\n", error_text(m.json).c_str());
        return 1;
      }
    }
  }
}

int invoke(const std::vector<std::string>& all) {
  size_t k = 0;
  auto options = parse_options(all, k);
  if (!options) return 2;
  if (!quorsel::cli::take_root_prefix(options->root_prefix)) return 2;
  const std::vector<std::string> args(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  if (args.empty() || args.size() > 2) return quorsel::cli::usage_error(kUsage);
  Request main{args[0], args.size() == 2 ? args[1] : std::string()};
  if (options->follow) {
    bool readable = load_argument(main.args);
    for (auto* list : {&options->during, &options->then}) {
      for (Request& r : *list) readable = readable && load_argument(r.args);
    }
    if (!readable) return 2;
  }

  auto outbox = std::make_shared<cmd::Outbox>();
  int code = 0;
  {
    cmd::Dispatcher dispatcher{cmd::AppHandle(outbox), cmd::DispatchOptions{.workers = 2}};
    code = options->follow ? Follower(dispatcher, outbox, *options).run(main) : invoke_once(dispatcher, outbox, main);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Work a command left running (the sizing workers of apps_sizes) ends with
  // the process: no static destructor may run under it.
  quorsel::core::base::logger::flush();
  ::_exit(code);
}

const quorsel::cli::Registrar kInvoke("invoke",
                                      "invoke [--root-prefix DIR] [--until EVENT[:KEY=VALUE]] [--timeout-ms N] "
                                      "[--settle-ms N] [--during NAME JSON]... [--then NAME JSON]... NAME [JSON]   "
                                      "run page commands; result JSON on stdout",
                                      invoke);

}  // namespace
