// Checks of Grafana content, whoever wrote it: dashboards (JSON, as exported
// or as `dashlift convert` writes them), alert rules (the provisioning API's
// JSON, file provisioning YAML) and Prometheus/Mimir/Loki rule groups. Pure:
// the caller reads the files and hands over their parsed documents.
#ifndef DASHLIFT_LINT_LINT_H_
#define DASHLIFT_LINT_LINT_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dashlift::lint {

enum class Severity { kWarning, kError };

struct Finding {
  Severity severity = Severity::kError;
  std::string file;
  std::string where;    // panel 3 "CPU", rule "High load", the file itself when empty
  std::string refId;    // the query's refId, when about one query
  std::optional<size_t> pos;  // byte offset in the expression
  std::string check;    // invalid-promql, invalid-logql, undefined-variable, ...
  std::string message;
};

// What one file holds, as the linter saw it.
enum class Kind { kDashboard, kGrafanaRules, kProvisionedRules, kPrometheusRules, kDashboardProvider, kUnknown };

// The findings of a set of files. Files are added one by one; the checks
// across files (duplicate UIDs) are made by Finish.
class Linter {
 public:
  // doc: a JSON document, or a YAML document converted to JSON.
  Kind Add(const std::string& file, const nlohmann::json& doc);
  // Every finding so far, the cross-file ones included, in file order.
  std::vector<Finding> Finish();

 private:
  void dashboard(const std::string& file, const nlohmann::json& d);
  void grafanaRule(const std::string& file, const nlohmann::json& r);
  void prometheusGroups(const std::string& file, const nlohmann::json& groups);
  void uid(const std::string& file, const std::string& what, const nlohmann::json& v);

  std::vector<Finding> findings_;
  // uid -> the places that use it
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> uids_;
};

// Text: "<file>: error: <where>: refId A: at 12: <message> [check]" lines;
// JSON: an array of objects with the fields of Finding.
std::string FormatText(const std::vector<Finding>& findings);
std::string FormatJson(const std::vector<Finding>& findings);

}  // namespace dashlift::lint

#endif  // DASHLIFT_LINT_LINT_H_
