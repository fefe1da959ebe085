// Datadog's notification templates ({{host.name}}, {{value}},
// {{#is_alert}}...{{/is_alert}}) in monitor names and messages, as the text
// of one Grafana alert rule. Datadog renders a message per notification; a
// rule has one text, shown while it fires, so conditional blocks are decided
// for a firing alert of the rule's severity: is_alert (critical rule) or
// is_warning (warning rule) hold; recovery, no-data, renotify and
// transition blocks do not; blocks that test tags (is_match, ...) keep their
// content. Variables without a counterpart stay visible as written
// ({{host.ip}}), its braces printed by a string action where the text is a
// template.
// Pure; never fails.
#ifndef DASHLIFT_ALERTS_MESSAGE_TEMPLATE_H_
#define DASHLIFT_ALERTS_MESSAGE_TEMPLATE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dashlift::alerts {

// Grafana's template text for the alert's value: block B, the query reduced
// to one number.
inline constexpr std::string_view kGrafanaValueRef = "{{ $values.B.Value }}";
// The same in a Prometheus rule file.
inline constexpr std::string_view kPrometheusValueRef = "{{ $value }}";
// Template text that prints "{{": how a variable with no counterpart is kept.
inline constexpr std::string_view kLiteralBraces = R"({{"{{"}})";

struct MessageContext {
  bool warning = false;                 // the warning rule; else the critical one
  std::optional<double> threshold;      // {{threshold}}
  std::optional<double> warnThreshold;  // {{warn_threshold}}
  // A tag key to the label the rule's series carry it as.
  std::function<std::string(std::string_view)> label;
};

// text as annotation text (the summary): blocks decided, {{tag.name}} as
// {{ $labels.<label> }}, {{value}} as kGrafanaValueRef, thresholds as
// numbers, other variables as written with each "{{" as kLiteralBraces.
// Text without "{{" comes back unchanged.
std::string AnnotationText(std::string_view text, const MessageContext& ctx);

// A notification message as the description annotation: lines holding only
// an @-mention removed, trimmed, rendered as AnnotationText, then cut so that
// it has at most maxBytes bytes with its "..." mark, at a character boundary
// and never inside a template action or a number it wrote.
std::string DescriptionText(std::string_view text, const MessageContext& ctx, size_t maxBytes);

// text as a rule title, which Grafana does not render as a template: blocks
// decided, {{tag.name}} as "[<label>]" (just <label> when already between
// brackets), thresholds as numbers, other variables as written, trimmed.
// Text without "{{" comes back unchanged.
std::string TitleText(std::string_view text, const MessageContext& ctx);

// An annotation written by AnnotationText in a Prometheus rule file: the
// value reference as kPrometheusValueRef.
std::string PrometheusAnnotation(std::string_view text);

}  // namespace dashlift::alerts

#endif  // DASHLIFT_ALERTS_MESSAGE_TEMPLATE_H_
