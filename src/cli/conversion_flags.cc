// The flags shared by both conversions.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace dashlift::cli {

void addMaxInputFlag(CLI::App* app, size_t* mib) {
  app->add_option("--max-input-mib", *mib,
                  "Largest input file read, in MiB; larger inputs are refused")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 20));
}

void addFleetFlags(CLI::App* app, bool* keepGoing, int* jobs, bool* forceJobs,
                   std::string* report) {
  app->add_flag("-k,--keep-going", *keepGoing,
                "Report a file that fails and go on with the others (exit 1 at the end)");
  app->add_option("-j,--jobs", *jobs,
                  "Convert N files at a time (at most one per core, unless --force-jobs)")
      ->capture_default_str();
  app->add_flag("--force-jobs", *forceJobs, "Run the N of --jobs even above the number of cores");
  app->add_option("--report", *report,
                  "Write a migration report to FILE (.md, .html or .json)");
}

}  // namespace dashlift::cli
