#include "run/alerts_job.h"

#include <cmath>
#include <optional>

#include "alerts/monitor_output.h"
#include "base/console.h"
#include "base/files.h"
#include "base/output_names.h"
#include "base/walk.h"
#include "run/report.h"
#include "base/strings.h"
#include "run/ai_provider.h"
#include "run/mapping_files.h"
#include "run/output.h"
#include "datadog/document_kind.h"
#include "datadog/monitor.h"
#include "ddquery/parse.h"
#include "deploy/provisioning.h"
#include "deploy/push.h"
#include "deploy/rules.h"
#include "deploy/uid.h"
#include "grafana/alert_rule.h"
#include "json/tree.h"
#include "verify/targets.h"

namespace dashlift::run {
namespace {

constexpr size_t kSummaryNameWidth = 50;
constexpr size_t kSummaryGroupWidth = 20;
constexpr const char* kGroupInterval = "1m";

// Where an output of another kind goes: the default destination with
// kGrafanaJSONSuffix replaced by suffix.
std::string siblingOutput(const std::string& input, std::string_view suffix) {
  // The default destination must end in kGrafanaJSONSuffix, since the cut goes by length alone:
  // x_grafana.json with the suffix _loki.yaml becomes x_loki.yaml.
  const std::string base = resolveOutput(input, "");
  return base.substr(0, base.size() - kGrafanaJSONSuffix.size()) + std::string(suffix);
}

Status writeOrPrint(const std::string& dest, const std::string& doc, const std::string& input,
                    std::ostream& out) {
  if (dest == "-") {
    WriteDocument(out, doc);
    return Status();
  }
  Status s = WriteFileAtomic(dest, doc);
  if (!s.ok()) return s.Wrap(input + ": writing output");
  return Status();
}

Status writeProvisioning(const alertFileResult& res, const convertAlertsFlags& flags,
                         std::ostream& out, std::ostream& err) {
  deploy::RuleGroupFile group{res.groupName, alertFolderTitle(res, flags), kGroupInterval, {}};
  int64_t todos = 0;
  for (size_t i = 0; i < res.rules.size(); ++i) {
    const alerts::AlertRule& r = res.rules[i];
    grafana::AlertRule g = alerts::BuildGrafanaAlertRule(r, res.groupName, alertFolderUID(res, flags),
                                                            flags.mimirUID, flags.lokiUID);
    // Replaces whatever UID the builder left with one derived from the monitor, so converting the
    // same monitor again gives the same UID. Rules are pushed in the order of res.rules, so i
    // names the same rule in both lists.
    g.UID = monitorRuleUID(res, i);
    group.rules.push_back(std::move(g));
    if (r.Todo) ++todos;
  }
  StatusOr<std::string> doc = deploy::AlertingProvisioningYAML({group});
  if (!doc.ok()) return doc.status().Wrap(res.input + ": serialising Grafana YAML");
  const std::string dest =
      flags.output.empty() ? siblingOutput(res.input, kGrafanaYAMLSuffix) : flags.output;
  Status s = writeOrPrint(dest, *doc, res.input, out);
  if (!s.ok()) return s;
  // Standard output holds the document alone.
  (dest == "-" ? err : out) << alertSummaryLine(BaseName(dest), res.groupName,
                                                static_cast<int64_t>(group.rules.size()), todos)
                            << "\n";
  return Status();
}

// What the raw-series test of rule r is to expect: the rule's reduction,
// the monitor's comparator and its threshold for r's severity.
verify::AlertInputs rawInputs(const alertFileResult& res, const alerts::AlertRule& r,
                              const deploy::PrometheusAlert& a, const translate::Catalog& catalog) {
  // The list holds r alone, so the first target found belongs to this rule. The early returns
  // below give back inputs with just unchecked filled in, which carries the reason on to the test
  // document and does not stop the conversion.
  const std::vector<verify::Target> targets = verify::MonitorTargets(res.monitor, {r});
  verify::AlertInputs none;
  if (targets.empty()) {
    none.unchecked = "no Datadog query pairs with the rule";
    return none;
  }
  const StatusOr<ddquery::Monitor> parsed = ddquery::ParseMonitor(res.monitor.Query);
  if (!parsed.ok()) {
    none.unchecked = "the monitor query does not parse: " + parsed.status().message();
    return none;
  }
  const datadog::MonitorThresholds& t = res.monitor.Options.Thresholds;
  // Any severity but "warning" reads the critical threshold, the empty one included. With Critical
  // 90 and Warning 80, a warning rule is tested against 80 and a rule without severity against 90.
  const std::optional<double> thr = r.Severity == "warning" ? t.Warning : t.Critical;
  if (!thr.has_value()) {
    none.unchecked = "the monitor has no " + r.Severity + " threshold";
    return none;
  }
  verify::AlertShape shape;
  shape.reducer = a.reducer;
  shape.windowSeconds = a.windowSeconds;
  shape.forSeconds = a.forSeconds;
  shape.comparator = parsed->comparator;
  shape.threshold = *thr;
  return verify::BuildAlertInputs(targets.front(), shape, catalog);
}

// Sorts the usable rules by backend into PromQL and LogQL groups, builds up to three documents
// from them and then writes these in turn. Rules left out are named on err and do not fail the
// run.
Status writePrometheus(const alertFileResult& res, const convertAlertsFlags& flags,
                       const translate::Catalog* catalog, std::ostream& out, std::ostream& err) {
  std::vector<deploy::PrometheusAlert> prom, loki;
  std::vector<verify::AlertInputs> raw;
  int64_t leftOut = 0;
  for (size_t i = 0; i < res.rules.size(); ++i) {
    const alerts::AlertRule& r = res.rules[i];
    // A placeholder would load as a rule that can never fire.
    if (r.Todo || !std::isfinite(r.Threshold)) {
      err << res.input << ": left out \"" << r.Name << "\": "
          << (r.Todo ? alerts::TodoNote(*r.Todo) : "threshold is not a finite number") << "\n";
      ++leftOut;
      continue;
    }
    const bool isLoki = r.Backend == translate::Backend::kLoki;
    (isLoki ? loki : prom).push_back(
        deploy::BuildPrometheusAlert(r, monitorRuleUID(res, i), isLoki));
    // raw gets one entry for each PromQL rule, in step with prom, or stays empty when tests are
    // off or no catalog was passed. prom.back() is the alert built from r just above, so this has
    // to follow the push.
    if (!isLoki && flags.withTests && catalog != nullptr) {
      raw.push_back(rawInputs(res, r, prom.back(), *catalog));
    }
  }
  const std::string promFile = siblingOutput(res.input, kPrometheusSuffix);
  struct pending {
    std::string dest, doc;
    int64_t rules;
  };
  std::vector<pending> files;
  if (!prom.empty()) {
    files.push_back({promFile, deploy::PrometheusRulesYAML(res.groupName, kGroupInterval, prom),
                     static_cast<int64_t>(prom.size())});
    if (flags.withTests) {
      files.push_back({siblingOutput(res.input, kPromtoolTestSuffix),
                       deploy::PromtoolTestYAML(BaseName(promFile), kGroupInterval, prom, raw),
                       static_cast<int64_t>(prom.size())});
    }
  }
  if (!loki.empty()) {
    files.push_back({siblingOutput(res.input, kLokiSuffix),
                     deploy::PrometheusRulesYAML(res.groupName, kGroupInterval, loki),
                     static_cast<int64_t>(loki.size())});
  }
  for (const pending& f : files) {
    Status s = writeOrPrint(f.dest, f.doc, res.input, out);
    if (!s.ok()) return s;
    out << alertSummaryLine(BaseName(f.dest), res.groupName, f.rules, leftOut) << "\n";
  }
  // Either each rule was left out or there were none. The line is still printed, so the input does
  // not vanish from the summary.
  if (files.empty()) {
    out << alertSummaryLine(BaseName(promFile) + " (not written)", res.groupName, 0, leftOut)
        << "\n";
  }
  return Status();
}

// Every file input may write in flags.format (those of a rule kind it turns
// out not to have included), when flags.output does not name one for all.
std::vector<std::string> alertOutputs(const std::string& input, const convertAlertsFlags& flags) {
  if (flags.format == "prometheus") {
    std::vector<std::string> out = {siblingOutput(input, kPrometheusSuffix),
                                    siblingOutput(input, kLokiSuffix)};
    if (flags.withTests) out.push_back(siblingOutput(input, kPromtoolTestSuffix));
    return out;
  }
  // An explicit output is a single path for the whole run and is checked once as -o, so there is
  // nothing to list per input.
  if (!flags.output.empty()) return {};
  if (flags.format == "provisioning") return {siblingOutput(input, kGrafanaYAMLSuffix)};
  return {resolveOutput(input, "")};
}

}  // namespace

namespace {

// The manifest's folder wins over the monitor's own tag. Without a manifest the tag is ignored and
// the result is empty, which the two folder functions take as the sign to use the flags.
std::string teamOf(const alertFileResult& res, const convertAlertsFlags& flags) {
  if (flags.folders == nullptr) return "";
  const std::string listed = flags.folders->MonitorFolder(res.input);
  return listed.empty() ? res.team : listed;
}

}  // namespace

std::string alertFolderUID(const alertFileResult& res, const convertAlertsFlags& flags) {
  const std::string team = teamOf(res, flags);
  return team.empty() ? flags.folderUID : deploy::FolderUIDFromTitle(team);
}

std::string alertFolderTitle(const alertFileResult& res, const convertAlertsFlags& flags) {
  const std::string team = teamOf(res, flags);
  return team.empty() ? flags.folderTitle : team;
}

// The threshold value and, for a monitor with an ID, its name take no part, so editing either
// keeps the UID. Monitor 42 gives the parts "monitor", "id:42" and "critical"; without a severity
// the last part is "rule 0" for the first rule, and then depends on the order of the rules.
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

StatusOr<alertFileResult> convertAlertInput(const Input& in, const std::string& group,
                                            const translate::Catalog& catalog) {
  // Parsed once: what it is, then the monitor it holds.
  StatusOr<json::Tree> doc = json::ParseTree(in.content);
  if (!doc.ok()) return doc.status().Wrap("parsing Datadog JSON");
  // A dashboard, or an output of ours, would read as a monitor without
  // rules (or fail on a field of its own): tell what it is instead.
  if (Status s = datadog::ExpectMonitor(doc->root()); !s.ok()) return s;
  StatusOr<datadog::Monitor> parsed = datadog::DecodeMonitor(doc->root());
  if (!parsed.ok()) return parsed.status().Wrap("parsing Datadog JSON");
  const datadog::Monitor m = datadog::Unwrap(std::move(parsed).value());
  // The name is needed further on: it is the key of a monitor without an ID, and an empty one
  // would give all such monitors the same key and so the same rule UIDs.
  if (m.Name.empty()) return Status::Error("monitor has no name");
  const std::string groupName =
      group.empty() ? alerts::GroupFromTagsOrFile(m.Tags, in.path) : group;
  alerts::MonitorResult res = alerts::ConvertMonitor(m, groupName, catalog);
  // An ID of 0 stands for none. ID 42 gives "id:42"; a monitor named CPU high without an ID gives
  // "name:CPU high", so renaming that one changes its rule UIDs.
  const std::string key = m.ID != 0 ? "id:" + std::to_string(m.ID) : "name:" + m.Name;
  std::string team;
  for (const std::string& t : m.Tags) {
    // The prefix is five characters long and the size test asks for more, so a bare "team:" is
    // passed over. "team:web" yields "web", and the first match wins over later team tags.
    if (t.size() > 5 && t.compare(0, 5, "team:") == 0) {
      team = t.substr(5);
      break;
    }
  }
  // Filled by position, so the order must match the fields of alertFileResult. The key, team and
  // query are neighbouring strings, and a swap among them would still compile.
  return alertFileResult{in.path, groupName, std::move(res.Rules), key, team, m.Query, m};
}

StatusOr<std::vector<alertFileResult>> convertAlertInputs(const std::vector<Input>& inputs,
                                                          const std::string& group,
                                                          const translate::Catalog& catalog) {
  std::vector<alertFileResult> results;
  results.reserve(inputs.size());
  for (const Input& in : inputs) {
    StatusOr<alertFileResult> res = convertAlertInput(in, group, catalog);
    if (!res.ok()) return res.status().Wrap(in.path);
    results.push_back(std::move(res).value());
  }
  return results;
}

Status writeAlertResults(const std::vector<alertFileResult>& results,
                         const convertAlertsFlags& flags, std::ostream& out, std::ostream& err,
                         const translate::Catalog* catalog) {
  for (const alertFileResult& res : results) {
    if (flags.format == "provisioning") {
      Status s = writeProvisioning(res, flags, out, err);
      if (!s.ok()) return s;
      continue;
    }
    if (flags.format == "prometheus") {
      Status s = writePrometheus(res, flags, catalog, out, err);
      if (!s.ok()) return s;
      continue;
    }
    std::vector<grafana::AlertRule> rules;
    rules.reserve(res.rules.size());
    int64_t todos = 0;
    for (const alerts::AlertRule& r : res.rules) {
      rules.push_back(alerts::BuildGrafanaAlertRule(r, res.groupName, alertFolderUID(res, flags),
                                                       flags.mimirUID, flags.lokiUID));
      if (r.Todo) ++todos;
    }
    // The whole text exists before the destination is touched, so a rule
    // that cannot be written leaves no partial file behind.
    StatusOr<std::string> doc = grafana::WriteAlertRules(rules);
    if (!doc.ok()) return doc.status().Wrap(res.input + ": serialising Grafana JSON");

    const std::string dest = resolveOutput(res.input, flags.output);
    if (Status s = WriteOutput(dest, *doc, out); !s.ok()) {
      return s.Wrap(res.input + ": writing output");
    }
    (dest == "-" ? err : out) << alertSummaryLine(BaseName(dest), res.groupName,
                                                  static_cast<int64_t>(rules.size()), todos)
                              << "\n";
  }
  return Status();
}

// Does for one file in memory what the plain path does for all, and writes nothing: RunFleet gets
// the document, its destination, the summary line and the counts for the report. It builds the api
// format whatever flags.format says, which is why runConvertAlerts refuses the others for a fleet
// run.
Prepared prepareAlerts(const std::string& path, const std::string& content,
                       const convertAlertsFlags& flags, const ai::Provider* provider,
                       const translate::Catalog& catalog) {
  Prepared p;
  // RunFleet names the file.
  StatusOr<alertFileResult> one = convertAlertInput(Input{path, content}, flags.group, catalog);
  if (!one.ok()) {
    p.status = one.status();
    return p;
  }
  std::vector<alertFileResult> results = {std::move(one).value()};
  if (provider != nullptr) enhanceAlertResults(results, *provider, stderr, &catalog);
  const alertFileResult& res = results.front();
  std::vector<grafana::AlertRule> rules;
  rules.reserve(res.rules.size());
  for (const alerts::AlertRule& r : res.rules) {
    rules.push_back(alerts::BuildGrafanaAlertRule(r, res.groupName, alertFolderUID(res, flags),
                                                     flags.mimirUID, flags.lokiUID));
    if (!r.Todo) continue;
    ++p.stats.todos;
    const translate::Todo& root = r.Todo->Root();
    if (root.reason == translate::Reason::kNoMapping) {
      ++p.stats.reasons["no mapping"];
      ++p.stats.unmapped[root.detail];
    } else if (root.reason == translate::Reason::kMonitorType) {
      ++p.stats.reasons["monitor type"];
      ++p.stats.unsupported[root.detail];
    } else if (r.Todo->reason == translate::Reason::kUnsupportedFunction) {
      // The alert report has always named the function as it is written.
      ++p.stats.reasons[r.Todo->Kind() + "()"];
    } else {
      ++p.stats.reasons[r.Todo->Kind()];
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
  p.summary = alertSummaryLine(BaseName(p.dest), res.groupName, p.stats.rules, p.stats.todos);
  return p;
}

Status runConvertAlerts(const convertAlertsFlags& given, std::ostream& out, std::ostream& err) {
  // A copy, because folders has to be set. It points into the local optional below, which lives
  // until this function returns and so covers both paths.
  convertAlertsFlags flags = given;
  std::optional<pull::Folders> folders;
  if (!flags.foldersFrom.empty()) {
    StatusOr<pull::Folders> f = pull::Folders::Load(flags.foldersFrom);
    if (!f.ok()) return f.status().Wrap("--folders-from");
    folders = std::move(f).value();
    flags.folders = &*folders;
  }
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
  // Any one of these flags selects the fleet path. With none of them the plain path runs, the only
  // one that repairs all files in a single batch and the only one open to provisioning and
  // prometheus.
  const bool fleet = flags.keepGoing || flags.jobs > 1 || !flags.report.empty();
  if (fleet && flags.format != "api") {
    return Status::Error("--keep-going, --jobs and --report work with --format api only");
  }
  Status s = checkFleetFlags(flags.jobs, flags.forceJobs, flags.report);
  if (!s.ok()) return s;
  StatusOr<translate::Catalog> catalog = loadCatalog(flags.mappings);
  if (!catalog.ok()) return catalog.status();
  StatusOr<std::vector<std::string>> paths = ExpandInputs(flags.inputs);
  if (!paths.ok()) return paths.status();
  if (paths->empty()) return Status::Error("no .json inputs found");
  s = checkDistinctOutputs(*paths, flags.output);
  if (!s.ok()) return s;
  // Nothing may be written over what the run reads (see convert).
  RunFiles files{*paths, flags.mappings,
                 [&](size_t i) { return alertOutputs((*paths)[i], flags); }, {}};
  if (!flags.output.empty()) files.runOutputs.emplace_back("-o", flags.output);
  if (!flags.report.empty()) files.runOutputs.emplace_back("--report", flags.report);
  const OverwriteCheck overwrites = checkOverwrites(files);
  if (!overwrites.run.ok()) return overwrites.run;
  // Without keepGoing, the first input whose output would overwrite something the run reads ends
  // it here. With it the run goes on, and prepare below refuses just the inputs concerned.
  if (!flags.keepGoing) {
    s = firstOverwrite(overwrites, *paths);
    if (!s.ok()) return s;
  }
  const size_t maxBytes = flags.maxInputMiB << 20;

  if (fleet) {
    if (flags.output == "-" && paths->size() > 1) {
      return Status::Error("--output=- only supports a single input file");
    }
    // Filled by opts.ready and read by prepare, both through references, so it must outlive
    // RunFleet, and ready must have run before the first prepare. A null provider makes
    // prepareAlerts skip the repair.
    ai::ProviderPtr provider;
    FleetOptions opts;
    opts.keepGoing = flags.keepGoing;
    opts.jobs = flags.jobs;
    opts.forceJobs = flags.forceJobs;
    // As in a plain run, a bad file leaves no output unless going on past it.
    opts.allOrNothing = !flags.keepGoing;
    opts.progress = true;
    opts.maxInputBytes = maxBytes;
    opts.ready = [&]() -> Status {
      StatusOr<ai::ProviderPtr> p = resolveAIProvider(flags.ai, flags.aiProvider, flags.aiKey);
      if (!p.ok()) return p.status();
      provider = *p;
      return Status();
    };
    const translate::Catalog& cat = *catalog;
    PrepareFunc prepare = [&](size_t i, const std::string& path, std::string content) {
      if (!overwrites.inputs[i].ok()) {
        Prepared refused;
        refused.status = overwrites.inputs[i];
        return refused;
      }
      return prepareAlerts(path, content, flags, provider.get(), cat);
    };
    std::vector<FileOutcome> outcomes;
    s = RunFleet(*paths, opts, prepare, out, err, &outcomes);
    // The report is written even when the run failed. Its own failure is returned only if the run
    // went well, so that the earlier cause is not hidden.
    if (!flags.report.empty()) {
      Status r = writeReport(flags.report, ReportKind::kAlerts, outcomes);
      if (!r.ok() && s.ok()) return r;
    }
    return s;
  }

  StatusOr<std::vector<Input>> inputs = readInputs(*paths, maxBytes);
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
  if (*provider != nullptr) enhanceAlertResults(*results, **provider, stderr, &*catalog);

  return writeAlertResults(*results, flags, out, err, &*catalog);
}

}  // namespace dashlift::run
