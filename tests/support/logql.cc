/*
 * Checks LogQL expressions by feeding them to a node script, one JSON object per line, all in one
 * process. LogqlCheckerMissing goes first, since the script needs node and an installed package;
 * LogqlRefusals hands back the script's output as a whole, while LezerVerdicts sorts it back to
 * the expressions by line number.
 */
#include "support/logql.h"

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace dashlift::testing {
namespace {

std::string Checker() { return SourceDir() + "/tests/npm/check-logql.mjs"; }

std::string Node() {
  // Full paths, because Run hands the program to execve, which does not search PATH.
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (Exists(p)) return p;
  }
  return "";
}

}  // namespace

std::string LogqlCheckerMissing() {
  if (Node().empty()) return "node is not installed";
  if (!Exists(SourceDir() + "/tests/npm/node_modules/@grafana/lezer-logql/package.json")) {
    return "tests/npm has no node_modules: run `npm ci --prefix tests/npm` (make deps does)";
  }
  return "";
}

std::string LogqlRefusals(const std::vector<std::string>& exprs) {
  const std::string missing = LogqlCheckerMissing();
  if (!missing.empty()) return "LogQL checker cannot run: " + missing;
  RunOptions opts;
  // dump escapes a newline inside an expression, so each one stays on a single input line.
  for (const std::string& e : exprs) opts.stdin_data += nlohmann::json({{"expr", e}}).dump() + "\n";
  const RunResult r = Run(Node(), {Checker()}, opts);
  if (r.exit_code == 0) return "";
  return r.out.empty() ? "checker failed: " + r.err : r.out;
}

std::vector<std::string> LezerVerdicts(const std::vector<std::string>& exprs) {
  if (!LogqlCheckerMissing().empty()) return {};
  RunOptions opts;
  for (const std::string& e : exprs) {
    // Invalid UTF-8 is replaced here; a plain dump would throw on it.
    opts.stdin_data +=
        nlohmann::json({{"expr", e}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  const RunResult r = Run(Node(), {Checker()}, opts);
  std::vector<std::string> out(exprs.size());
  // One JSON line per refusal: {"line": N (from 1), "error": ...}
  size_t from = 0;
  while (from < r.out.size()) {
    size_t eol = r.out.find('\n', from);
    if (eol == std::string::npos) eol = r.out.size();
    const nlohmann::json j = nlohmann::json::parse(r.out.substr(from, eol - from), nullptr, false);
    from = eol + 1;
    if (!j.is_object() || !j.contains("line")) continue;
    const size_t line = j["line"].get<size_t>();
    // Lines count from 1, so {"line": 2} fills out[1]. An expression with no refusal line keeps
    // its empty string.
    if (line >= 1 && line <= out.size()) out[line - 1] = j.value("error", "refused");
  }
  return out;
}

}  // namespace dashlift::testing
