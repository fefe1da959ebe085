/*
 * Checks PromQL by writing expressions as recording rules named r_0, r_1, ... to a JSON rules file
 * and running promtool on it; the number in each name leads from a refusal back to its expression.
 * PromqlRefusals fills in range variables and returns one text for the batch, while
 * PromtoolVerdicts sends expressions unchanged and sorts the messages into one slot per
 * expression.
 */
#include "support/promql.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace dashlift::testing {
namespace {

std::string Promtool() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (Exists(p)) return p;
  }
  return "";
}

// The search resumes past the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty.
void ReplaceAll(std::string* s, const std::string& from, const std::string& to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

}  // namespace

bool HavePromtool() { return !Promtool().empty(); }

std::string PromqlRefusals(const std::vector<std::string>& exprs) {
  if (!HavePromtool()) return "promtool is not installed";
  nlohmann::json rules = nlohmann::json::array();
  for (size_t i = 0; i < exprs.size(); ++i) {
    std::string e = exprs[i];
    ReplaceAll(&e, "$__rate_interval", "4m");
    ReplaceAll(&e, "$__interval", "1m");
    ReplaceAll(&e, "$__range", "1h");
    rules.push_back({{"record", "r_" + std::to_string(i)}, {"expr", e}});
  }
  TempDir dir;
  const std::string file = dir.Write(
      "rules.json", nlohmann::json({{"groups", {{{"name", "t"}, {"rules", rules}}}}}).dump());
  const RunResult r = Run(Promtool(), {"check", "rules", "--lint=none", file});
  if (r.exit_code == 0) return "";
  std::string out = r.out + r.err;
  // Name the expression behind each refused rule.
  for (size_t i = exprs.size(); i-- > 0;) {
    // The closing quote is part of the pattern, so "r_1" cannot match the start of "r_12".
    ReplaceAll(&out, "\"r_" + std::to_string(i) + "\"", "`" + exprs[i] + "`");
  }
  return out;
}

std::vector<std::string> PromtoolVerdicts(const std::vector<std::string>& exprs) {
  if (!HavePromtool()) return {};
  constexpr size_t kBatch = 20000;
  std::vector<std::string> out(exprs.size());
  for (size_t from = 0; from < exprs.size(); from += kBatch) {
    const size_t to = std::min(exprs.size(), from + kBatch);
    nlohmann::json rules = nlohmann::json::array();
    for (size_t i = from; i < to; ++i) {
      // i runs over the whole input, not the batch: the second batch starts at r_20000, so its
      // messages index out directly.
      rules.push_back({{"record", "r_" + std::to_string(i)}, {"expr", exprs[i]}});
    }
    TempDir dir;
    // By default dump() throws on invalid UTF-8; the replace handler keeps one such expression
    // from ending the batch.
    const std::string file = dir.Write(
        "rules.json", nlohmann::json({{"groups", {{{"name", "t"}, {"rules", rules}}}}})
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const RunResult r = Run(Promtool(), {"check", "rules", "--lint=none", file});
    // Each refusal: ..., "r_N": <message>
    const std::string text = r.out + r.err;
    size_t at = 0;
    while ((at = text.find("\"r_", at)) != std::string::npos) {
      const size_t num = at + 3;
      size_t end = num;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      // A quoted name without digits, or without a colon and space after it, is no refusal; end
      // lies past at, so the search still advances.
      if (end == num || text.compare(end, 3, "\": ") != 0) {
        at = end;
        continue;
      }
      const size_t i = std::stoul(text.substr(num, end - num));
      size_t eol = text.find('\n', end);
      if (eol == std::string::npos) eol = text.size();
      if (i < out.size()) out[i] = text.substr(end + 3, eol - end - 3);
      at = eol;
    }
  }
  return out;
}

}  // namespace dashlift::testing
