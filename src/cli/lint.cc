// The lint command: checks Grafana dashboards, alert rules and rule groups
// (files or folders) for what Grafana, Prometheus or Loki would refuse.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "run/grafana_files.h"
#include "lint/lint.h"

namespace dashlift::cli {
namespace {

namespace fs = std::filesystem;

bool lintable(const std::string& path) {
  return EndsWith(path, ".json") || EndsWith(path, ".yaml") || EndsWith(path, ".yml");
}

Status expand(const std::string& input, std::vector<std::string>* files) {
  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    files->push_back(input);
    return Status();
  }
  std::vector<std::string> found;
  fs::recursive_directory_iterator it(input, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->is_regular_file(ec) && lintable(path)) found.push_back(path);
  }
  if (ec) return Status::Error(input + ": reading folder: " + ec.message());
  std::sort(found.begin(), found.end());
  files->insert(files->end(), found.begin(), found.end());
  return Status();
}

}  // namespace

Command newLintCmd(CLI::App* root) {
  auto args = std::make_shared<std::vector<std::string>>();
  auto format = std::make_shared<std::string>("text");
  CLI::App* app = AddCommand(
      root,
      {"lint <file|dir>...",
       "Check Grafana dashboards and alert rules for what Grafana would refuse",
       "Reads Grafana dashboard JSON, alert rules (the provisioning API's JSON or file\n"
       "provisioning YAML) and Prometheus/Mimir/Loki rule files, dashlift's own outputs\n"
       "included; folders are read for *.json, *.yaml and *.yml. Reports invalid\n"
       "PromQL and LogQL (panel or rule, refId, byte position), variables used but not\n"
       "defined, data sources naming an undefined variable, panels off the 24-column\n"
       "grid or overlapping, UIDs used twice in the set, alert rules whose condition\n"
       "names a missing query, and TODOs left by a conversion (warnings).\n"
       "\n"
       "Exit status: 1 when there is an error, 0 with warnings only."},
      args.get());
  app->add_option("--format", *format, "Output format: text or json")->default_str("text");
  return Command{app,
                 [args, format]() -> Status {
                   if (Status s = RequireArgs(*args, 1); !s.ok()) return s;
                   if (*format != "text" && *format != "json") {
                     return Status::Error("unknown --format \"" + *format + "\" (choose: text, json)");
                   }
                   std::vector<std::string> files;
                   for (const std::string& in : *args) {
                     if (Status s = expand(in, &files); !s.ok()) return s;
                   }
                   lint::Linter linter;
                   std::vector<lint::Finding> unreadable;
                   for (const std::string& f : files) {
                     StatusOr<std::vector<nlohmann::json>> docs = run::ReadGrafanaDocuments(f);
                     if (!docs.ok()) {
                       unreadable.push_back({lint::Severity::kError, f, "", "", std::nullopt, "unreadable",
                                             docs.status().message()});
                       continue;
                     }
                     for (const nlohmann::json& d : *docs) linter.Add(f, d);
                   }
                   std::vector<lint::Finding> findings = linter.Finish();
                   findings.insert(findings.begin(), unreadable.begin(), unreadable.end());
                   std::cout << (*format == "json" ? lint::FormatJson(findings) : lint::FormatText(findings));
                   std::cout.flush();
                   const bool errors = std::any_of(findings.begin(), findings.end(), [](const lint::Finding& x) {
                     return x.severity == lint::Severity::kError;
                   });
                   SetExitStatus(errors ? 1 : 0);
                   if (*format == "text") {
                     const size_t nErr = static_cast<size_t>(std::count_if(
                         findings.begin(), findings.end(),
                         [](const lint::Finding& x) { return x.severity == lint::Severity::kError; }));
                     std::cerr << "lint: " << files.size() << " file(s), " << nErr << " error(s), "
                               << findings.size() - nErr << " warning(s)\n";
                   }
                   return Status();
                 }};
}

}  // namespace dashlift::cli
