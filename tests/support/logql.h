// Grafana's LogQL grammar (@grafana/lezer-logql, installed into tests/npm by
// `npm ci --prefix tests/npm`, which scripts/install-deps.sh runs) as a test
// peer: one node process checks a batch of expressions.
#ifndef DASHLIFT_TESTS_SUPPORT_LOGQL_H_
#define DASHLIFT_TESTS_SUPPORT_LOGQL_H_

#include <string>
#include <vector>

namespace dashlift::testing {

// Empty when the checker can run; otherwise why not (no node, no packages).
std::string LogqlCheckerMissing();

// The expressions the grammar refuses, each with the parser's position, one
// per line; empty when all parse. A checker that cannot run is a refusal.
std::string LogqlRefusals(const std::vector<std::string>& exprs);

// The grammar's verdict on each expression: "" when it parses, else where it
// fails. One node process for all. Empty when the checker cannot run.
std::vector<std::string> LezerVerdicts(const std::vector<std::string>& exprs);

}  // namespace dashlift::testing

#endif  // DASHLIFT_TESTS_SUPPORT_LOGQL_H_
