#include "cli/convert_alerts_run.h"

#include "alerts/monitor_output.h"
#include "base/files.h"
#include "base/strings.h"
#include "cli/ai_provider.h"
#include "cli/mapping_files.h"
#include "cli/output.h"
#include "datadog/monitor.h"
#include "grafana/alert_rule.h"

namespace dashlift::cli {
namespace {

constexpr size_t kSummaryNameWidth = 50;
constexpr size_t kSummaryGroupWidth = 20;

}  // namespace

std::string alertSummaryLine(const std::string& name, const std::string& group, int64_t rules,
                             int64_t todos) {
  return PadRight(name, kSummaryNameWidth) + "  group=" + PadRight(group, kSummaryGroupWidth) +
         "  rules=" + std::to_string(rules) + "  todos=" + std::to_string(todos);
}

StatusOr<std::vector<alertFileResult>> convertAlertInputs(const std::vector<Input>& inputs,
                                                          const std::string& group,
                                                          const translate::Catalog& catalog) {
  std::vector<alertFileResult> results;
  results.reserve(inputs.size());
  for (const Input& in : inputs) {
    StatusOr<datadog::Monitor> parsed = datadog::ParseMonitor(in.content);
    if (!parsed.ok()) return parsed.status().Wrap(in.path + ": parsing Datadog JSON");
    const datadog::Monitor m = datadog::Unwrap(std::move(parsed).value());
    if (m.Name.empty()) return Status::Error(in.path + ": monitor has no name");
    const std::string groupName =
        group.empty() ? alerts::GroupFromTagsOrFile(m.Tags, in.path) : group;
    alerts::MonitorResult res = alerts::ConvertMonitor(m, groupName, catalog);
    results.push_back(alertFileResult{in.path, groupName, std::move(res.Rules)});
  }
  return results;
}

Status writeAlertResults(const std::vector<alertFileResult>& results,
                         const convertAlertsFlags& flags, std::ostream& out) {
  for (const alertFileResult& res : results) {
    std::vector<grafana::AlertRule> rules;
    rules.reserve(res.rules.size());
    int64_t todos = 0;
    for (const alerts::AlertRule& r : res.rules) {
      rules.push_back(alerts::BuildGrafanaAlertRule(r, res.groupName, flags.folderUID,
                                                       flags.mimirUID, flags.lokiUID));
      if (r.IsTODO) ++todos;
    }
    // The whole text exists before the destination is touched, so a rule
    // that cannot be written leaves no partial file behind.
    StatusOr<std::string> doc = grafana::WriteAlertRules(rules);
    if (!doc.ok()) return doc.status().Wrap(res.input + ": serialising Grafana JSON");

    const std::string dest = resolveOutput(res.input, flags.output);
    if (Status s = WriteOutput(dest, *doc, out); !s.ok()) {
      return s.Wrap(res.input + ": writing output");
    }
    out << alertSummaryLine(BaseName(dest), res.groupName, static_cast<int64_t>(rules.size()),
                            todos)
        << "\n";
  }
  return Status();
}

Status runConvertAlerts(const convertAlertsFlags& flags, std::ostream& out) {
  StatusOr<translate::Catalog> catalog = loadCatalog(flags.mappings);
  if (!catalog.ok()) return catalog.status();
  StatusOr<std::vector<Input>> inputs = readInputs(flags.inputs);
  if (!inputs.ok()) return inputs.status();
  if (flags.output == "-" && inputs->size() > 1) {
    return Status::Error("--output=- only supports a single input file");
  }
  StatusOr<ai::ProviderPtr> provider = resolveAIProvider(flags.ai, flags.aiProvider, flags.aiKey);
  if (!provider.ok()) return provider.status();

  StatusOr<std::vector<alertFileResult>> results = convertAlertInputs(*inputs, flags.group, *catalog);
  if (!results.ok()) return results.status();

  // The TODO rules of all files are repaired in one batch before anything
  // is written.
  if (*provider != nullptr) enhanceAlertResults(*results, **provider);

  return writeAlertResults(*results, flags, out);
}

}  // namespace dashlift::cli
