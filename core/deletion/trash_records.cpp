/*
 * Keeps a per-run log of the record files that moves to the Trash create, and uses it later to
 * clear records that an interrupted run left behind. writer returns the callback that logs the
 * steps of a move; open_records replays a log and yields the files made but not settled. tidy
 * hands those to remove_record_if and appends the outcome, so a later pass does not take up a
 * settled record again. tidy_left finds the logs of interrupted runs in a folder and passes them
 * to tidy.
 */
#include "core/deletion/trash_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "core/base/atomic_write.hpp"
#include "core/base/fault_points.hpp"
#include "core/base/file_io.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/manifest.hpp"

namespace quorsel::core::deletion::trash_records {
namespace {

namespace trash = platform::trash;
using Step = trash::RecordNote::Step;

constexpr std::string_view kMade = "made";
constexpr std::string_view kLogSuffix = ".trash-records";
// The last line of a log in which nothing is open any more.
constexpr std::string_view kClosedLine = R"({"v":1,"step":"closed"})";

// True when the log at `path` ends with kClosedLine; only its end is read.
bool ends_closed(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name, and O_NOFOLLOW refuses a link;
  // S_ISREG below then turns away what is no regular file.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  const size_t want = kClosedLine.size() + 1;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < want) {
    return false;
  }
  std::string tail(want, '\0');
  if (::pread(fd.get(), tail.data(), want, st.st_size - static_cast<off_t>(want)) != static_cast<ssize_t>(want)) {
    return false;
  }
  return tail == std::string(kClosedLine) + "\n";
}

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Made: return kMade;
    case Step::Moved: return "moved";
    case Step::Dropped: return "dropped";
  }
  return {};
}

std::string_view tidy_name(trash::RecordTidy t) {
  switch (t) {
    case trash::RecordTidy::Removed: return "removed";
    case trash::RecordTidy::Gone: return "gone";
    case trash::RecordTidy::NotOurs: return "not_ours";
    case trash::RecordTidy::EntryThere: return "entry_there";
    case trash::RecordTidy::Unproven: return "unproven";
    // tidy leaves records with these two outcomes open and writes no line for them, so they have
    // no name.
    case trash::RecordTidy::Absent:
    case trash::RecordTidy::Failed: break;
  }
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of a percent-encoded text; none when a "%" is not followed by
// two hexadecimal digits.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: %2F at the end passes and gives 2 * 16 + 15 = 47, a
    // slash, while a text ending in %2 yields none.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The log of one run, opened at its first line.
class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}

  void add(const Line& line) {
    std::lock_guard lock(mu_);
    // A failed open is final for this log. After a failed append the descriptor stays open, so
    // later lines are still tried, but warn stays silent after its first message.
    if (!fd_ && !failed_) {
      // The id was not free while a log of this name existed: one found here
      // is another run's and is left as it is.
      fd_.reset(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd_) warn(std::strerror(errno));
    }
    if (!fd_) return;
    if (auto w = base::file_io::append_line(fd_.get(), line_text(line)); !w) warn(w.error());
  }

 private:
  void warn(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    base::logger::warnf("[gc] 废纸篓记录日志写入失败（移动继续）: {} ({})", base::path::text(path_), why);
  }

  std::mutex mu_;
  std::string path_;
  base::UniqueFd fd_;
  bool failed_ = false;
};

}  // namespace

std::string line_text(const Line& l) {
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["ts"] = base::atomic_write::now_ns() / 1000000000u;
  j["step"] = l.step;
  // A path need not be valid UTF-8, and the replace handler below would alter such bytes;
  // parse_line undoes the encoding.
  j["record"] = trash::percent_encoded(l.record);
  j["dev"] = l.id.dev;
  j["ino"] = l.id.ino;
  if (l.id.birth_ns) j["birth"] = *l.id.birth_ns;
  if (l.id.gen) j["gen"] = *l.id.gen;
  if (l.content) j["content"] = trash::percent_encoded(*l.content);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Line> parse_line(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto step = j.find("step");
  const auto record = j.find("record");
  const auto dev = j.find("dev");
  const auto ino = j.find("ino");
  const auto birth = j.find("birth");
  const auto gen = j.find("gen");
  const auto content = j.find("content");
  // The four fields without an end() alternative are required, and kClosedLine lacks three of
  // them, so it yields none and open_records skips it. birth is signed and may be negative; the
  // other numbers must be unsigned.
  if (step == j.end() || !step->is_string() || record == j.end() || !record->is_string() || dev == j.end() ||
      !dev->is_number_unsigned() || ino == j.end() || !ino->is_number_unsigned() ||
      (birth != j.end() && !birth->is_number_integer()) || (gen != j.end() && !gen->is_number_unsigned()) ||
      (content != j.end() && !content->is_string())) {
    return std::nullopt;
  }
  auto path = percent_decoded(record->get<std::string>());
  if (!path) return std::nullopt;
  Line l{step->get<std::string>(), std::move(*path), {dev->get<uint64_t>(), ino->get<uint64_t>()}, std::nullopt};
  if (birth != j.end()) l.id.birth_ns = birth->get<int64_t>();
  if (gen != j.end()) l.id.gen = gen->get<uint64_t>();
  if (content != j.end()) {
    l.content = percent_decoded(content->get<std::string>());
    if (!l.content) return std::nullopt;
  }
  return l;
}

trash::RecordNotes writer(std::string path) {
  // Copies of the callback share this one Log, and with it the file and its mutex. The file is
  // created at the first note, so a run that sends no note leaves no log.
  auto log = std::make_shared<Log>(std::move(path));
  return [log](const trash::RecordNote& n) {
    const bool made = n.step == Step::Made;
    log->add({std::string(step_name(n.step)), n.record, n.id, made ? std::optional(n.content) : std::nullopt});
  };
}

std::vector<Line> open_records(const std::string& path) {
  const auto bytes = base::file_io::read_file(path);
  if (!bytes) return {};
  // Several moves may have told of one name (each of its own file, of which
  // one at most got the name): each is open until settled as that file.
  std::vector<std::optional<Line>> made;  // in the order made; settled ones emptied
  std::map<std::tuple<std::string, uint64_t, uint64_t, std::optional<int64_t>, std::optional<uint64_t>>, size_t> at;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view text = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto line = parse_line(text);
    if (!line) continue;
    // The identity belongs to the key because the same record name can be made again as another
    // file. If inode 7 is made and dropped and inode 8 is then made under one name, inode 8 alone
    // remains open.
    auto key = std::make_tuple(line->record, line->id.dev, line->id.ino, line->id.birth_ns, line->id.gen);
    const auto it = at.find(key);
    if (line->step == kMade) {
      if (it == at.end()) {
        at.emplace(std::move(key), made.size());
        made.push_back(std::move(*line));
      }
    } else if (it != at.end()) {
      // Any step other than made settles the file. The slot is emptied, not erased, because
      // erasing would shift the positions stored in at.
      made[it->second].reset();
      at.erase(it);
    }
  }
  std::vector<Line> open;
  for (auto& l : made) {
    if (l) open.push_back(std::move(*l));
  }
  return open;
}

Tidied tidy(const std::string& path) {
  Tidied out;
  const base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  // Taking the lock before reading means that outcomes written by an earlier holder are seen. If
  // another tidy holds it, the counts stay zero and the work is left to that one.
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return out;
  const std::vector<Line> open = open_records(path);
  size_t left = 0;
  for (const Line& rec : open) {
    base::fault_points::reach("gc.record");
    const trash::RecordTidy outcome = trash::remove_record_if(rec.record, rec.id, rec.content);
    // No line is written for this outcome, nor for Absent, so the record stays open and the next
    // tidy tries again.
    if (outcome == trash::RecordTidy::Failed) {
      ++out.failed;
      ++left;
      base::logger::warnf("[gc] 中断的移入废纸篓留下的记录无法检查或清理，保留: {}", base::path::text(rec.record));
      continue;
    }
    if (outcome == trash::RecordTidy::Absent) {
      ++out.unsettled;
      ++left;
      base::logger::infof("[gc] 废纸篓记录所在的卷未挂载，留待下次对账: {}", base::path::text(rec.record));
      continue;
    }
    if (outcome == trash::RecordTidy::Removed) {
      ++out.removed;
      base::fault_points::reach("gc.record.removed");
      base::logger::infof("[trash] 已清理中断的移入废纸篓留下的记录: {}", base::path::text(rec.record));
    } else if (outcome == trash::RecordTidy::Unproven) {
      base::logger::infof("[gc] 无法证明是中断运行留下的废纸篓记录，保留: {}", base::path::text(rec.record));
    }
    // Gone, not ours, entry there and unproven settle the record just as a removal does: without
    // this line every later pass would judge it again.
    const Line settled{std::string(tidy_name(outcome)), rec.record, rec.id, std::nullopt};
    (void)base::file_io::append_line(fd.get(), line_text(settled));
  }
  // Written once nothing is left open, so that tidy_left can skip the log by reading its tail. If
  // the process ends before this line, the next pass finds no open record and adds it.
  if (left == 0 && !ends_closed(path)) (void)base::file_io::append_line(fd.get(), std::string(kClosedLine));
  return out;
}

Tidied tidy_left(const std::string& folder) {
  Tidied out;
  std::vector<std::string> ids;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      // The strict comparison keeps out a file named by the suffix alone, whose id would be empty.
      if (name.size() > kLogSuffix.size() && name.ends_with(kLogSuffix)) {
        ids.emplace_back(name.substr(0, name.size() - kLogSuffix.size()));
      }
    }
    ::closedir(d);
  }
  for (const std::string& id : ids) {
    // Only a run marked interrupted is over for sure; a pending manifest is
    // a run still going, or one the marking of interrupted runs settles.
    struct stat st {};
    if (::lstat(manifest::pending_path(folder, id).c_str(), &st) == 0 ||
        ::lstat(manifest::interrupted_path(folder, id).c_str(), &st) != 0) {
      continue;
    }
    const std::string log = manifest::records_log_path(folder, id);
    if (ends_closed(log)) continue;
    const Tidied t = tidy(log);
    out.removed += t.removed;
    out.failed += t.failed;
    out.unsettled += t.unsettled;
  }
  return out;
}

}  // namespace quorsel::core::deletion::trash_records
