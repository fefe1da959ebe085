#include "repair/enhance.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "base/strings.h"
#include "support/capture.h"
#include "support/fake_ai.h"
#include "translate/outcome.h"

namespace dashlift::repair {
namespace {

// An in-process provider: answers from a table, or fails with the text
// behind "!" ("!boom" fails with "boom"). Unknown TODOs come back unchanged.
class TableProvider : public ai::Provider {
 public:
  explicit TableProvider(std::map<std::string, std::string> answers)
      : answers_(std::move(answers)) {}

  // Called from several threads at once, so the only state it changes, seen_, is touched under the
  // mutex.
  StatusOr<std::string> FixQuery(const ai::Context&, const ai::FixRequest& req) const override {
    std::string answer = req.TODOExpr;
    if (auto it = answers_.find(req.TODOExpr); it != answers_.end()) answer = it->second;
    {
      // Recorded before the failure check below, so failed requests show up in Seen() too.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
    }
    // An empty answer must come back as a successful empty string, because the tests tell it apart
    // from a failure: a failure prints a warning, an empty answer prints nothing.
    if (!answer.empty() && answer[0] == '!') return Status::Error(answer.substr(1));
    return answer;
  }
  std::string Name() const override { return "table"; }

  // Returns a copy made under the lock. The requests are in the order the calls got the mutex,
  // which can differ from the order of the targets.
  std::vector<ai::FixRequest> Seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // Const after construction, so parallel lookups need no lock; mu_ guards seen_ alone.
  const std::map<std::string, std::string> answers_;
  // Mutable because FixQuery is const in the interface and still has to record the request.
  mutable std::mutex mu_;
  mutable std::vector<ai::FixRequest> seen_;
};

using testing::Capture;

bool Has(const std::string& s, std::string_view sub) { return s.find(sub) != std::string::npos; }

// A target as the conversion makes it: a TODO text comes with its Todo (a
// formula TODO for "# TODO: formula ...") and is hidden.
grafana::Target T(std::string expr) {
  grafana::Target t;
  if (translate::LooksLikeTodo(expr)) {
    const bool formula = TrimSpace(expr).starts_with("# TODO: formula");
    t.Todo = translate::Todo{formula ? translate::Reason::kFormula : translate::Reason::kEmbeddedTodo,
                             expr, {}};
    t.Hide = true;
  }
  t.Expr = std::move(expr);
  return t;
}

grafana::Panel P(std::string type, std::string title, std::vector<grafana::Target> targets) {
  grafana::Panel p;
  p.Type = std::move(type);
  p.Title = std::move(title);
  p.Targets = std::move(targets);
  return p;
}

// An alert query as the convert-alerts step hands it over: a TODO rule's
// expression with its Todo.
AlertQuery TodoRule(std::string name, std::string expr) {
  AlertQuery q{std::move(name), expr};
  q.Todo = translate::Todo{translate::Reason::kEmbeddedTodo, std::move(expr), {}};
  return q;
}

// Counts the way the conversion does: a TODO is a target with a Todo.
dashboards::Result Counted(std::vector<grafana::Panel> panels) {
  dashboards::Result r;
  r.Dashboard.Panels = std::move(panels);
  for (const auto& p : r.Dashboard.Panels) {
    for (const auto& t : p.Targets) {
      ++r.TotalTargets;
      (t.Todo ? r.TODOs : r.Converted)++;
    }
  }
  return r;
}

const char kFormulaTODO[] = "# TODO: formula \"a / b\" references untranslatable query a";

TEST(EnhanceWithAI, OnlyFormulaTODOsMakesNoCall) {
  TableProvider provider({});
  Capture out, progress;
  const dashboards::Result in = Counted({P("timeseries", "F", {T(kFormulaTODO), T("  " + std::string(kFormulaTODO))}),
                             P("stat", "ok", {T("up")})});
  const dashboards::Result got = EnhanceWithAI(ai::Context::Background(), in, provider,
                                   {out.file(), progress.file()});
  EXPECT_TRUE(provider.Seen().empty());
  EXPECT_EQ(got.TODOs, in.TODOs);
  EXPECT_EQ(got.Dashboard.Panels[0].Targets[0].Expr, kFormulaTODO);
  EXPECT_TRUE(got.Dashboard.Panels[0].Targets[0].Hide);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(progress.Text(), "");
}

TEST(EnhanceWithAI, RepairsWritesBackAndCounts) {
  TableProvider provider({
      {"# TODO: no mapping for 'a'", "sum(rate(a_total[5m]))"},
      {"# TODO: no mapping for 'c'", ""},
      {"# TODO: no mapping for 'd'", "!anthropic API 500: overloaded"},
      {"# TODO: no mapping for 'e'", "  # unsure"},
      {"# TODO: no mapping for 'f'", "x # TODO: check"},
      {"sum(x) # TODO later", "sum(x)"},
      {"# missing", "up"},
  });
  const dashboards::Result in = Counted({
      P("timeseries", "CPU", {T("rate(x[5m])"), T("# TODO: no mapping for 'a'"),
                              T("# TODO: no mapping for 'b'"), T(kFormulaTODO)}),
      P("stat", "Mem", {T("# TODO: no mapping for 'c'"), T("# TODO: no mapping for 'd'"),
                        T("# TODO: no mapping for 'e'"), T("# TODO: no mapping for 'f'")}),
      P("row", "Group", {}),
      P("table", "", {T("sum(x) # TODO later"), T("# missing")}),
  });
  ASSERT_EQ(in.TODOs, 9);
  ASSERT_EQ(in.Converted, 1);
  Capture out, progress;
  const dashboards::Result got = EnhanceWithAI(ai::Context::Background(), in, provider,
                                   {out.file(), progress.file()});

  // Every repairable TODO was sent once, with its panel's type and title.
  std::vector<std::string> sent;
  for (const auto& r : provider.Seen()) {
    sent.push_back(r.PanelTitle + "|" + r.PanelType + "|" + r.TODOExpr);
  }
  // Sorting removes the chance order of the calls. '|' sorts after the letters in ASCII, so the
  // entries of the untitled table panel come last.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "CPU|timeseries|# TODO: no mapping for 'a'",
                      "CPU|timeseries|# TODO: no mapping for 'b'",
                      "Mem|stat|# TODO: no mapping for 'c'",
                      "Mem|stat|# TODO: no mapping for 'd'",
                      "Mem|stat|# TODO: no mapping for 'e'",
                      "Mem|stat|# TODO: no mapping for 'f'",
                      "|table|# missing",
                      "|table|sum(x) # TODO later",
                  }));

  const auto& cpu = got.Dashboard.Panels[0].Targets;
  EXPECT_EQ(cpu[1].Expr, "sum(rate(a_total[5m]))");
  EXPECT_FALSE(cpu[1].Hide);
  EXPECT_EQ(cpu[1].RefID, in.Dashboard.Panels[0].Targets[1].RefID);
  // An echoed TODO, an empty answer, a failure and answers that are still
  // TODOs leave their targets as they were.
  EXPECT_EQ(cpu[2].Expr, "# TODO: no mapping for 'b'");
  EXPECT_TRUE(cpu[2].Hide);
  EXPECT_EQ(cpu[3].Expr, kFormulaTODO);
  for (const auto& t : got.Dashboard.Panels[1].Targets) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(t.Expr.rfind("# TODO: no mapping for", 0), 0u) << t.Expr;
    EXPECT_TRUE(t.Hide);
  }
  // Index 3, because the row panel without targets keeps its place at index 2.
  const auto& table = got.Dashboard.Panels[3].Targets;
  EXPECT_EQ(table[0].Expr, "sum(x)");
  EXPECT_FALSE(table[0].Hide);
  EXPECT_FALSE(table[0].Todo.has_value());
  EXPECT_EQ(table[1].Expr, "up");
  EXPECT_FALSE(table[1].Hide);

  // The three repaired TODOs move to Converted.
  EXPECT_EQ(got.TotalTargets, in.TotalTargets);
  EXPECT_EQ(got.Converted, in.Converted + 3);
  EXPECT_EQ(got.TODOs, in.TODOs - 3);
  EXPECT_EQ(got.TotalTargets, got.Converted + got.TODOs);

  EXPECT_EQ(out.Text(), "  ai [table]: anthropic API 500: overloaded\n");
  EXPECT_EQ(progress.Text(), "");  // not a terminal
}

// A log query is asked for in LogQL over the logs' stream labels, and keeps
// Loki: a PromQL answer for it is refused, whatever the model says.
TEST(EnhanceWithAI, LokiTargetsAreRepairedInLogQLAndKeepLoki) {
  TableProvider provider({
      {"# TODO: log query: a", "sum(count_over_time({service_name=\"web\"} |= \"error\" [5m]))"},
      {"# TODO: log query: b", "sum(rate(http_requests_total[5m]))"},
      {"# TODO: no mapping for 'm'", "sum(rate(m_total[5m]))"},
  });
  auto loki = [](std::string expr) {
    grafana::Target t = T(std::move(expr));
    t.Backend = translate::Backend::kLoki;
    return t;
  };
  const dashboards::Result in = Counted({P("timeseries", "Errors",
      {loki("# TODO: log query: a"), loki("# TODO: log query: b"), T("# TODO: no mapping for 'm'")})});
  translate::LogsConfig logs = translate::DefaultLogsConfig();
  // The request carries the mapped values, not the keys, and lists them as "env, app": the order
  // of the keys env and service, not that of the values.
  logs.stream_labels = {{"service", "app"}, {"env", "env"}};
  Capture out;
  const dashboards::Result got =
      EnhanceWithAI(ai::Context::Background(), in, provider, {out.file(), nullptr}, &logs);

  std::map<std::string, ai::FixRequest> seen;
  for (const ai::FixRequest& r : provider.Seen()) seen[r.TODOExpr] = r;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen["# TODO: log query: a"].Logs);
  EXPECT_EQ(seen["# TODO: log query: a"].StreamLabels, "env, app");
  EXPECT_FALSE(seen["# TODO: no mapping for 'm'"].Logs);
  EXPECT_TRUE(ai::userMessage(seen["# TODO: log query: a"]).starts_with(
      "Convert this to LogQL.\nLoki stream labels: env, app\n"));
  // The Logs flag of the request decides between the two system prompts, so log and metric targets
  // of one panel can go out in the same run.
  EXPECT_EQ(ai::systemPrompt(seen["# TODO: log query: a"]), ai::kLogSystemPrompt);
  EXPECT_EQ(ai::systemPrompt(seen["# TODO: no mapping for 'm'"]), ai::kSystemPrompt);

  const auto& targets = got.Dashboard.Panels[0].Targets;
  EXPECT_EQ(targets[0].Expr, "sum(count_over_time({service_name=\"web\"} |= \"error\" [5m]))");
  EXPECT_EQ(targets[0].Backend, translate::Backend::kLoki);
  EXPECT_EQ(targets[1].Expr, "# TODO: log query: b");  // PromQL for Loki: dropped
  EXPECT_EQ(targets[1].Backend, translate::Backend::kLoki);
  EXPECT_TRUE(targets[1].Hide);
  EXPECT_EQ(targets[2].Expr, "sum(rate(m_total[5m]))");
  EXPECT_EQ(got.TODOs, 1);
  EXPECT_TRUE(Has(out.Text(), "answer for \"Errors\" dropped: invalid LogQL")) << out.Text();
}

TEST(EnhanceAlertsWithAI, SendsRulesAndCountsResolved) {
  TableProvider provider({{"# TODO: no mapping for 'a'", "up == 0"},
                          {"# TODO: x", "!boom"}});
  std::vector<AlertQuery> rules = {
      TodoRule("High CPU", "# TODO: no mapping for 'a'"),
      TodoRule("Placeholder", ""),
      TodoRule("Unchanged", "# TODO: no mapping for 'z'"),
      TodoRule("Fails", "# TODO: x"),
      // Only the outcome makes a TODO, whatever the text looks like.
      {"Translated", "sum(up{note=\"# TODO: x\"})"},
  };
  Capture out, progress;
  // Rules are repaired in place; the return value counts only those that got a usable answer.
  const int resolved = EnhanceAlertsWithAI(ai::Context::Background(), rules, provider,
                                           {out.file(), progress.file()});
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(rules[0].Expr, "up == 0");
  EXPECT_FALSE(rules[0].Todo.has_value());
  EXPECT_TRUE(rules[2].Todo.has_value());
  EXPECT_EQ(rules[1].Expr, "");
  EXPECT_EQ(rules[2].Expr, "# TODO: no mapping for 'z'");
  EXPECT_EQ(rules[3].Expr, "# TODO: x");
  auto seen = provider.Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.PanelType, "alert rule");
  std::vector<std::string> titles;
  for (const auto& r : seen) titles.push_back(r.PanelTitle);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Fails", "High CPU", "Unchanged"}));
  // "Unchanged" gets its own text back, which is not a failure and prints nothing.
  EXPECT_EQ(out.Text(), "  ai [table]: boom\n");
}

TEST(EnhanceAlertsWithAI, AlwaysFailingProviderWarnsOncePerJob) {
  std::map<std::string, std::string> answers;
  std::vector<AlertQuery> rules;
  // Nine rounds of two rules give 18 jobs, more than may run at once, so warnings come from
  // several threads.
  for (int i = 0; i < 9; ++i) {
    const std::string todo = "# TODO: q" + std::to_string(i);
    answers[todo] = "!down";
    rules.push_back(TodoRule("r" + std::to_string(i), todo));
    rules.push_back(TodoRule("dup" + std::to_string(i), todo));  // equal expressions are separate jobs
  }
  TableProvider provider(answers);
  Capture out, progress;
  EXPECT_EQ(EnhanceAlertsWithAI(ai::Context::Background(), rules, provider,
                                {out.file(), progress.file()}),
            0);
  std::string want;
  // All lines are equal, so the order of the jobs does not matter, but one torn or missing line
  // would break the comparison.
  for (size_t i = 0; i < rules.size(); ++i) want += "  ai [table]: down\n";
  EXPECT_EQ(out.Text(), want);  // whole lines, never interleaved
  // One request per job: a failed job is not asked again, and earlier failures do not stop the
  // later jobs.
  EXPECT_EQ(provider.Seen().size(), rules.size());
}

TEST(EnhanceAlertsWithAI, NoJobNoOutput) {
  TableProvider provider({});
  std::vector<AlertQuery> rules = {{"a", ""}, {"b", "up"}};
  Capture out, progress;
  EXPECT_EQ(EnhanceAlertsWithAI(ai::Context::Background(), rules, provider,
                                {out.file(), progress.file()}),
            0);
  EXPECT_TRUE(provider.Seen().empty());
  EXPECT_EQ(out.Text() + progress.Text(), "");
}

TEST(Enhance, ProgressOnATerminal) {
  int master = -1, slave = -1;
  // A pseudo-terminal is needed because progress is drawn only on a terminal; a Capture stays
  // empty, as the other tests show.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* tty = fdopen(slave, "w");
  ASSERT_NE(tty, nullptr);
  TableProvider provider({{"# TODO: a", "up"}, {"# TODO: b", "!no"}});
  std::vector<AlertQuery> rules = {TodoRule("a", "# TODO: a"), TodoRule("b", "# TODO: b")};
  Capture out;
  EXPECT_EQ(EnhanceAlertsWithAI(ai::Context::Background(), rules, provider, {out.file(), tty}), 1);
  // Flushes the stream and closes the slave side with it. While the slave is open, the read loop
  // below would block once the output is drained; afterwards read returns 0 or an error and the
  // loop ends.
  std::fclose(tty);

  std::string shown;
  char buf[1024];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
  close(master);
  // The K ends the erase-line sequence; the visible text starts at "ai:". The first line is drawn
  // before any job is done.
  EXPECT_EQ(shown.rfind("\r\033[Kai: 0/2 done", 0), 0u) << shown;
  // Failed jobs count as done too: one of the two was repaired, the other failed.
  EXPECT_NE(shown.find("ai: 2/2 done"), std::string::npos) << shown;
  // Erased at the end.
  ASSERT_GE(shown.size(), 4u);
  // Carriage return, escape, '[' and 'K' are four characters, hence the size check before the
  // subtraction.
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
  EXPECT_EQ(out.Text(), "  ai [table]: no\n");
}

// Thirteen one-second calls through a real provider: the fake service sees
// at most six at once, and every job exactly once.
TEST(Enhance, AtMostSixCallsInFlight) {
  testing::FakeAI fake;
  // Long enough for the calls to overlap, so the fake service can see the limit being reached.
  fake.SetDelay(std::chrono::seconds(1));
  std::map<std::string, std::string> answers;
  std::vector<AlertQuery> rules;
  for (int i = 0; i < 13; ++i) {
    const std::string todo = "# TODO: m" + std::to_string(i);
    answers[todo] = "up{i=\"" + std::to_string(i) + "\"}";
    rules.push_back(TodoRule("r" + std::to_string(i), todo));
  }
  fake.SetAnswers(answers);
  // Settings are read through the callback instead of the real environment; only the base URL is
  // set, which sends the calls to the fake service.
  const auto provider = ai::NewAnthropic(
      "k", [&](const std::string& n) { return n == "ANTHROPIC_BASE_URL" ? fake.URL() : ""; });
  Capture out, progress;
  EXPECT_EQ(EnhanceAlertsWithAI(ai::Context::Background(), rules, *provider,
                                {out.file(), progress.file()}),
            13);
  // Equality checks both sides: the limit is never passed, and it is really used.
  EXPECT_EQ(fake.MaxInFlight(), kMaxAICallsInFlight);
  EXPECT_EQ(fake.Requests().size(), 13u);
  // Each answer carries its index, so a result written to the wrong rule would show even though
  // calls may finish in any order.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(rules[i].Expr, "up{i=\"" + std::to_string(i) + "\"}");
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace dashlift::repair
