// The log of the Trash records a run makes: which records it leaves open.

#include "core/deletion/trash_records.hpp"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.sub("log"), c.log);
    EXPECT_EQ(tr::open_records(dir.sub("log")), c.open) << c.what;
  }
  EXPECT_TRUE(tr::open_records("/no/such/log").empty());
  EXPECT_EQ(tr::parse_line("{\"step\":\"made\",\"record\":\"/a%G0\",\"dev\":1,\"ino\":2}"), std::nullopt);
}

// The run's workers note at once: every line stays whole, and a log left by
// an earlier run of the same id is replaced at the first note.
TEST(TrashRecords, WriterKeepsEveryLineWhole) {
  TempDir dir;
  write_file(dir.sub("log"), tr::line_text({"made", "/earlier.trashinfo", {1, 1, std::nullopt}}) + "\n");
  const auto notes = tr::writer(dir.sub("log"));
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (uint64_t k = 0; k < 300; ++k) {
        const std::string record = "/t/info/" + std::to_string(w) + "-" + std::to_string(k) + ".trashinfo";
        notes({RecordNote::Step::Made, record, {1, k, std::nullopt}});
        if (k % 2 == 0) notes({RecordNote::Step::Moved, record, {1, k, std::nullopt}});
      }
    });
  }
  for (auto& t : workers) t.join();
  const auto open = tr::open_records(dir.sub("log"));
  EXPECT_EQ(open.size(), 300u);
  for (const auto& l : open) EXPECT_EQ(l.id.ino % 2, 1u) << l.record;
  EXPECT_EQ(read_file(dir.sub("log")).find("earlier"), std::string::npos);
}

}  // namespace
