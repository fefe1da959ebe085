#include "cli/convert_alerts_run.h"

#include "base/files.h"
#include "base/walk.h"
#include "cli/report.h"
#include "base/strings.h"
#include "cli/ai_provider.h"
#include "cli/output.h"
#include "converter/monitor_output.h"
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
                                                          const std::string& group) {
  std::vector<alertFileResult> results;
  results.reserve(inputs.size());
  for (const Input& in : inputs) {
    StatusOr<datadog::Monitor> parsed = datadog::ParseMonitor(in.content);
    if (!parsed.ok()) return parsed.status().Wrap(in.path + ": parsing Datadog JSON");
    const datadog::Monitor m = datadog::Unwrap(std::move(parsed).value());
    if (m.Name.empty()) return Status::Error(in.path + ": monitor has no name");
    const std::string groupName =
        group.empty() ? converter::GroupFromTagsOrFile(m.Tags, in.path) : group;
    converter::MonitorResult res = converter::ConvertMonitor(m, groupName);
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
    for (const converter::AlertRule& r : res.rules) {
      rules.push_back(converter::BuildGrafanaAlertRule(r, res.groupName, flags.folderUID,
                                                       flags.mimirUID, flags.lokiUID));
      if (r.IsTODO) ++todos;
    }
    // The whole text exists before the destination is touched, so a rule
    // that cannot be written leaves no partial file behind.
    StatusOr<std::string> doc = grafana::WriteAlertRules(rules);
    if (!doc.ok()) return doc.status().Wrap(res.input + ": serialising Grafana JSON");

    const std::string dest = resolveOutput(res.input, flags.output);
    if (dest == "-") {
      out << *doc << "\n";
    } else {
      Status s = WriteFileAtomic(dest, *doc);
      if (!s.ok()) return s.Wrap(res.input + ": writing output");
    }
    out << alertSummaryLine(baseName(dest), res.groupName, static_cast<int64_t>(rules.size()),
                            todos)
        << "\n";
  }
  return Status();
}

Prepared prepareAlerts(const std::string& path, const std::string& content,
                       const convertAlertsFlags& flags, const ai::Provider* provider) {
  Prepared p;
  StatusOr<std::vector<alertFileResult>> results =
      convertAlertInputs({Input{path, content}}, flags.group);
  if (!results.ok()) {
    // convertAlertInputs names the file; RunFleet adds it again.
    std::string msg = results.status().message();
    const std::string prefix = path + ": ";
    if (msg.compare(0, prefix.size(), prefix) == 0) msg.erase(0, prefix.size());
    p.status = Status::Error(msg);
    return p;
  }
  if (provider != nullptr) enhanceAlertResults(*results, *provider);
  const alertFileResult& res = results->front();
  std::vector<grafana::AlertRule> rules;
  rules.reserve(res.rules.size());
  for (const converter::AlertRule& r : res.rules) {
    rules.push_back(converter::BuildGrafanaAlertRule(r, res.groupName, flags.folderUID,
                                                     flags.mimirUID, flags.lokiUID));
    if (!r.IsTODO) continue;
    ++p.stats.todos;
    std::string_view why = TrimSpace(r.TODOReason);
    if (why.substr(0, 2) == "# ") why.remove_prefix(2);
    if (why.substr(0, 6) == "TODO: ") why.remove_prefix(6);
    constexpr std::string_view kNoMapping = "no mapping for '";
    constexpr std::string_view kType = "monitor type ";
    if (why.substr(0, kNoMapping.size()) == kNoMapping) {
      why.remove_prefix(kNoMapping.size());
      ++p.stats.reasons["no mapping"];
      ++p.stats.unmapped[std::string(why.substr(0, why.find('\'')))];
    } else if (why.substr(0, kType.size()) == kType) {
      why.remove_prefix(kType.size());
      ++p.stats.reasons["monitor type"];
      std::string_view type = why.substr(0, why.find(" has no"));
      if (type.size() >= 2 && type.front() == '"' && type.back() == '"') {
        type = type.substr(1, type.size() - 2);
      }
      ++p.stats.unsupported[std::string(type)];
    } else {
      size_t end = 0;
      while (end < why.size() && why[end] != ' ' && why[end] != ':' && why[end] != '\'') ++end;
      ++p.stats.reasons[end == 0 ? std::string("other") : std::string(why.substr(0, end))];
    }
  }
  StatusOr<std::string> doc = grafana::WriteAlertRules(rules);
  if (!doc.ok()) {
    p.status = doc.status().Wrap("serialising Grafana JSON");
    return p;
  }
  p.doc = std::move(doc).value();
  p.dest = resolveOutput(path, flags.output);
  p.stats.rules = static_cast<int64_t>(rules.size());
  p.stats.group = res.groupName;
  p.summary = alertSummaryLine(baseName(p.dest), res.groupName, p.stats.rules, p.stats.todos);
  return p;
}

Status runConvertAlerts(const convertAlertsFlags& flags, std::ostream& out) {
  Status s = checkFleetFlags(flags.jobs, flags.report);
  if (!s.ok()) return s;
  StatusOr<std::vector<std::string>> paths = ExpandInputs(flags.inputs);
  if (!paths.ok()) return paths.status();
  if (paths->empty()) return Status::Error("no .json inputs found");

  if (flags.keepGoing || flags.jobs > 1 || !flags.report.empty()) {
    if (flags.output == "-" && paths->size() > 1) {
      return Status::Error("--output=- only supports a single input file");
    }
    ai::ProviderPtr provider;
    FleetOptions opts;
    opts.keepGoing = flags.keepGoing;
    opts.jobs = flags.jobs;
    // As in a plain run, a bad file leaves no output unless going on past it.
    opts.allOrNothing = !flags.keepGoing;
    opts.progress = true;
    opts.ready = [&]() -> Status {
      StatusOr<ai::ProviderPtr> p = resolveAIProvider(flags.ai, flags.aiProvider, flags.aiKey);
      if (!p.ok()) return p.status();
      provider = *p;
      return Status();
    };
    PrepareFunc prepare = [&](const std::string& path, const std::string& content) {
      return prepareAlerts(path, content, flags, provider.get());
    };
    std::vector<FileOutcome> outcomes;
    s = RunFleet(*paths, opts, prepare, out, std::cerr, &outcomes);
    if (!flags.report.empty()) {
      Status r = writeReport(flags.report, ReportKind::kAlerts, outcomes);
      if (!r.ok() && s.ok()) return r;
    }
    return s;
  }

  StatusOr<std::vector<Input>> inputs = readInputs(*paths);
  if (!inputs.ok()) return inputs.status();
  if (flags.output == "-" && inputs->size() > 1) {
    return Status::Error("--output=- only supports a single input file");
  }
  StatusOr<ai::ProviderPtr> provider = resolveAIProvider(flags.ai, flags.aiProvider, flags.aiKey);
  if (!provider.ok()) return provider.status();

  StatusOr<std::vector<alertFileResult>> results = convertAlertInputs(*inputs, flags.group);
  if (!results.ok()) return results.status();

  // The TODO rules of all files are repaired in one batch before anything
  // is written.
  if (*provider != nullptr) enhanceAlertResults(*results, **provider);

  return writeAlertResults(*results, flags, out);
}

}  // namespace dashlift::cli
