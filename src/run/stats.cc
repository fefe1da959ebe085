/*
 * Adds up the outcomes of a run and ranks its reasons, unmapped metrics and unsupported types for
 * the report formats. Counts gather in maps by name, which are then flattened and sorted. The
 * summary points at the caller's outcomes instead of copying them.
 */
#include "run/stats.h"

#include <algorithm>

namespace dashlift::run {
namespace {

std::vector<Ranked> Rank(std::map<std::string, Ranked> m) {
  std::vector<Ranked> out;
  // The map yields names in order and the stable sort keeps that order among equal counts.
  for (auto& [name, r] : m) out.push_back(std::move(r));
  std::stable_sort(out.begin(), out.end(),
                   [](const Ranked& a, const Ranked& b) { return a.count > b.count; });
  return out;
}

}  // namespace

// Truncation means 100 appears only when part reaches whole: 199 of 200 gives 99.
int64_t Percent(int64_t part, int64_t whole) { return whole < 1 ? 0 : part * 100 / whole; }

std::string GroupDigits(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one at i = 1 and i
    // = 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

RunSummary Summarize(ReportKind kind, const std::vector<FileOutcome>& files) {
  RunSummary s;
  s.kind = kind;
  s.rows = &files;
  std::map<std::string, Ranked> reasons, unmapped, unsupported;
  auto add = [](std::map<std::string, Ranked>& m, const std::string& name, int64_t n,
                const std::string& file) {
    Ranked& r = m[name];
    r.name = name;
    r.count += n;
    // Only the last name is compared, so repeats are dropped when they are adjacent.
    if (!file.empty() && (r.files.empty() || r.files.back() != file)) r.files.push_back(file);
  };
  for (const FileOutcome& f : files) {
    ++s.files;
    // A failed file counts in files and failed but adds nothing to the other totals.
    if (!f.status.ok()) {
      ++s.failed;
      continue;
    }
    s.panels += f.stats.panels;
    s.targets += f.stats.targets;
    s.converted += f.stats.converted;
    s.todos += f.stats.todos;
    s.rules += f.stats.rules;
    for (const auto& [k, n] : f.stats.reasons) add(reasons, k, n, "");
    for (const auto& [k, n] : f.stats.unmapped) add(unmapped, k, n, f.input);
    for (const auto& [k, n] : f.stats.unsupported) add(unsupported, k, n, "");
  }
  s.reasons = Rank(std::move(reasons));
  s.unmapped = Rank(std::move(unmapped));
  s.unsupported = Rank(std::move(unsupported));
  return s;
}

}  // namespace dashlift::run
