#pragma once
// Clean-up candidates ordered by a score that prefers large, low-risk items.

#include <cstdint>
#include <string>
#include <vector>

namespace quorsel::pro::intelligence {

struct ProCandidate {
  std::string path;
  std::string category;
  uint64_t size_bytes = 0;
  uint8_t risk = 0;  // 0 (lowest) to 3
};

struct RankedCandidate {
  std::string path;
  std::string category;
  uint64_t size_bytes = 0;
  uint8_t risk = 0;
  double score = 0;  // size divided by the risk's divisor
};

// Best first: higher score, then lower risk, then input order. A risk above 3
// takes the divisor of 3.
std::vector<RankedCandidate> rank_candidates(const std::vector<ProCandidate>& candidates);

}  // namespace quorsel::pro::intelligence
