/*
 * Pins the exact JSON text of scan items, the names of Recommend, the pairing of a group's two
 * lists and how Result holds a value or an error. Two builders supply the items, one without
 * members and one with two. The JSON tests dump each item twice: ordered_json keeps the order in
 * which fields are written, while json sorts its keys. The dumps are compared as whole strings, so
 * a renamed, added or reordered field fails here.
 */
#include "types/scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "types/result.hpp"

using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;

namespace {

// Leaves undeletable_reason and both batch lists untouched, so the expected text also proves that
// empty fields are written out, not dropped.
ScanItem plain_item() {
  ScanItem item;
  item.path = "/Users/a/Library/Caches/x";
  item.size_bytes = 4096;
  item.category = "应用缓存";
  item.selected = true;
  item.deletable = true;
  item.recommend = Recommend::CacheOnly;
  item.description = "cache";
  return item;
}

// Leaves selected, deletable and description unset, so the expected text pins their defaults:
// false, true and an empty string.
ScanItem group_item() {
  ScanItem item;
  item.path = "/home/a/keep.bin";
  item.size_bytes = 200;
  item.category = "重复文件";
  item.recommend = Recommend::Caution;
  item.add_member("/home/a/copy1.bin", 1700000000);
  item.add_member("/home/a/copy2.bin", -5);
  return item;
}

TEST(ScanItemJson, PlainItemInBothForms) {
  const nlohmann::ordered_json reply = plain_item();
  EXPECT_EQ(reply.dump(),
            R"({"path":"/Users/a/Library/Caches/x","size_bytes":4096,"category":"应用缓存","selected":true,)"
            R"("deletable":true,"undeletable_reason":"","recommend":"CacheOnly","description":"cache",)"
            R"("batch_paths":[],"batch_mtimes":[]})");
  const nlohmann::json event = plain_item();
  EXPECT_EQ(event.dump(),
            R"({"batch_mtimes":[],"batch_paths":[],"category":"应用缓存","deletable":true,"description":"cache",)"
            R"("path":"/Users/a/Library/Caches/x","recommend":"CacheOnly","selected":true,"size_bytes":4096,)"
            R"("undeletable_reason":""})");
}

TEST(ScanItemJson, GroupItemInBothForms) {
  const nlohmann::ordered_json reply = group_item();
  EXPECT_EQ(reply.dump(),
            R"({"path":"/home/a/keep.bin","size_bytes":200,"category":"重复文件","selected":false,"deletable":true,)"
            R"("undeletable_reason":"","recommend":"Caution","description":"",)"
            R"("batch_paths":["/home/a/copy1.bin","/home/a/copy2.bin"],"batch_mtimes":[1700000000,-5]})");
  const nlohmann::json event = group_item();
  EXPECT_EQ(event.dump(),
            R"({"batch_mtimes":[1700000000,-5],"batch_paths":["/home/a/copy1.bin","/home/a/copy2.bin"],)"
            R"("category":"重复文件","deletable":true,"description":"","path":"/home/a/keep.bin",)"
            R"("recommend":"Caution","selected":false,"size_bytes":200,"undeletable_reason":""})");
}

TEST(ScanItemJson, InvalidUtf8PathIsReplacedNotThrown) {
  ScanItem item = plain_item();
  // The literal is cut after \xFF because a hex escape swallows every hex digit that follows, and
  // b is one.
  item.path = std::string("/tmp/a\xFF") + "b";
  item.add_member(std::string("/tmp/\xC3"), 0);
  const nlohmann::ordered_json j = item;
  std::string dumped;
  // dump() throws on invalid UTF-8 by default, so the bad bytes must already have been replaced
  // when the item was converted.
  ASSERT_NO_THROW(dumped = j.dump());
  EXPECT_EQ(j["path"], "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(j["batch_paths"][0], "/tmp/\xEF\xBF\xBD");
}

TEST(Recommend, NamesRoundTrip) {
  const std::pair<Recommend, const char*> cases[] = {{Recommend::Safe, "Safe"},
                                                     {Recommend::CacheOnly, "CacheOnly"},
                                                     {Recommend::Caution, "Caution"},
                                                     {Recommend::Advanced, "Advanced"}};
  for (const auto& [r, name] : cases) {
    EXPECT_EQ(nlohmann::json(r).dump(), std::string("\"") + name + "\"");
    EXPECT_EQ(quorsel::domain::recommend_from_name(name), r);
  }
  // Lookup is by exact spelling: another case or an added underscore gives no value.
  EXPECT_FALSE(quorsel::domain::recommend_from_name("cacheonly"));
  EXPECT_FALSE(quorsel::domain::recommend_from_name("Cache_Only"));
}

TEST(ScanItemGroup, RemovingAMemberKeepsListsParallel) {
  ScanItem item = group_item();
  // Must drop copy1 together with its time 1700000000. If only the path went, copy2 would be
  // paired with the wrong time instead of -5.
  item.remove_member(0);
  ASSERT_EQ(item.batch_paths.size(), 1u);
  ASSERT_EQ(item.batch_mtimes.size(), 1u);
  EXPECT_EQ(item.batch_paths[0], "/home/a/copy2.bin");
  EXPECT_EQ(item.batch_mtimes[0], -5);
  // One member is left, so index 1 is the first one out of range.
  EXPECT_THROW(item.remove_member(1), std::out_of_range);
}

TEST(ResultType, HoldsValueOrError) {
  quorsel::Result<int> good = 7;
  quorsel::Result<int> bad = quorsel::Err{"磁盘不可读"};
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "磁盘不可读");
  EXPECT_EQ(bad.value_or(3), 3);
  quorsel::Result<void> v;
  EXPECT_TRUE(v.ok());
  quorsel::Result<void> f = quorsel::Err{"x"};
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "x");
}

}  // namespace
