// The verify command: every translated target and rule set against what
// Datadog computes for its query over synthetic series.
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "run/verify_run.h"

namespace dashlift::cli {

// Builds the command without running it. CLI11 keeps references to the fields of flags and fills
// them during parsing, after this function has returned, so the struct is shared and captured by
// the action. The returned Command must therefore outlive the parse.
Command newVerifyCmd(CLI::App* root) {
  auto flags = std::make_shared<run::verifyFlags>();
  CLI::App* app = AddCommand(
      root,
      {"verify <datadog input|dir> [...]",
       "Check each translated target and rule against what Datadog computes (needs promtool)",
       "Converts each dashboard and monitor as convert and convert-alerts would (writing no\n"
       "Grafana files), and tests every PromQL target and rule with promtool against the\n"
       "value Datadog gives its query over the same synthetic series. Prints one line per\n"
       "file and every difference; exits 1 when any translation differs."},
      &flags->inputs);
  // Each --mapping takes exactly one value, so in "--mapping m.yaml dash.json" the second word
  // remains an input. TakeAll keeps repeated values in command-line order, which the
  // later-overrides-earlier rule depends on.
  app->add_option("--mapping", flags->mappings,
                  "Mapping file, as for convert; repeatable, a later file overrides an earlier one")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option("-j,--jobs", flags->jobs, "Verify N files at a time")->capture_default_str();
  app->add_option("--report", flags->report,
                  "Write every check to FILE (.md, .html or .json)");
  app->add_option("--against", flags->against,
                  "Check the Grafana files in FILE or DIR (dashboards, alert rules, rule groups)\n"
                  "instead of converting: each target pairs with its Datadog query");
  return Command{app, [flags]() -> Status {
    // Having no input is reported here, before any verification starts.
    Status s = RequireArgs(flags->inputs, 1);
    if (!s.ok()) return s;
    return run::runVerify(*flags, std::cout, std::cerr);
  }};
}

}  // namespace dashlift::cli
