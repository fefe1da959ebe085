// Every metric query, formula and metric monitor query of the corpus parses,
// and prints back as written up to white space: the tree drops nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "datadog/dashboard.h"
#include "datadog/monitor.h"
#include "ddquery/parse.h"
#include "ddquery/tree.h"
#include "support/process.h"

namespace dashlift::ddquery {
namespace {

namespace fs = std::filesystem;
using testing::AcceptedCorpusFiles;
using testing::Slurp;

std::string noSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

struct Text {
  std::string where;
  std::string text;
  bool monitor = false;
};

void collect(const std::vector<datadog::Widget>& widgets, const std::string& file,
             std::vector<Text>* out) {
  for (const datadog::Widget& w : widgets) {
    for (const datadog::Request& r : w.Definition.Requests) {
      if (!r.Q.empty()) out->push_back({file + " q", r.Q});
      for (const datadog::Query& q : r.Queries) {
        if ((q.DataSource == "metrics" || q.DataSource.empty()) && !q.Query.empty()) {
          out->push_back({file + " " + q.Name, q.Query});
        }
      }
      for (const datadog::Formula& f : r.Formulas) {
        if (!f.Formula.empty()) out->push_back({file + " formula", f.Formula});
      }
    }
    collect(w.Definition.Widgets, file, out);
  }
}

TEST(DdQueryCorpusTest, EveryMetricQueryParsesAndPrintsBack) {
  std::vector<Text> texts;
  for (const fs::path& p : AcceptedCorpusFiles("dashboards")) {
    const StatusOr<datadog::Dashboard> d = datadog::ParseDashboard(Slurp(p.string()));
    if (!d.ok()) continue;
    collect(d->Widgets, p.filename().string(), &texts);
  }
  for (const fs::path& p : AcceptedCorpusFiles("monitors")) {
    const StatusOr<datadog::Monitor> m = datadog::ParseMonitor(Slurp(p.string()));
    if (!m.ok()) continue;
    const datadog::Monitor mon = datadog::Unwrap(*m);
    if ((mon.Type == "metric alert" || mon.Type == "query alert") && !mon.Query.empty()) {
      texts.push_back({p.filename().string(), mon.Query, true});
    }
  }
  if (texts.empty()) GTEST_SKIP() << "no corpus at " << testing::CorpusDir();

  size_t parsed = 0;
  std::map<std::string, std::vector<std::string>> failures;  // reason -> texts
  for (const Text& t : texts) {
    std::string printed;
    if (t.monitor) {
      const StatusOr<Monitor> m = ParseMonitor(t.text);
      if (!m.ok()) {
        failures[m.status().message()].push_back(t.where + ": " + t.text);
        continue;
      }
      printed = PrintMonitor(*m);
      const StatusOr<Monitor> again = ParseMonitor(printed);
      ASSERT_TRUE(again.ok()) << printed;
      EXPECT_EQ(*again, *m) << printed;
    } else {
      const StatusOr<Node> n = Parse(t.text);
      if (!n.ok()) {
        failures[n.status().message()].push_back(t.where + ": " + t.text);
        continue;
      }
      printed = Print(*n);
      const StatusOr<Node> again = Parse(printed);
      ASSERT_TRUE(again.ok()) << printed;
      EXPECT_EQ(*again, *n) << printed;
    }
    EXPECT_EQ(noSpace(printed), noSpace(t.text)) << t.where;
    ++parsed;
  }
  std::cout << "corpus metric queries: " << texts.size() << ", parsed " << parsed << "\n";
  for (const auto& [reason, list] : failures) {
    std::cout << "  " << list.size() << " x " << reason << "\n";
    for (const std::string& s : list) std::cout << "      " << s << "\n";
  }
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace dashlift::ddquery
