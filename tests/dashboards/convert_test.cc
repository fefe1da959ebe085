#include "dashboards/convert.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "grafana/dashboard.h"
#include "json/writer.h"
#include "base/files.h"
#include "support/process.h"

namespace dashlift::dashboards {
namespace {

grafana::Target T(const std::string& expr, const std::string& legend = "__auto") {
  grafana::Target t;
  t.Backend = translate::Backend::kPrometheus;
  t.Expr = expr;
  t.LegendFormat = legend;
  t.RefID = "Z";
  return t;
}

datadog::Widget W(const std::string& type, const std::string& title = "") {
  datadog::Widget w;
  w.Definition.Type = type;
  w.Definition.Title = title;
  return w;
}

TEST(ConvertTest, EmptyDashboardIsStillComplete) {
  datadog::Dashboard dd;
  Result r = Convert(dd, translate::BuiltinCatalog());
  EXPECT_EQ(r.TotalTargets, 0);
  EXPECT_EQ(r.Converted, 0);
  EXPECT_EQ(r.TODOs, 0);
  const grafana::Dashboard& g = r.Dashboard;
  EXPECT_TRUE(g.Panels.empty());
  ASSERT_EQ(g.Annotations.List.size(), 1u);
  EXPECT_EQ(g.Tags, (std::vector<std::string>{"kubernetes", "dashlifted"}));
  EXPECT_EQ(g.Templating.List.size(), 2u);
  EXPECT_EQ(g.Time.From, "now-1h");
  EXPECT_EQ(g.Time.To, "now");
  EXPECT_EQ(g.UID, "");
  json::Value v = grafana::ToJSON(g);
  EXPECT_TRUE(v["panels"].is_null());
  EXPECT_TRUE(v["id"].is_null());
  EXPECT_EQ(json::Write(v["links"]).value(), "[]");
  EXPECT_EQ(json::Write(v["timepicker"]).value(), "{}");
  EXPECT_EQ(v["description"], "");
}

TEST(ConvertTest, FillsTheFixedSettings) {
  datadog::Dashboard dd;
  dd.Title = "Kubernetes / Pods (Prod)";
  dd.Description = "pods";
  Result r = Convert(dd, translate::BuiltinCatalog());
  const grafana::Dashboard& g = r.Dashboard;
  EXPECT_EQ(g.Title, dd.Title);
  EXPECT_EQ(g.Description, "pods");
  EXPECT_EQ(g.UID, "kubernetes-pods-prod");
  EXPECT_TRUE(g.Editable);
  EXPECT_EQ(g.Refresh, "30s");
  EXPECT_EQ(g.SchemaVersion, 39);
  EXPECT_EQ(g.Timezone, "browser");
  EXPECT_EQ(g.Version, 1);
  const grafana::Annotation& a = g.Annotations.List[0];
  EXPECT_EQ(a.BuiltIn, 1);
  EXPECT_EQ(a.Name, "Annotations & Alerts");
  EXPECT_EQ(a.IconColor, "rgba(0,211,255,1)");
  EXPECT_EQ(a.Datasource, (json::Object{{"type", "grafana"}, {"uid", "-- Grafana --"}}));
}

TEST(ConvertTest, IdsRunDepthFirstAndCountsCoverAllPanels) {
  datadog::Dashboard dd;
  datadog::Widget group = W("group", "A");
  datadog::Widget check = W("check_status", "up");
  check.Definition.Check = "kubernetes.kubelet.check";
  datadog::Widget todoCheck = W("check_status", "other");
  todoCheck.Definition.Check = "custom.check";
  group.Definition.Widgets = {check, W("list_stream")};
  dd.Widgets = {group, todoCheck, W("slo", "budget")};
  Result r = Convert(dd, translate::BuiltinCatalog());
  const auto& panels = r.Dashboard.Panels;
  ASSERT_EQ(panels.size(), 5u);
  for (size_t i = 0; i < panels.size(); ++i) EXPECT_EQ(panels[i].ID, static_cast<int64_t>(i + 1));
  EXPECT_EQ(panels[0].Type, "row");
  EXPECT_EQ(panels[4].Type, "text");
  EXPECT_EQ(r.TotalTargets, 3);
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(r.TODOs, 1);
  EXPECT_TRUE(panels[3].Targets[0].Hide);
  EXPECT_FALSE(panels[1].Targets[0].Hide);
}

// Giving the records up (they are freed as they are converted) must not
// change a byte: positions are laid out before any record goes.
TEST(ConvertTest, RecordsGivenUpConvertTheSame) {
  std::vector<datadog::Dashboard> boards;
  datadog::Dashboard small;
  datadog::Widget group = W("group", "A");
  group.Layout = {0, 0, 12, 4};
  datadog::Widget note = W("note", "n");
  note.Layout = {12, 0, 12, 2};
  group.Definition.Widgets = {W("timeseries", "in"), W("check_status", "up")};
  small.Widgets = {group, note, W("slo", "budget")};
  boards.push_back(small);
  const std::string corpus = testing::CorpusDir() + "/dashboards";
  if (std::filesystem::is_directory(corpus)) {
    for (const auto& e : std::filesystem::directory_iterator(corpus)) {
      StatusOr<std::string> raw = ReadFile(e.path().string());
      ASSERT_TRUE(raw.ok());
      StatusOr<datadog::Dashboard> dd = datadog::ParseDashboard(*raw);
      if (dd.ok()) boards.push_back(*std::move(dd));
    }
  }
  for (datadog::Dashboard& dd : boards) {
    StatusOr<std::string> kept = grafana::WriteDashboard(Convert(dd, translate::BuiltinCatalog()).Dashboard);
    StatusOr<std::string> spent =
        grafana::WriteDashboard(Convert(std::move(dd), translate::BuiltinCatalog()).Dashboard);
    ASSERT_TRUE(kept.ok() && spent.ok());
    EXPECT_EQ(*kept, *spent) << dd.Title;
  }
}

TEST(NormalizeTargetsTest, DropsRepeatsRenumbersAndHidesTodos) {
  grafana::Target todo = T("# TODO: untranslatable");
  todo.Todo = translate::Todo{translate::Reason::kParse, "untranslatable", {}};
  // Only the outcome hides a target, not text that looks like a TODO.
  const std::vector<grafana::Target> in = {
      T("rate(x[5m])", "first"), todo, T("rate(x[5m])", "second"), T("rate(y[5m]) # TODO"),
  };
  const std::vector<grafana::Target> out = normalizeTargets(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Expr, "rate(x[5m])");
  EXPECT_EQ(out[0].LegendFormat, "first");  // the first of a repeated expression stays
  EXPECT_EQ(out[1].Expr, "# TODO: untranslatable");
  EXPECT_EQ(out[2].Expr, "rate(y[5m]) # TODO");
  EXPECT_EQ(out[0].RefID, "A");
  EXPECT_EQ(out[1].RefID, "B");
  EXPECT_EQ(out[2].RefID, "C");
  EXPECT_FALSE(out[0].Hide);
  EXPECT_TRUE(out[1].Hide);
  EXPECT_FALSE(out[2].Hide);
  // The input is left alone.
  EXPECT_EQ(in[0].RefID, "Z");
  EXPECT_FALSE(in[1].Hide);
  EXPECT_TRUE(normalizeTargets({}).empty());
}

TEST(NormalizeTargetsTest, ExpressionsCompareExactly) {
  const auto out = normalizeTargets({T("up"), T("UP"), T("up "), T("up")});
  EXPECT_EQ(out.size(), 3u);
  grafana::Target hidden = T("up");
  hidden.Hide = true;  // a target already hidden stays hidden
  EXPECT_TRUE(normalizeTargets({hidden})[0].Hide);
}

TEST(NormalizeTargetsTest, TwentySeventhTargetIsLetteredBracket) {
  std::vector<grafana::Target> in;
  for (int i = 0; i < 27; ++i) in.push_back(T("m" + std::to_string(i)));
  const auto out = normalizeTargets(in);
  EXPECT_EQ(out[25].RefID, "Z");
  EXPECT_EQ(out[26].RefID, "[");
}

TEST(SlugifyTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Kubernetes / Pods (Prod)", "kubernetes-pods-prod"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {"--Ops--", "ops"},
      {"\xc3\x9c" "bersicht", "bersicht"},
      {"", ""},
      {"!!!", ""},
      {"a\xc3\xa9" "b", "a-b"},
      {"Redis 6.x \xe2\x80\x94 Overview", "redis-6-x-overview"},
      // The cut can leave a dash at the end.
      {std::string(39, 'a') + " b", std::string(39, 'a') + "-"},
      // Letters whose lower case is ASCII.
      {"\xe2\x84\xaa" "ube \xc4\xb0" "O", "kube-io"},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

TEST(RefIdTest, Table) {
  EXPECT_EQ(refID(0), "A");
  EXPECT_EQ(refID(1), "B");
  EXPECT_EQ(refID(25), "Z");
  EXPECT_EQ(refID(26), "[");
  EXPECT_EQ(refID(62), "\x7f");
  EXPECT_EQ(refID(63), "\xc2\x80");  // past ASCII: the character, UTF-8 encoded
}

TEST(TrimSpaceTest, Table) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe2\x80\x83x\xe2\x80\xa8"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // an invalid byte is not white space
  // Unicode space behind ASCII space, and text that ends outside ASCII.
  EXPECT_EQ(TrimSpace(" \xc2\xa0x y\xc2\xa0 \n"), "x y");
  EXPECT_EQ(TrimSpace("\t\xc3\xa9t\xc3\xa9 "), "\xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace dashlift::dashboards
