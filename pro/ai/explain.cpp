/*
 * Turns a trend, a forecast, the last freed amount and the category sizes into fixed Chinese
 * sentences. `explain` fills the trend and forecast texts through two helpers that accept null,
 * then collects fragments for the summary and the advice and joins them with "；". Sizes are
 * written through `gb_text`.
 */
#include "pro/ai/explain.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorsel::pro::ai {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) {
    // The separator goes before each item but the first, so one item stands alone and an empty
    // list gives "".
    if (k) out += separator;
    out += items[k];
  }
  return out;
}

std::string trend_sentence(const history::TrendSummary* trend) {
  if (!trend) return "暂无足够的趋势数据。";
  if (trend->net_change_bytes > 0) {
    // These defaults stay when usage grew but no category change was recorded, since front() needs
    // a non-empty list.
    std::string name = "未知分类";
    std::string change = "0";
    if (!trend->top_category_changes.empty()) {
      name = trend->top_category_changes.front().first;
      change = gb_text(static_cast<double>(trend->top_category_changes.front().second));
    }
    return fmt::format("过去 {:.1f} 天磁盘占用净增 {}，主要增长来自 {}（+{}）。", trend->span_days,
                       gb_text(static_cast<double>(trend->net_change_bytes)), name, change);
  }
  if (trend->net_change_bytes == 0) return fmt::format("过去 {:.1f} 天磁盘占用保持稳定（净变化 0）。", trend->span_days);
  // Negated in floating point: the smallest 64-bit value has no positive twin.
  return fmt::format("过去 {:.1f} 天磁盘占用净减少 {}，清理/删除正在生效。", trend->span_days,
                     gb_text(-static_cast<double>(trend->net_change_bytes)));
}

std::string forecast_sentence(const forecast::Forecast* f) {
  if (!f) return "尚未生成预测。";
  if (f->samples < 2) return "数据不足（样本 <2），暂不给出预测。";
  // The last point is the furthest day, so its value matches the day count printed from
  // points.size().
  const uint64_t last = f->points.empty() ? 0 : f->points.back().value;
  // A falling line is shown as growth of 0.0 GB a day, while the predicted value still follows the
  // negative slope.
  return fmt::format("基于 {} 个样本（跨度 {:.1f} 天，日增长 {}）预测 {} 天后占用达到 {}（±{}）。", f->samples,
                     f->span_days, gb_text(std::max(f->slope_bytes_per_day, 0.0)), f->points.size(),
                     gb_text(static_cast<double>(last)), gb_text(f->rmse_bytes));
}

}  // namespace

std::string gb_text(double bytes) { return fmt::format("{:.1f} GB", bytes / 1000000000.0); }

Explanation explain(const ExplanationInput& input) {
  Explanation out;
  out.trend_text = trend_sentence(input.trend);
  out.forecast_text = forecast_sentence(input.forecast);

  std::vector<std::string> summary;
  if (input.trend) summary.push_back(fmt::format("磁盘占用{}趋势", input.trend->net_change_bytes < 0 ? "下降" : "上升"));
  if (input.forecast) summary.push_back(fmt::format("{} 个样本参与预测", input.forecast->samples));
  out.summary = summary.empty() ? "数据不足，暂未形成洞察。" : fmt::format("本期洞察：{}。", join(summary, "；"));

  std::vector<std::string> advice;
  if (input.trend && input.trend->net_change_bytes > 0 && !input.trend->top_category_changes.empty()) {
    advice.push_back(
        fmt::format("优先检查「{}」分类的缓存与构建产物。", input.trend->top_category_changes.front().first));
  }
  // An absent amount and a freed amount of zero both add no advice.
  if (input.last_freed_bytes && *input.last_freed_bytes > 0) {
    advice.push_back(fmt::format("上次清理释放了 {}，可继续复用相同的安全策略。",
                                 gb_text(static_cast<double>(*input.last_freed_bytes))));
  }
  if (!input.categories.empty()) {
    advice.push_back(fmt::format("当前最大分类为「{}」（{}），适合作为下一步清理重点。", input.categories.front().first,
                                 gb_text(static_cast<double>(input.categories.front().second))));
  }
  // Keeps the advice sentence from ending right after its "建议：" prefix.
  if (advice.empty()) advice.push_back("保持当前清理策略；建议定期生成历史快照以支持趋势预测。");
  out.advice = fmt::format("建议：{}", join(advice, "；"));
  return out;
}

}  // namespace quorsel::pro::ai
