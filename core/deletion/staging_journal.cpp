/*
 * Appends JSON lines that open and close records of staged entries, and folds them back into the
 * list of records still open. Writes go through append_line, which takes JournalLock, then the
 * writer mutex, and keeps one descriptor open between calls. Reads parse the whole file, and
 * unfinished_of pairs staged with completion lines by exact path text. compact uses the same fold
 * to shrink the file. JournalLock is not re-entrant, so code holding it must call neither
 * append_line nor compact.
 */
#include "core/deletion/staging_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/base/atomic_write.hpp"
#include "core/base/fault_points.hpp"
#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/platform.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::staging_journal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Lines appended between two fsyncs. A killed process loses nothing by the delay, since written
// lines are in the kernel already; a power cut can lose the lines since the last sync.
constexpr uint32_t kSyncEvery = 200;
constexpr uint64_t kMaxLines = 20000;

// The open journal file of this process.
struct Writer {
  std::string path;
  base::UniqueFd fd;
  uint32_t since_sync = 0;
};
struct WriterSlot {
  std::mutex mu;
  std::optional<Writer> writer;
};
// The slot is allocated once and never destroyed, so code that runs during process exit can still
// lock its mutex.
WriterSlot& WRITER() {
  static auto& w = *new WriterSlot;
  return w;
}

// The lock file shared with other processes; stays open once opened.
struct LockFile {
  std::mutex mu;
  base::UniqueFd fd;
};
LockFile& LOCK_FILE() {
  static auto& l = *new LockFile;
  return l;
}

uint64_t now_secs() { return base::atomic_write::now_ns() / 1000000000u; }

std::string data_dir_of_journal() { return base::home::data_dir(); }

// No home means no data folder: an error, and nothing is made anywhere else.
void make_data_dir(std::error_code& ec) {
  const std::string dir = data_dir_of_journal();
  if (dir.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return;
  }
  std::filesystem::create_directories(dir, ec);
}

std::string errno_text(int e) { return std::strerror(e); }

// Holds the lock-file mutex and, when the lock file is usable, the flock.
class JournalLock {
 public:
  // The mutex comes first because flock works per open file description: threads sharing this one
  // descriptor would all be granted the lock at once.
  JournalLock() : guard_(LOCK_FILE().mu) {
    auto& lf = LOCK_FILE();
    if (!lf.fd) {
      std::error_code ec;
      make_data_dir(ec);
      if (!ec) {
        const std::string lock_path = base::path::join(data_dir_of_journal(), "staging.journal.lock");
        lf.fd.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
      }
    }
    if (lf.fd) {
      int rc;
      do {
        rc = ::flock(lf.fd.get(), LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      // When the lock file can't be opened or locked, the work goes on under the mutex alone,
      // which keeps this process's threads apart but not other processes.
      locked_ = rc == 0;
    }
  }
  ~JournalLock() {
    if (locked_) ::flock(LOCK_FILE().fd.get(), LOCK_UN);
  }
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

 private:
  std::unique_lock<std::mutex> guard_;
  bool locked_ = false;
};

// ---- parsing ---------------------------------------------------------------

template <class T>
bool read_unsigned(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_unsigned()) return false;
  const auto v = it->get<uint64_t>();
  // An absent key succeeds and leaves the default; a wrong type or a value too large fails, and
  // with it the whole line. For v, a uint8_t, 255 is read and 256 refused.
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

template <class T>
bool read_optional_unsigned(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  T v{};
  if (!read_unsigned(j, key, v)) return false;
  out = v;
  return true;
}

bool read_optional_text(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

LinesWithStats parse_content(std::string_view bytes) {
  LinesWithStats out;
  const std::string content = text::lossy_utf8(bytes);
  std::string_view rest = content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_ascii_space(line);
    if (line.empty()) continue;
    if (auto parsed = parse_line(line)) {
      out.lines.push_back(std::move(*parsed));
    } else {
      ++out.bad;
    }
  }
  return out;
}

// Replays the lines in file order: a staged line opens its path, a completion line closes it.
// Order matters, since a completion closes only what stands before it: staged A, done A, staged A
// leaves A open with the values of the last line.
std::vector<JournalLine> unfinished_of(LinesWithStats parsed) {
  if (parsed.bad > 0) base::logger::warnf("[gc] staging journal 有 {} 行损坏，已忽略", parsed.bad);
  // path text -> (file position of the line, line)
  std::unordered_map<std::string, std::pair<size_t, JournalLine>> open;
  for (size_t i = 0; i < parsed.lines.size(); ++i) {
    JournalLine& l = parsed.lines[i];
    if (l.path) {
      std::string key = *l.path;
      // The key is copied first because the line is moved here. A repeat of an open path replaces
      // the earlier line and its position, which is why compact may append copies of unfinished
      // lines without creating duplicates.
      open.insert_or_assign(std::move(key), std::pair{i, std::move(l)});
    } else if (l.done) {
      open.erase(*l.done);
    }
  }
  std::vector<std::pair<size_t, JournalLine>> kept;
  for (auto& [key, entry] : open) {
    if (!entry.second.done) kept.push_back(std::move(entry));
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    // ts has whole seconds, so lines of the same second are ordered by their place in the file;
    // the map itself has no order to fall back on.
    return a.second.ts != b.second.ts ? a.second.ts < b.second.ts : a.first < b.first;
  });
  std::vector<JournalLine> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

// ---- writing ---------------------------------------------------------------

// The writer for the current journal path, opened when needed. Caller holds WRITER().mu.
Result<Writer*> current_writer() {
  auto& slot = WRITER();
  const std::string jp = journal_path();
  if (slot.writer && base::path::same(slot.writer->path, jp)) return &*slot.writer;
  slot.writer.reset();
  std::error_code ec;
  // The error in ec is not looked at, because open below fails on a missing folder, or on the
  // empty path when there is no home, and its errno is what the caller gets.
  make_data_dir(ec);
  // Read access too: each append first looks at the file's last byte.
  base::UniqueFd fd(::open(jp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return Err{errno_text(errno)};
  slot.writer = Writer{jp, std::move(fd), 0};
  return &*slot.writer;
}

void sync_fd(int fd) { ::fsync(fd); }

}  // namespace

// ---- public -----------------------------------------------------------------

std::string journal_path() {
  const std::string data = base::home::data_dir();
  return data.empty() ? std::string() : base::path::join(data, "staging.journal");
}

std::string serialize_line(const JournalLine& l) {
  // The ordered type keeps keys in the order set here. compact compares its rewritten text with
  // the file byte for byte, so a changed order would make it rewrite a journal that holds only
  // unfinished lines.
  ordered_json j;
  j["v"] = l.v;
  j["ts"] = l.ts;
  if (l.pid) j["pid"] = *l.pid;
  if (l.path) j["path"] = base::path::text(*l.path);
  if (l.dev) j["dev"] = *l.dev;
  if (l.ino) j["ino"] = *l.ino;
  if (l.done) j["done"] = base::path::text(*l.done);
  if (l.why) j["why"] = text::lossy_utf8(*l.why);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<JournalLine> parse_line(std::string_view text_in) {
  bool duplicate = false;
  std::vector<std::string> seen;
  // The library keeps one value when a key comes twice, so repeats have to be caught while
  // parsing. Depth 1 means keys of the outer object; repeats inside a nested value are not looked
  // at.
  const json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      std::string key = parsed.get<std::string>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) duplicate = true;
      seen.push_back(std::move(key));
    }
    return true;
  };
  const json j = json::parse(text_in.begin(), text_in.end(), cb, /*allow_exceptions=*/false);
  if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
  JournalLine l;
  // Unknown keys are ignored and missing ones accepted: {} parses to a line without path or done,
  // which unfinished_of passes over.
  const bool ok = read_unsigned(j, "v", l.v) && read_unsigned(j, "ts", l.ts) &&
                  read_optional_unsigned(j, "pid", l.pid) && read_optional_text(j, "path", l.path) &&
                  read_optional_unsigned(j, "dev", l.dev) && read_optional_unsigned(j, "ino", l.ino) &&
                  read_optional_text(j, "done", l.done) && read_optional_text(j, "why", l.why);
  if (!ok) return std::nullopt;
  return l;
}

Result<void> append_line(const JournalLine& line) {
  std::string text;
  try {
    text = serialize_line(line);
  } catch (const std::exception& e) {
    return Err{e.what()};
  }
  JournalLock lock;
  std::lock_guard guard(WRITER().mu);
  auto writer = current_writer();
  if (!writer) return Err{writer.error()};
  Writer* w = *writer;
  if (!w->fd) return Err{"journal writer unavailable"};
  if (auto written = base::file_io::append_line(w->fd.get(), text); !written) return written;
  if (++w->since_sync >= kSyncEvery) {
    sync_fd(w->fd.get());
    w->since_sync = 0;
  }
  return {};
}

void record_staged(std::string_view staged_path, uint64_t dev, uint64_t ino) {
  JournalLine l;
  l.v = 1;
  l.ts = now_secs();
  l.pid = static_cast<uint32_t>(::getpid());
  l.path = std::string(staged_path);
  l.dev = dev;
  l.ino = ino;
  if (auto r = append_line(l); !r) {
    base::logger::warnf("[gc] staging journal 写入失败（删除继续）: {} ({})", base::path::text(staged_path), r.error());
  }
}

void record_done_with_why(std::string_view staged_path, std::optional<std::string_view> why) {
  JournalLine l;
  l.v = 1;
  l.ts = now_secs();
  l.done = std::string(staged_path);
  if (why) l.why = std::string(*why);
  if (auto r = append_line(l); !r) {
    base::logger::warnf("[gc] staging journal done 记录写入失败: {} ({})", base::path::text(staged_path), r.error());
  }
}

// Takes the writer mutex alone, without JournalLock, so it does not wait for another process that
// holds the flock.
void flush() {
  auto& slot = WRITER();
  std::lock_guard guard(slot.mu);
  if (slot.writer && slot.writer->fd) {
    sync_fd(slot.writer->fd.get());
    slot.writer->since_sync = 0;
  }
}

LinesWithStats read_lines_with_stats() {
  auto bytes = base::file_io::read_file(journal_path());
  if (!bytes) return {};
  return parse_content(*bytes);
}

std::vector<JournalLine> unfinished() { return unfinished_of(read_lines_with_stats()); }

uint64_t line_count() {
  auto bytes = base::file_io::read_file(journal_path());
  if (!bytes) return 0;
  return static_cast<uint64_t>(std::count(bytes->begin(), bytes->end(), '\n'));
}

Result<void> compact() {
  JournalLock lock;
  {
    // Earlier lines are synced and the writer is dropped; the next append opens a new one. The
    // mutex can be released before the rewrite, because append_line must first get JournalLock,
    // held here to the end.
    auto& slot = WRITER();
    std::lock_guard guard(slot.mu);
    if (slot.writer && slot.writer->fd) sync_fd(slot.writer->fd.get());
    slot.writer.reset();
  }
  std::error_code ec;
  make_data_dir(ec);
  if (ec) return Err{ec.message()};
  const std::string jp = journal_path();
  // Opened without O_APPEND: on Linux, pwrite on an appending descriptor ignores its offset and
  // writes at the end, so the rewrite at offset 0 would land behind the old lines.
  base::UniqueFd fd(::open(jp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return Err{errno_text(errno)};
  auto read = base::file_io::read_fd(fd.get());
  if (!read) return Err{read.error()};
  const std::string original = std::move(*read);

  std::string fresh;
  try {
    for (const JournalLine& l : unfinished_of(parse_content(original))) {
      JournalLine copy;
      copy.v = 1;
      copy.ts = l.ts;
      copy.pid = l.pid;
      copy.path = l.path;
      copy.dev = l.dev;
      copy.ino = l.ino;
      fresh += serialize_line(copy);
      fresh.push_back('\n');
    }
  } catch (const std::exception& e) {
    return Err{e.what()};
  }
  if (fresh == original) {
    sync_fd(fd.get());
    return {};
  }

  // The rewrite never leaves a moment in which an unfinished entry cannot be
  // read back: the new lines are first appended (a repeat of lines that are
  // already unfinished changes nothing), then written over the start of the
  // file, and only then is the file cut to their length. Until the cut, the
  // old lines behind the new ones still close only what they closed before.
  const off_t old_size = static_cast<off_t>(original.size());
  // Puts the old bytes back from the start and cuts off what was appended behind them. It returns
  // an error even when that works, so the caller learns that nothing was compacted.
  auto restore = [&](const std::string& why) -> Result<void> {
    const bool back = base::file_io::pwrite_all(fd.get(), original, 0).ok() && ::ftruncate(fd.get(), old_size) == 0 &&
                      ::fsync(fd.get()) == 0;
    if (!back) base::logger::warnf("[gc] journal 压缩失败后恢复原内容也失败: {}", why);
    return Err{why};
  };
  if (!fresh.empty()) {
    // The extra line feed ends a torn last line, which the first new line would otherwise be glued
    // to. With 300 old bytes ending in a line feed and 120 new ones, the copy fills bytes 300 to
    // 419, then the new lines fill 0 to 119, and the cut leaves 120.
    const std::string copy = (!original.empty() && original.back() != '\n' ? "\n" : "") + fresh;
    if (auto w = base::file_io::pwrite_all(fd.get(), copy, old_size); !w) {
      // The old bytes are untouched at this point, so cutting the partial copy off is enough.
      const bool cut = ::ftruncate(fd.get(), old_size) == 0;
      if (!cut) base::logger::warnf("[gc] journal 压缩失败后恢复原内容也失败: {}", w.error());
      return Err{w.error()};
    }
    ::fsync(fd.get());
  }
  if (base::fault_points::reach("journal.compact.copied")) return restore(errno_text(EIO));
  if (auto w = base::file_io::pwrite_all(fd.get(), fresh, 0); !w) return restore(w.error());
  if (base::fault_points::reach("journal.compact.rewritten")) return restore(errno_text(EIO));
  if (::ftruncate(fd.get(), static_cast<off_t>(fresh.size())) != 0) return restore(errno_text(errno));
  if (::fsync(fd.get()) != 0) return Err{errno_text(errno)};
  return {};
}

void compact_finished() {
  flush();
  if (auto r = compact(); !r) base::logger::warnf("[gc] 批结束 journal 压缩失败: {}", r.error());
}

std::vector<JournalLine> reconcile_open() {
  if (line_count() > kMaxLines) {
    base::logger::warnf("[gc] staging journal 超过 {} 行，强制截断（保留未完成项）", kMaxLines);
    if (auto r = compact(); !r) base::logger::warnf("[gc] journal 超限时压缩失败: {}", r.error());
  }
  return unfinished();
}

// Splits what follows the prefix at its two underscores. For example, .quorsel_stage_4242_1a2b_0
// gives pid 4242, nanos 6699 (hexadecimal 1a2b) and attempt 0.
std::optional<StageName> parse_staging_name(std::string_view name) {
  if (name.size() < kStagePrefix.size() || name.substr(0, kStagePrefix.size()) != kStagePrefix) return std::nullopt;
  std::string_view rest = name.substr(kStagePrefix.size());
  if (std::count(rest.begin(), rest.end(), '_') != 2) return std::nullopt;
  const size_t a = rest.find('_');
  const size_t b = rest.find('_', a + 1);
  const std::string_view fields[3] = {rest.substr(0, a), rest.substr(a + 1, b - a - 1), rest.substr(b + 1)};
  auto number = [](std::string_view s, unsigned base, uint64_t max) -> std::optional<uint64_t> {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
      // Tests before multiplying, so v cannot wrap. With max 4294967295 and v at 429496729, a next
      // digit 5 passes, since 4294967290 / 10 is 429496729, while 6 gives 429496728 and is
      // refused.
      if (v > (max - d) / base) return std::nullopt;
      v = v * base + d;
    }
    return v;
  };
  const auto pid = number(fields[0], 10, UINT32_MAX);
  const auto nanos = number(fields[1], 16, UINT64_MAX);
  const auto attempt = number(fields[2], 10, UINT32_MAX);
  if (!pid || !nanos || !attempt) return std::nullopt;
  return StageName{static_cast<uint32_t>(*pid), *nanos, static_cast<uint32_t>(*attempt)};
}

}  // namespace quorsel::core::deletion::staging_journal
