#include "run/ai_provider.h"

#include <string_view>

#include "base/quote.h"
#include "run/ai_verify.h"
#include "repair/enhance.h"
#include "verify/targets.h"

namespace dashlift::run {
namespace {

StatusOr<ai::ProviderPtr> choose(bool useAI, const std::string& aiProvider,
                                 const std::string& aiKey, const ai::Env& env) {
  // Only a name and key given together skip the key lookup below; a name alone takes its key from
  // the variable that its provider kind names.
  if (!aiProvider.empty() && !aiKey.empty()) return ai::New(aiProvider, aiKey, env);
  if (!aiProvider.empty()) {
    if (const ai::ProviderKind* kind = ai::FindProviderKind(aiProvider)) {
      std::string key = env(kind->keyVar);
      if (key.empty()) {
        return Status::Error(std::string(kind->keyVar) + " not set (required for --ai-provider=" +
                             aiProvider + ")");
      }
      return kind->make(std::move(key), env);
    }
    return Status::Error("unknown AI provider " + Quote(aiProvider) +
                         " \u2014 choose: anthropic, openai, gemini");
  }
  ai::ProviderPtr p = ai::NewFromEnv(env);
  if (!p) {
    return Status::Error(
        "--ai requires one of: ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY");
  }
  return p;
}

}  // namespace

StatusOr<ai::ProviderPtr> resolveAIProvider(bool useAI, const std::string& aiProvider,
                                            const std::string& aiKey, const ai::Env& env,
                                            std::FILE* notice) {
  // Success can carry a null pointer here, so callers must test the pointer as well as the status.
  if (!useAI && aiProvider.empty() && aiKey.empty()) return ai::ProviderPtr();
  auto p = choose(useAI, aiProvider, aiKey, env);
  if (!p.ok()) return p;
  const std::string line = "AI enhancement enabled (provider: " + (*p)->Name() + ")\n";
  std::fwrite(line.data(), 1, line.size(), notice);
  std::fflush(notice);
  return p;
}

void enhanceAlertResults(std::vector<alertFileResult>& results, const ai::Provider& provider,
                         std::FILE* report, const translate::Catalog* catalog) {
  struct loc {
    size_t file;
    size_t rule;
  };
  // locs[i] is the origin of queries[i]; both grow together, and the write-back relies on that
  // shared index.
  std::vector<loc> locs;
  std::vector<repair::AlertQuery> queries;
  for (size_t f = 0; f < results.size(); ++f) {
    for (size_t r = 0; r < results[f].rules.size(); ++r) {
      const alerts::AlertRule& rule = results[f].rules[r];
      if (!rule.Todo || rule.Expr.empty()) continue;
      locs.push_back({f, r});
      // A rule without a back end counts as Prometheus when its language is chosen.
      queries.push_back({rule.Name, rule.Expr, translate::LanguageOf(rule.Backend.value_or(translate::Backend::kPrometheus)),
                         rule.Todo});
    }
  }
  if (queries.empty()) return;

  const std::vector<repair::AlertQuery> sent = queries;
  const int resolvedCount =
      repair::EnhanceAlertsWithAI(ai::Context::Background(), queries, provider, {},
                                  catalog != nullptr && catalog->logs ? &*catalog->logs : nullptr);
  int resolved = resolvedCount;
  std::vector<verify::Target> targets;
  // A rule may yield several targets: if query 0 gives two and query 2 gives one, of is {0, 0, 2}.
  std::vector<size_t> of;  // targets[k] checks queries[of[k]]
  for (size_t i = 0; i < queries.size(); ++i) {
    if (queries[i].Expr == sent[i].Expr) continue;
    alerts::AlertRule& rule = results[locs[i].file].rules[locs[i].rule];
    rule.Expr = queries[i].Expr;
    rule.Todo.reset();
    if (catalog == nullptr || queries[i].Language != translate::QueryLanguage::kPromQL) continue;
    datadog::Monitor m;
    m.Query = results[locs[i].file].query;
    // The back end is set on a copy, so the rule in results keeps its own.
    alerts::AlertRule checked = rule;
    checked.Backend = translate::Backend::kPrometheus;
    for (verify::Target& t : verify::MonitorTargets(m, {checked})) {
      targets.push_back(std::move(t));
      of.push_back(i);
    }
  }
  if (catalog != nullptr) {
    for (const auto& [k, f] : differingAnswers(targets, *catalog)) {
      const size_t i = of[k];
      alerts::AlertRule& rule = results[locs[i].file].rules[locs[i].rule];
      const std::string line = droppedLine(provider.Name(), targets[k].where, f);
      std::fwrite(line.data(), 1, line.size(), report);
      rule.Expr = sent[i].Expr;
      rule.Todo = sent[i].Todo;
      // With 5 sent, 4 replaced and one of those dropped here, the report reads 3/5.
      --resolved;
    }
  }
  const std::string line = "ai [" + provider.Name() + "]: " + std::to_string(resolved) + "/" +
                           std::to_string(queries.size()) + " TODO rules resolved\n";
  std::fwrite(line.data(), 1, line.size(), report);
  std::fflush(report);
}

}  // namespace dashlift::run
