#include "alerts/message_template.h"

#include <gtest/gtest.h>

#include "translate/catalog.h"

namespace dashlift::alerts {
namespace {

MessageContext Ctx(bool warning = false) {
  MessageContext c;
  c.warning = warning;
  c.threshold = 90;
  c.warnThreshold = 75.5;
  c.label = [](std::string_view tag) { return translate::BuiltinCatalog().Label(tag); };
  return c;
}

struct Case {
  std::string in;
  std::string want;
};

TEST(AnnotationTextTest, VariablesBecomeGrafanaTemplates) {
  const Case cases[] = {
      {"No templates at all", "No templates at all"},
      {"  spaces kept  ", "  spaces kept  "},
      {"Memory on {{node.name}}", "Memory on {{ $labels.node }}"},
      // host is the node label; dotted and bracketed tags become label names.
      {"{{host.name}} / {{ host.name }}", "{{ $labels.node }} / {{ $labels.node }}"},
      {"{{kube_namespace.name}}/{{pod_name.name}}", "{{ $labels.namespace }}/{{ $labels.pod }}"},
      {"{{service.version.name}}", "{{ $labels.service_version }}"},
      {"{{[@network.client.ip].name}}", "{{ $labels.network_client_ip }}"},
      {"at {{value}}, over {{threshold}} (warn {{warn_threshold}})",
       "at {{ $values.B.Value }}, over 90 (warn 75.5)"},
      {"{{{value}}}", "{{ $values.B.Value }}"},
      // No counterpart: kept as written, printed by a string action; comments go.
      {"ID: {{host.host}} is higher", "ID: {{\"{{\"}}host.host}} is higher"},
      {"since {{last_triggered_at}} for {{ triggered_duration_sec }}s",
       "since {{\"{{\"}}last_triggered_at}} for {{\"{{\"}}triggered_duration_sec}}s"},
      {"{{host.ip}} {{! a comment }}", "{{\"{{\"}}host.ip}} "},
      {"{{.name}}", "{{\"{{\"}}.name}}"},
      // Every "{{" of it: none is left for Grafana to read as an action.
      {"{{ a {{ b }}", R"({{"{{"}}a {{"{{"}} b}})"},
      // Already between brackets: the label, bracketed once.
      {"[{{kube_cluster_name.name}}] down", "[{{ $labels.cluster }}] down"},
      // A brace pair with no end is dropped, the rest kept.
      {"open {{host.name", "open host.name"},
      {"a }} b", "a }} b"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnnotationText(c.in, Ctx()), c.want) << c.in;
}

TEST(AnnotationTextTest, BlocksAreDecidedForTheFiringRule) {
  const struct {
    std::string in;
    std::string critical;
    std::string warning;
  } cases[] = {
      {"{{#is_alert}}CPU high{{/is_alert}}{{#is_recovery}}ok again{{/is_recovery}}", "CPU high",
       ""},
      {"{{#is_warning}}W{{/is_warning}}{{^is_warning}}not W{{/is_warning}}", "not W", "W"},
      {"{{^is_recovery}}firing{{/is_recovery}}", "firing", "firing"},
      {"{{#is_no_data}}gone{{/is_no_data}}{{#is_renotify}}again{{/is_renotify}}"
       "{{#is_alert_recovery}}r{{/is_alert_recovery}}{{#is_warning_to_alert}}t{{/is_warning_to_alert}}",
       "", ""},
      // Tests of tags cannot be decided: the first branch stays.
      {R"({{#is_match "env" "prod"}}page{{else}}ticket{{/is_match}})", "page", "page"},
      {"{{#is_alert}}A{{else}}not A{{/is_alert}}", "A", "not A"},
      // Nesting: an inner block inside a hidden one stays hidden.
      {"{{#is_recovery}}{{#is_alert}}x{{/is_alert}}{{/is_recovery}}y", "y", "y"},
      {"{{#is_alert}}{{host.name}} at {{value}}{{/is_alert}}",
       "{{ $labels.node }} at {{ $values.B.Value }}", ""},
      // Unbalanced tags do not throw content away.
      {"{{/is_alert}}kept{{#is_alert}}open", "keptopen", "kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnnotationText(c.in, Ctx(false)), c.critical) << c.in;
    EXPECT_EQ(AnnotationText(c.in, Ctx(true)), c.warning) << c.in;
  }
}

TEST(DescriptionTextTest, MentionsTrimAndCutWithoutSplittingATemplate) {
  const Case cases[] = {
      {"{{#is_alert}}CPU high{{/is_alert}} {{#is_recovery}}ok{{/is_recovery}}", "CPU high"},
      {"Disk full on {{host.name}}\n@pagerduty-infra\n@slack-ops", "Disk full on {{ $labels.node }}"},
      {"Notify @slack-ops now", "Notify @slack-ops now"},
      {"Disk full\n@pagerduty-infra  \n\n@slack-ops\n", "Disk full"},
      {"  \n  padded \t\n", "padded"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescriptionText(c.in, Ctx(), 200), c.want) << c.in;

}

// The description is rendered, then cut: the limit holds for what Grafana
// stores, with the mark, at a character boundary, and no action or number
// that rendering wrote is split.
TEST(DescriptionTextTest, CutAfterRendering) {
  const std::string x190(190, 'x');
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {std::string(250, 'x'), 200, std::string(197, 'x') + "..."},
      {std::string(200, 'y'), 200, std::string(200, 'y')},
      // 180 + 13 Datadog bytes fit, the 198 rendered ones too.
      {std::string(180, 'x') + "{{host.name}}", 200, std::string(180, 'x') + "{{ $labels.node }}"},
      // 185 + 13 Datadog bytes would fit; the 203 rendered ones do not.
      {std::string(185, 'x') + "{{host.name}}", 200, std::string(185, 'x') + "..."},
      {x190 + " {{host.name}}", 200, x190 + " ..."},
      {x190 + " {{host.ip}}", 200, x190 + " ..."},
      {std::string(195, 'x') + " {{threshold}}0000", 200, std::string(195, 'x') + " ..."},
      // A two-byte character across the cut goes whole.
      {std::string(196, 'x') + "\u00e9\u00e9\u00e9", 200, std::string(196, 'x') + "..."},
      {std::string(195, 'x') + "\u00e9\u00e9\u00e9", 200, std::string(195, 'x') + "\u00e9..."},
      {"\u65e5\u672c\u8a9e", 6, "\u65e5..."},
      {"\u65e5\u672c\u8a9e", 5, "..."},
      {"abcdef", 2, ""},
  };
  for (const auto& c : cases) {
    const std::string got = DescriptionText(c.in, Ctx(), c.max);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), c.max) << c.in;
  }
}

TEST(TitleTextTest, TitlesAreNotTemplates) {
  const Case cases[] = {
      {"Memory on {{node.name}}", "Memory on [node]"},
      {"{{#is_alert}}Down{{/is_alert}}{{#is_warning}}Slow{{/is_warning}}: {{host.name}}",
       "Down: [node]"},
      // Nothing a title can show in place of these: they stay as written.
      {"CPU {{value}} over {{threshold}} ", "CPU {{value}} over 90"},
      {"Device {{host.host}} is busy", "Device {{host.host}} is busy"},
      // Already between brackets: bracketed once, not [[cluster]].
      {"[{{kube_cluster_name.name}}] {{pod_name.name}} down", "[cluster] [pod] down"},
      {"[ {{host.name}}] [{{host.name}} ]", "[ [node]] [[node] ]"},
      {" no templates ", " no templates "},
  };
  for (const Case& c : cases) EXPECT_EQ(TitleText(c.in, Ctx()), c.want) << c.in;
}

TEST(PrometheusAnnotationTest, ValueReference) {
  EXPECT_EQ(PrometheusAnnotation("{{ $labels.node }} at {{ $values.B.Value }}, {{ $values.B.Value }}"),
            "{{ $labels.node }} at {{ $value }}, {{ $value }}");
  EXPECT_EQ(PrometheusAnnotation("plain"), "plain");
}

}  // namespace
}  // namespace dashlift::alerts
