#include "support/logql.h"

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace dashlift::testing {
namespace {

std::string Checker() { return SourceDir() + "/tests/npm/check-logql.mjs"; }

std::string Node() {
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
  for (const std::string& e : exprs) opts.stdin_data += nlohmann::json({{"expr", e}}).dump() + "\n";
  const RunResult r = Run(Node(), {Checker()}, opts);
  if (r.exit_code == 0) return "";
  return r.out.empty() ? "checker failed: " + r.err : r.out;
}

}  // namespace dashlift::testing
