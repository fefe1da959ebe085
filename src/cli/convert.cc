// The convert command: Datadog dashboards to Grafana dashboards.
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/ai_provider.h"
#include "cli/commands.h"
#include "base/walk.h"
#include "cli/convert_file.h"
#include "cli/report.h"

namespace dashlift::cli {
namespace {

struct convertFlags {
  std::string output;
  bool ai = false;
  std::string aiProvider;
  std::string aiKey;
  bool keepGoing = false;
  int jobs = 1;
  std::string report;
};

}  // namespace

Command newConvertCmd(CLI::App* root) {
  auto args = std::make_shared<std::vector<std::string>>();
  auto flags = std::make_shared<convertFlags>();
  CLI::App* app = AddCommand(root,
                             {"convert <input.json> [<input2.json> ...]",
                              "Convert Datadog dashboard JSON to Grafana dashboard JSON", ""},
                             args.get());
  app->add_option("-o,--output", flags->output,
                  "Output file path (default: <input>_grafana.json). Use '-' for stdout.");
  app->add_flag("--ai", flags->ai,
                "Use AI to fix TODO expressions (auto-detects provider from env vars)");
  app->add_option("--ai-provider", flags->aiProvider,
                  "AI provider: anthropic, openai, gemini (reads key from env if --ai-key not set)");
  app->add_option("--ai-key", flags->aiKey, "API key for the AI provider (overrides env var)");
  addFleetFlags(app, &flags->keepGoing, &flags->jobs, &flags->report);
  return Command{app, [args, flags]() -> Status {
                   Status s = RequireArgs(*args, 1);
                   if (!s.ok()) return s;
                   s = checkFleetFlags(flags->jobs, flags->report);
                   if (!s.ok()) return s;
                   StatusOr<std::vector<std::string>> paths = ExpandInputs(*args);
                   if (!paths.ok()) return paths.status();
                   if (paths->empty()) return Status::Error("no .json inputs found");
                   ai::ProviderPtr provider;
                   FleetOptions opts;
                   opts.keepGoing = flags->keepGoing;
                   opts.jobs = flags->jobs;
                   opts.progress = true;
                   opts.ready = [&]() -> Status {
                     StatusOr<ai::ProviderPtr> p =
                         resolveAIProvider(flags->ai, flags->aiProvider, flags->aiKey);
                     if (!p.ok()) return p.status();
                     provider = *p;
                     return Status();
                   };
                   const std::string output = flags->output;
                   PrepareFunc prepare = [&](const std::string& path, const std::string& content) {
                     return prepareDashboard(path, content, output, provider);
                   };
                   std::vector<FileOutcome> outcomes;
                   s = RunFleet(*paths, opts, prepare, std::cout, std::cerr, &outcomes);
                   if (!flags->report.empty()) {
                     Status r = writeReport(flags->report, ReportKind::kDashboards, outcomes);
                     if (!r.ok() && s.ok()) return r;
                   }
                   return s;
                 }};
}

}  // namespace dashlift::cli
