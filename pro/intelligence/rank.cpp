/*
 * Scores candidates as size over a risk-dependent divisor and sorts a copy, leaving the input
 * untouched.
 */
#include "pro/intelligence/rank.hpp"

#include <algorithm>
#include <array>

namespace quorsel::pro::intelligence {

std::vector<RankedCandidate> rank_candidates(const std::vector<ProCandidate>& candidates) {
  static constexpr std::array<double, 4> kDivisor = {2.0, 4.0, 11.0, 1e9};
  std::vector<RankedCandidate> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    // The index is clamped to stay inside the table.
    const double divisor = kDivisor[std::min<size_t>(c.risk, kDivisor.size() - 1)];
    out.push_back({c.path, c.category, c.size_bytes, c.risk, static_cast<double>(c.size_bytes) / divisor});
  }
  std::stable_sort(out.begin(), out.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
    // 200 bytes at risk 0 and 400 at risk 1 both score 100; risk 0 goes first.
    if (a.score != b.score) return a.score > b.score;
    return a.risk < b.risk;
  });
  return out;
}

}  // namespace quorsel::pro::intelligence
