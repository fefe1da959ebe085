// promtool as a test peer for PromQL: one `promtool check rules` run over a
// batch of expressions, the way scripts/check-promql.sh checks the corpus.
#ifndef DASHLIFT_TESTS_SUPPORT_PROMQL_H_
#define DASHLIFT_TESTS_SUPPORT_PROMQL_H_

#include <string>
#include <vector>

namespace dashlift::testing {

// Whether promtool is installed (/usr/bin or /usr/local/bin).
bool HavePromtool();

// The expressions promtool refuses, each with its message, one per line;
// empty when all parse. Grafana's range variables are filled in first, as
// Grafana does before it sends a query. Without promtool, a refusal.
std::string PromqlRefusals(const std::vector<std::string>& exprs);

// promtool's verdict on each expression as it stands (no variables filled):
// "" when it parses, else promtool's message. One promtool run per batch.
// Empty when promtool cannot run.
std::vector<std::string> PromtoolVerdicts(const std::vector<std::string>& exprs);

}  // namespace dashlift::testing

#endif  // DASHLIFT_TESTS_SUPPORT_PROMQL_H_
