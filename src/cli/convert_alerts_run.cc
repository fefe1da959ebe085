#include "cli/convert_alerts_run.h"

#include <cmath>

#include "alerts/monitor_output.h"
#include "base/files.h"
#include "base/strings.h"
#include "cli/ai_provider.h"
#include "cli/mapping_files.h"
#include "cli/output.h"
#include "datadog/monitor.h"
#include "deploy/provisioning.h"
#include "deploy/rules.h"
#include "deploy/uid.h"
#include "grafana/alert_rule.h"

namespace dashlift::cli {
namespace {

constexpr size_t kSummaryNameWidth = 50;
constexpr size_t kSummaryGroupWidth = 20;
constexpr const char* kGroupInterval = "1m";
constexpr const char* kGrafanaSuffix = "_grafana.json";

// Where an output of another kind goes: the default destination with
// "_grafana.json" replaced by suffix.
std::string siblingOutput(const std::string& input, const std::string& suffix) {
  const std::string base = resolveOutput(input, "");
  return base.substr(0, base.size() - std::string(kGrafanaSuffix).size()) + suffix;
}

Status writeOrPrint(const std::string& dest, const std::string& doc, const std::string& input,
                    std::ostream& out) {
  if (dest == "-") {
    out << doc;
    return Status();
  }
  Status s = WriteFileAtomic(dest, doc);
  if (!s.ok()) return s.Wrap(input + ": writing output");
  return Status();
}

Status writeProvisioning(const alertFileResult& res, const convertAlertsFlags& flags,
                         std::ostream& out) {
  deploy::RuleGroupFile group{res.groupName, flags.folderTitle, kGroupInterval, {}};
  int64_t todos = 0;
  for (size_t i = 0; i < res.rules.size(); ++i) {
    const alerts::AlertRule& r = res.rules[i];
    grafana::AlertRule g = alerts::BuildGrafanaAlertRule(r, res.groupName, flags.folderUID,
                                                            flags.mimirUID, flags.lokiUID);
    g.UID = monitorRuleUID(res, i);
    group.rules.push_back(std::move(g));
    if (r.IsTODO) ++todos;
  }
  StatusOr<std::string> doc = deploy::AlertingProvisioningYAML({group});
  if (!doc.ok()) return doc.status().Wrap(res.input + ": serialising Grafana YAML");
  const std::string dest =
      flags.output.empty() ? siblingOutput(res.input, "_grafana.yaml") : flags.output;
  Status s = writeOrPrint(dest, *doc, res.input, out);
  if (!s.ok()) return s;
  out << alertSummaryLine(BaseName(dest), res.groupName, static_cast<int64_t>(group.rules.size()),
                          todos)
      << "\n";
  return Status();
}

Status writePrometheus(const alertFileResult& res, const convertAlertsFlags& flags,
                       std::ostream& out, std::ostream& err) {
  std::vector<deploy::PrometheusAlert> prom, loki;
  int64_t leftOut = 0;
  for (size_t i = 0; i < res.rules.size(); ++i) {
    const alerts::AlertRule& r = res.rules[i];
    // A placeholder would load as a rule that can never fire.
    if (r.IsTODO || !std::isfinite(r.Threshold)) {
      err << res.input << ": left out \"" << r.Name << "\": "
          << (r.IsTODO ? r.TODOReason : "threshold is not a finite number") << "\n";
      ++leftOut;
      continue;
    }
    const bool isLoki = r.DatasourceType == "loki";
    (isLoki ? loki : prom).push_back(
        deploy::BuildPrometheusAlert(r, monitorRuleUID(res, i), isLoki));
  }
  const std::string promFile = siblingOutput(res.input, "_prometheus.yaml");
  struct pending {
    std::string dest, doc;
    int64_t rules;
  };
  std::vector<pending> files;
  if (!prom.empty()) {
    files.push_back({promFile, deploy::PrometheusRulesYAML(res.groupName, kGroupInterval, prom),
                     static_cast<int64_t>(prom.size())});
    if (flags.withTests) {
      files.push_back({siblingOutput(res.input, "_prometheus_test.yaml"),
                       deploy::PromtoolTestYAML(BaseName(promFile), kGroupInterval, prom),
                       static_cast<int64_t>(prom.size())});
    }
  }
  if (!loki.empty()) {
    files.push_back({siblingOutput(res.input, "_loki.yaml"),
                     deploy::PrometheusRulesYAML(res.groupName, kGroupInterval, loki),
                     static_cast<int64_t>(loki.size())});
  }
  for (const pending& f : files) {
    Status s = writeOrPrint(f.dest, f.doc, res.input, out);
    if (!s.ok()) return s;
    out << alertSummaryLine(BaseName(f.dest), res.groupName, f.rules, leftOut) << "\n";
  }
  if (files.empty()) {
    out << alertSummaryLine(BaseName(promFile) + " (not written)", res.groupName, 0, leftOut)
        << "\n";
  }
  return Status();
}

}  // namespace

std::string monitorRuleUID(const alertFileResult& res, size_t index) {
  const std::string& severity = res.rules[index].Severity;
  return deploy::StableUID(
      {"monitor", res.monitorKey, severity.empty() ? "rule " + std::to_string(index) : severity});
}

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
    const std::string key = m.ID != 0 ? "id:" + std::to_string(m.ID) : "name:" + m.Name;
    results.push_back(alertFileResult{in.path, groupName, std::move(res.Rules), key});
  }
  return results;
}

Status writeAlertResults(const std::vector<alertFileResult>& results,
                         const convertAlertsFlags& flags, std::ostream& out, std::ostream& err) {
  for (const alertFileResult& res : results) {
    if (flags.format == "provisioning") {
      Status s = writeProvisioning(res, flags, out);
      if (!s.ok()) return s;
      continue;
    }
    if (flags.format == "prometheus") {
      Status s = writePrometheus(res, flags, out, err);
      if (!s.ok()) return s;
      continue;
    }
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

Status runConvertAlerts(const convertAlertsFlags& flags, std::ostream& out, std::ostream& err) {
  if (flags.format != "api" && flags.format != "provisioning" && flags.format != "prometheus") {
    return Status::Error("unknown --format \"" + flags.format +
                         "\" (want api, provisioning or prometheus)");
  }
  if (flags.withTests && flags.format != "prometheus") {
    return Status::Error("--with-tests needs --format prometheus");
  }
  if (flags.format == "prometheus" && !flags.output.empty()) {
    return Status::Error("--output cannot be used with --format prometheus (it writes several files)");
  }
  StatusOr<translate::Catalog> catalog = loadCatalog(flags.mappings);
  if (!catalog.ok()) return catalog.status();
  StatusOr<std::vector<Input>> inputs = readInputs(flags.inputs, flags.maxInputMiB << 20);
  if (!inputs.ok()) return inputs.status();
  if (Status s = checkDistinctOutputs(flags.inputs, flags.output); !s.ok()) return s;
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

  return writeAlertResults(*results, flags, out, err);
}

}  // namespace dashlift::cli
