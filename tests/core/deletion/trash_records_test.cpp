// The log of the Trash records a run makes: which records it leaves open.

#include "core/deletion/trash_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tr = quorsel::core::deletion::trash_records;
using quorsel::core::platform::trash::RecordId;
using quorsel::core::platform::trash::RecordNote;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// A record is open from its "made" line until a later line of the same
// path and identity; anything else leaves it open (several moves may tell
// of one name, each of its own file), and a line that does not parse (torn
// by a kill) is passed over.
TEST(TrashRecords, RecordsOpenFromMadeUntilSettledWithTheSameIdentity) {
  const RecordId one{8, 100, 1700000000123456789}, two{8, 100, 1700000000999999999}, old{8, 200, std::nullopt};
  const RecordId gen_one{8, 300, std::nullopt, 7}, gen_two{8, 300, std::nullopt, 9};
  const std::string a = "/h/.local/share/Trash/info/a.trashinfo";
  const std::string odd = "/v/.Trash-0/info/with space%\xFF.trashinfo";
  const auto line = [](const char* step, const std::string& record, RecordId id) {
    return tr::line_text({step, record, id}) + "\n";
  };
  const struct {
    const char* what;
    std::string log;
    std::vector<tr::Line> open;
  } cases[] = {
      {"made", line("made", a, one), {{"made", a, one}}},
      {"made, moved", line("made", a, one) + line("moved", a, one), {}},
      {"made, dropped", line("made", a, one) + line("dropped", a, one), {}},
      {"settled by the recovery", line("made", a, old) + line("removed", a, old), {}},
      {"settled as another file", line("made", a, one) + line("moved", a, two), {{"made", a, one}}},
      {"made again", line("made", a, one) + line("dropped", a, one) + line("made", a, two), {{"made", a, two}}},
      // Two moves told of one name; the second did not get it.
      {"two of one name", line("made", a, one) + line("made", a, two) + line("dropped", a, two), {{"made", a, one}}},
      {"told twice", line("made", a, one) + line("made", a, one), {{"made", a, one}}},
      {"torn line",
       line("made", odd, old) + "{\"v\":1,\"step\":\"mo" + "\n" + line("made", a, one),
       {{"made", odd, old}, {"made", a, one}}},
      {"settled before made", line("moved", a, one) + line("made", a, one), {{"made", a, one}}},
      // The inode's generation is part of the identity.
      {"settled as another generation", line("made", a, gen_one) + line("moved", a, gen_two), {{"made", a, gen_one}}},
      {"generation settled", line("made", a, gen_one) + line("dropped", a, gen_one), {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.sub("log"), c.log);
    EXPECT_EQ(tr::open_records(dir.sub("log")), c.open) << c.what;
  }
  EXPECT_TRUE(tr::open_records("/no/such/log").empty());
  // The bytes a record holds, whatever they are, read back as written.
  const tr::Line with_content{"made", odd, gen_one, std::string("[Trash Info]\nPath=/a%20b\n\xFF\0\"", 24)};
  EXPECT_EQ(tr::parse_line(tr::line_text(with_content)), with_content);
  EXPECT_EQ(tr::parse_line(R"({"step":"made","record":"/a","dev":1,"ino":2,"content":"%G0"})"), std::nullopt);
  EXPECT_EQ(tr::parse_line("{\"step\":\"made\",\"record\":\"/a%G0\",\"dev\":1,\"ino\":2}"), std::nullopt);
}

// The run's workers note at once: every line stays whole, and only "made"
// lines carry the record's bytes. A file already there under the log's name
// is never written to.
TEST(TrashRecords, WriterKeepsEveryLineWholeAndNoOtherLog) {
  TempDir dir;
  const std::string earlier = tr::line_text({"made", "/earlier.trashinfo", {1, 1, std::nullopt}}) + "\n";
  write_file(dir.sub("earlier"), earlier);
  const auto refused = tr::writer(dir.sub("earlier"));
  testing::internal::CaptureStderr();
  refused({RecordNote::Step::Made, "/t/info/x.trashinfo", {1, 2, std::nullopt}, "x"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir.sub("earlier")), earlier);

  const auto notes = tr::writer(dir.sub("log"));
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (uint64_t k = 0; k < 300; ++k) {
        const std::string record = "/t/info/" + std::to_string(w) + "-" + std::to_string(k) + ".trashinfo";
        notes({RecordNote::Step::Made, record, {1, k, std::nullopt}, "bytes of " + record});
        if (k % 2 == 0) notes({RecordNote::Step::Moved, record, {1, k, std::nullopt}, "bytes of " + record});
      }
    });
  }
  for (auto& t : workers) t.join();
  const auto open = tr::open_records(dir.sub("log"));
  EXPECT_EQ(open.size(), 300u);
  for (const auto& l : open) {
    EXPECT_EQ(l.id.ino % 2, 1u) << l.record;
    EXPECT_EQ(l.content, "bytes of " + l.record);
  }
  const std::string log = read_file(dir.sub("log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 900);
  size_t with_content = 0;
  for (size_t at = log.find("\"content\""); at != log.npos; at = log.find("\"content\"", at + 1)) ++with_content;
  EXPECT_EQ(with_content, 600u);  // the "made" lines
}

}  // namespace
