// The mapping command: `mapping init` starts a mapping file from the inputs'
// unmapped metrics and tag keys; `mapping show` prints the built-in tables.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/walk.h"
#include "cli/commands.h"
#include "run/output.h"
#include "datadog/dashboard.h"
#include "datadog/document_kind.h"
#include "datadog/monitor.h"
#include "json/tree.h"
#include "mapping/survey.h"
#include "translate/catalog.h"

namespace dashlift::cli {
namespace {

namespace fs = std::filesystem;

struct mappingFlags {
  std::string output = "-";
};

// Adds one file to the survey; true when it was read. A file that cannot
// be read (a folder among them), or is not a Datadog export, is reported on
// warn and left out: convert would reject it as well. What it is is told as
// convert and convert-alerts tell it; a document that does not say is read
// as a monitor.
bool surveyFile(const std::string& path, mapping::Survey* survey, std::ostream& warn) {
  StatusOr<std::string> text = ReadFile(path);
  if (!text.ok()) {
    warn << path << ": skipped: reading input: " << text.status().message() << "\n";
    return false;
  }
  StatusOr<json::Tree> doc = json::ParseTree(*text);
  if (!doc.ok()) {
    warn << path << ": skipped: parsing Datadog JSON: " << doc.status().message() << "\n";
    return false;
  }
  const std::string name = BaseName(path);
  switch (datadog::Identify(doc->root())) {
    case datadog::DocumentKind::kDashboard: {
      StatusOr<datadog::Dashboard> dd = datadog::ReadDashboard(*doc);
      if (!dd.ok()) {
        warn << path << ": skipped: parsing Datadog JSON: " << dd.status().message() << "\n";
        return false;
      }
      survey->AddDashboard(*dd, name);
      return true;
    }
    case datadog::DocumentKind::kMonitor:
    case datadog::DocumentKind::kUnknown:
      break;
    case datadog::DocumentKind::kGrafanaDashboard:
    case datadog::DocumentKind::kDashliftOutput:
      warn << path << ": skipped: " << datadog::ExpectDashboard(doc->root()).message() << "\n";
      return false;
    case datadog::DocumentKind::kGrafanaAlertRules:
      warn << path << ": skipped: " << datadog::ExpectMonitor(doc->root()).message() << "\n";
      return false;
  }
  StatusOr<datadog::Monitor> m = datadog::DecodeMonitor(doc->root());
  if (!m.ok()) {
    warn << path << ": skipped: parsing Datadog JSON: " << m.status().message() << "\n";
    return false;
  }
  survey->AddMonitor(*m, name);
  return true;
}

Status runInit(const std::vector<std::string>& inputs, const mappingFlags& flags,
               std::ostream& out, std::ostream& warn) {
  if (inputs.empty()) return Status::Error("mapping init requires at least 1 input");
  for (const std::string& in : inputs) {
    // A name that is not there is a mistake of the command line, not an
    // export to leave out.
    std::error_code ec;
    if (fs::symlink_status(in, ec).type() == fs::file_type::not_found) {
      return Status::Error(in + ": reading input: open " + in + ": No such file or directory");
    }
  }
  // The files convert would read. A folder that cannot be listed, or holds
  // no export, stays among them and is reported and counted as skipped.
  StatusOr<std::vector<std::string>> expanded = ExpandInputs(inputs);
  if (!expanded.ok()) return expanded.status();
  const std::vector<std::string>& files = *expanded;
  if (flags.output != "-") {
    const run::OverwriteCheck check =
        run::checkOverwrites(run::RunFiles{files, {}, nullptr, {{"-o", flags.output}}});
    if (!check.run.ok()) return check.run;
  }
  mapping::Survey survey(translate::BuiltinCatalog());
  size_t read = 0;
  for (const std::string& f : files) read += surveyFile(f, &survey, warn) ? 1 : 0;
  if (Status s = WriteOutput(flags.output, survey.Write(), out); !s.ok()) {
    return s.Wrap(flags.output + ": writing output");
  }
  if (flags.output != "-") {
    out << flags.output << ": " << survey.Metrics().size() << " unmapped metrics, "
        << survey.TagKeys().size() << " tag keys from " << read << " files";
    if (read < files.size()) out << " (" << files.size() - read << " skipped)";
    out << "\n";
  }
  return Status();
}

Status runShow(const mappingFlags& flags, std::ostream& out) {
  const std::string text =
      "# The built-in tables of dashlift " + std::string(version) +
      " in the mapping-file format.\n" + translate::WriteMapping(translate::BuiltinCatalog());
  if (Status s = WriteOutput(flags.output, text, out); !s.ok()) {
    return s.Wrap(flags.output + ": writing output");
  }
  return Status();
}

}  // namespace

Command newMappingCmd(CLI::App* root) {
  auto args = std::make_shared<std::vector<std::string>>();
  auto flags = std::make_shared<mappingFlags>();
  CLI::App* app = AddCommand(
      root,
      {"mapping init <input>... | mapping show",
       "Start a mapping file from your exports, or show the built-in one",
       "Mapping files teach convert and convert-alerts your metrics (--mapping FILE).\n"
       "\n"
       "  mapping init <input>...   a starter file: every metric of the dashboards and\n"
       "                            monitors given (files or folders) that no built-in row\n"
       "                            maps, most used first, pre-filled with its underscore\n"
       "                            name, and every tag key the built-in table lacks\n"
       "  mapping show              the built-in tables in the same format"},
      args.get());
  app->add_option("-o,--output", flags->output,
                  "Output file path (default: standard output)");
  return Command{app, [args, flags]() -> Status {
                   if (Status s = RequireArgs(*args, 1); !s.ok()) return s;
                   const std::string& sub = (*args)[0];
                   const std::vector<std::string> rest(args->begin() + 1, args->end());
                   if (sub == "init") return runInit(rest, *flags, std::cout, std::cerr);
                   if (sub == "show") {
                     if (!rest.empty()) return Status::Error("mapping show takes no inputs");
                     return runShow(*flags, std::cout);
                   }
                   return Status::Error("unknown mapping command \"" + sub +
                                        "\" (choose: init, show)");
                 }};
}

}  // namespace dashlift::cli
