/*
 * Exercises the path from recorded disk snapshots to trends and forecasts, starting with the
 * instants both depend on. Instants have nanosecond precision and are written as UTC text, and the
 * range they can hold ends in April 2262. Snapshots enter a store in time order and a trend
 * compares those inside a window, while a forecast takes its samples directly as a list and
 * extends a fitted line past the last one. Refused snapshots, trends and forecasts come back as
 * error values, whereas adding past the range throws.
 */
#include "pro/history/history.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pro/forecast/forecast.hpp"

namespace pro = quorsel::pro;
using pro::history::HistoryError;
using pro::history::HistoryStore;
using pro::history::StorageSnapshot;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Dereferences the parse result unchecked, so it may only be given text that is known to parse.
pro::Instant at(const char* text) { return *pro::parse_rfc3339(text); }

TEST(Instant, WritesTheShortestExactFractionAndReadsItBack) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T03:00:00Z", "2024-05-01T03:00:00+00:00"},
      {"2024-05-01T03:00:00.5Z", "2024-05-01T03:00:00.500+00:00"},
      {"2024-05-01T03:00:00.12+00:00", "2024-05-01T03:00:00.120+00:00"},
      {"2024-05-01T03:00:00.1234Z", "2024-05-01T03:00:00.123400+00:00"},
      {"2024-05-01T03:00:00.0000001Z", "2024-05-01T03:00:00.000000100+00:00"},
      {"2024-05-01T03:00:00.123456789Z", "2024-05-01T03:00:00.123456789+00:00"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250+00:00"},
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = pro::parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(pro::to_rfc3339(*t), c.out);
    EXPECT_EQ(pro::parse_rfc3339(pro::to_rfc3339(*t)), t);
  }
  // One broken rule per string: no offset, an offset other than UTC, a day that does not exist,
  // hour 24, a dot without digits, ten fraction digits, a year past the range, and a space in
  // place of the T.
  for (const char* bad : {"2024-05-01T03:00:00", "2024-05-01T03:00:00+01:00", "2024-02-30T03:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T03:00:00.Z", "2024-05-01T03:00:00.1234567891Z",
                          "2263-01-01T00:00:00Z", "2024-05-01 03:00:00Z"}) {
    EXPECT_FALSE(pro::parse_rfc3339(bad)) << bad;
  }
  EXPECT_FALSE(pro::from_unix_seconds(UINT64_C(9'300'000'000)));  // past 2262
  EXPECT_EQ(pro::to_rfc3339(*pro::from_unix_seconds(1'700'000'000)), "2023-11-14T22:13:20+00:00");
  // The sum would be 13 April 2262, past the last instant on 11 April, so it has to throw instead
  // of wrapping round to a date in the past.
  EXPECT_THROW(pro::checked_add(at("2262-04-11T00:00:00Z"), hours(48)), std::overflow_error);
  // The gap is 1.2 s and is cut toward zero, so the reversed pair gives -1; rounding down would
  // give -2.
  EXPECT_EQ(pro::whole_seconds_between(at("2024-01-01T00:00:00.9Z"), at("2024-01-01T00:00:02.1Z")), 1);
  EXPECT_EQ(pro::whole_seconds_between(at("2024-01-01T00:00:02.1Z"), at("2024-01-01T00:00:00.9Z")), -1);
}

TEST(HistoryStore, RefusesTimeGoingBackAndKeepsTheStore) {
  HistoryStore store;
  const pro::Instant t = at("2024-01-01T00:00:00.5Z");
  ASSERT_TRUE(store.record({1, {}, t}).ok());
  ASSERT_TRUE(store.record({2, {}, t}).ok());  // equal instants are fine
  const auto refused = store.record({3, {}, t - nanoseconds(1)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HistoryError::Kind::SnapshotOutOfOrder);
  EXPECT_EQ(refused.error().message,
            "snapshot time 2024-01-01 00:00:00.499999999 UTC earlier than last 2024-01-01 00:00:00.500 UTC");
  EXPECT_EQ(store.snapshots().size(), 2u);
}

TEST(HistoryStore, TrendSelectsTheWindowAndRanksCategoryChanges) {
  const pro::Instant t0 = at("2024-01-01T00:00:00Z");
  HistoryStore store;
  ASSERT_TRUE(store.record({10, {{"a", 10}, {"b", 5}, {"g", 1}, {"h", 1}}, t0}).ok());
  // This snapshot has no categories. The changes expected below compare the last snapshot with the
  // first, not with this one: "a" goes from 10 to 4 and counts as -6, not +4.
  ASSERT_TRUE(store.record({4, {}, t0 + hours(12)}).ok());
  ASSERT_TRUE(store.record({7, {{"a", 4}, {"c", 7}, {"d", 1000}, {"e", 3}, {"f", 3}, {"g", 1}, {"h", 0}, {"i", 2}},
                            t0 + hours(36)})
                  .ok());

  const auto all = store.trend(std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->points.size(), 3u);
  // The first point has nothing before it, so its delta is 0. The others are differences from the
  // point before (4 - 10, then 7 - 4), and the net change is last minus first, 7 - 10.
  EXPECT_EQ(all->points[0].delta_bytes, 0);
  EXPECT_EQ(all->points[1].delta_bytes, -6);
  EXPECT_EQ(all->points[2].delta_bytes, 3);
  EXPECT_EQ(all->net_change_bytes, -3);
  EXPECT_DOUBLE_EQ(all->span_days, 1.5);
  // d +1000, c +7, e +3, f +3 (key order among equals), i +2; h -1 and a -6
  // cut; b (first snapshot only) and g (unchanged) never listed.
  const std::vector<std::pair<std::string, int64_t>> want = {{"d", 1000}, {"c", 7}, {"e", 3}, {"f", 3}, {"i", 2}};
  // Order is by signed change, not by magnitude; otherwise "a" with -6 would come before "e" with
  // +3. A category missing from the first snapshot counts from 0.
  EXPECT_EQ(all->top_category_changes, want);

  // A snapshot exactly at the cutoff is selected.
  const auto window = store.trend(hours(24));
  // The window is measured back from the newest snapshot, at hour 36: 24 hours reach hour 12 and
  // take two snapshots, 23 hours reach only hour 13 and take one. A trend needs two, and the
  // error's count says how many were selected.
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(window->points.size(), 2u);
  const auto one = store.trend(hours(23));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().count, 1u);
  EXPECT_EQ(HistoryStore().trend(std::nullopt).error().count, 0u);
  EXPECT_EQ(HistoryStore().trend(hours(1)).error().count, 0u);
}

TEST(Forecast, FitsALineAndExtrapolatesWholeDays) {
  const pro::Instant t0 = at("2024-01-01T00:00:00Z");
  const auto day = [&](int d) { return t0 + hours(24 * d); };
  namespace fc = pro::forecast;

  // The samples lie on 100 + 100 * day. Forecast days start after the last sample, so three of
  // them are days 2, 3 and 4 with 300, 400 and 500. The fit is exact, which leaves the band no
  // width around the final value.
  const auto rising = fc::forecast({{100, {}, day(0)}, {200, {}, day(1)}}, 3);
  ASSERT_TRUE(rising.ok());
  ASSERT_EQ(rising->points.size(), 3u);
  EXPECT_EQ(rising->points[0].value, 300u);
  EXPECT_EQ(rising->points[2].value, 500u);
  EXPECT_EQ(rising->points[2].at, day(4));
  EXPECT_EQ(rising->band_low, 500u);
  EXPECT_EQ(rising->band_high, 500u);
  EXPECT_DOUBLE_EQ(rising->slope_bytes_per_day, 100.0);
  EXPECT_EQ(rising->samples, 2u);
  EXPECT_DOUBLE_EQ(rising->span_days, 1.0);

  // Falling below zero clamps, and so does the band.
  const auto falling = fc::forecast({{300, {}, day(0)}, {100, {}, day(1)}}, 2);
  ASSERT_TRUE(falling.ok());
  // The line is 300 - 200 * day, which is already -100 on day 2; an unsigned byte count cannot
  // hold that.
  EXPECT_EQ(falling->points[0].value, 0u);
  EXPECT_EQ(falling->band_low, 0u);

  // Two samples at one instant and one a day later fit; the residual is the
  // root mean square: points (0,0) (0,2) (1,1) give slope 0, intercept 1.
  const auto three = fc::forecast({{0, {}, day(0)}, {2, {}, day(0)}, {1, {}, day(1)}}, 1);
  ASSERT_TRUE(three.ok());
  EXPECT_NEAR(three->rmse_bytes, std::sqrt(2.0 / 3.0), 1e-12);
  EXPECT_EQ(three->band_high, 3u);  // 1 + 1.96 * 0.816 = 2.6

  // Past 2^64 saturates.
  const auto huge = fc::forecast({{0, {}, day(0)}, {UINT64_MAX / 2, {}, day(1)}}, 3);
  ASSERT_TRUE(huge.ok());
  // The slope is about 2^63 bytes a day, so day 4 comes to about 2^65.
  EXPECT_EQ(huge->points.back().value, UINT64_MAX);

  EXPECT_EQ(fc::forecast({{1, {}, day(0)}}, 7).error().text(), "not enough snapshots: need at least 2, got 1");
  EXPECT_EQ(fc::forecast({}, 7).error().text(), "not enough snapshots: need at least 2, got 0");
  // A horizon of 0 days is refused although these samples are a day apart. In the next check the
  // samples share one instant, so no slope can be computed.
  EXPECT_EQ(fc::forecast({{1, {}, day(0)}, {1, {}, day(1)}}, 0).error().text(), "snapshots span zero or negative time");
  EXPECT_EQ(fc::forecast({{1, {}, day(0)}, {2, {}, day(0)}}, 7).error().kind, fc::ForecastError::Kind::ZeroSpan);
}

TEST(Forecast, RoundsHalvesAwayFromZeroAndSaturates) {
  namespace fc = pro::forecast;
  // 2.5 is the telling case: rounding halves to even would give 2, while 3.5 becomes 4 under
  // either rule.
  EXPECT_EQ(fc::saturating_round(2.5), 3u);
  EXPECT_EQ(fc::saturating_round(3.5), 4u);
  EXPECT_EQ(fc::saturating_round(-7.0), 0u);
  EXPECT_EQ(fc::saturating_round(std::nan("")), 0u);
  // This is 2^64, the first value that does not fit. UINT64_MAX itself has no exact double and
  // converts to this same number, so a limit check in doubles must treat equality as too large.
  EXPECT_EQ(fc::saturating_round(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(fc::saturating_round(1e300), UINT64_MAX);
}

}  // namespace
