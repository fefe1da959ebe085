// Constructors of the sub-commands, in the order they are registered.
#ifndef DASHLIFT_CLI_COMMANDS_H_
#define DASHLIFT_CLI_COMMANDS_H_

#include "cli/root.h"

namespace dashlift::cli {

// --max-input-mib, shared by both conversions.
void addMaxInputFlag(CLI::App* app, size_t* mib);
// -k/--keep-going, -j/--jobs, --force-jobs and --report, shared by both
// conversions (run::checkFleetFlags checks them).
void addFleetFlags(CLI::App* app, bool* keepGoing, int* jobs, bool* forceJobs,
                   std::string* report);

Command newConvertCmd(CLI::App* root);
Command newConvertAlertsCmd(CLI::App* root);
Command newAuditCmd(CLI::App* root);
Command newAuditAlertsCmd(CLI::App* root);
Command newPushCmd(CLI::App* root);
Command newMappingCmd(CLI::App* root);
Command newPullCmd(CLI::App* root);
Command newLintCmd(CLI::App* root);
Command newVerifyCmd(CLI::App* root);

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_COMMANDS_H_
