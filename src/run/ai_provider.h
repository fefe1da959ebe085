// Choosing the AI provider of a conversion run from --ai, --ai-provider,
// --ai-key and the key variables of the environment.
#ifndef DASHLIFT_RUN_AI_PROVIDER_H_
#define DASHLIFT_RUN_AI_PROVIDER_H_

#include <cstdio>
#include <string>

#include "ai/ai.h"
#include "ai/provider.h"
#include "base/status.h"
#include "run/alerts_job.h"

namespace dashlift::run {

// nullptr when no AI flag is set (nothing printed). When a provider is
// returned, "AI enhancement enabled (provider: <name>)\n" has been written
// to notice first. Errors: an unknown provider name, a missing key variable
// for --ai-provider, or no key variable at all for --ai / --ai-key. A key
// given with --ai-key but without --ai-provider is not used: provider and key
// then both come from the environment.
StatusOr<ai::ProviderPtr> resolveAIProvider(bool useAI, const std::string& aiProvider,
                                            const std::string& aiKey,
                                            const ai::Env& env = ai::ProcessEnv(),
                                            std::FILE* notice = stderr);

// The AI step of convert-alerts: every TODO rule with an expression, across
// all files, is repaired in one batch; a repaired rule gets the new
// expression and loses its TODO mark (reason, labels and annotations stay).
// Prints "ai [<provider>]: <repaired>/<sent> TODO rules resolved\n" to
// report, unless there was nothing to send. With catalog, an answer that
// verify shows to differ from the monitor's query is dropped (the rule stays
// a TODO) with a line "ai [<provider>]: answer for rule "<name>" dropped:
// differs from Datadog (...)" on report.
void enhanceAlertResults(std::vector<alertFileResult>& results, const ai::Provider& provider,
                         std::FILE* report = stderr, const translate::Catalog* catalog = nullptr);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_AI_PROVIDER_H_
