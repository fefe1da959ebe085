#include "alerts/message_template.h"

#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "json/writer.h"
#include "translate/catalog.h"

namespace dashlift::alerts {
namespace {

constexpr std::string_view kEllipsis = "...";

// A line holding nothing but one notification handle.
const RE2& reMentionLine() {
  static const RE2 re(R"((?m)^@\S+\s*$)");
  return re;
}

// One {{...}} (or {{{...}}}) found in a text.
struct Tag {
  size_t begin = 0;
  size_t end = 0;         // past the closing braces
  std::string_view body;  // between the braces, trimmed
  bool closed = false;    // false: "{{" with no "}}" after it
};

Tag findTag(std::string_view s, size_t from) {
  Tag t;
  t.begin = s.find("{{", from);
  if (t.begin == std::string_view::npos) return t;
  if (s.substr(t.begin, 3) == "{{{") {
    if (const size_t close = s.find("}}}", t.begin + 3); close != std::string_view::npos) {
      t.body = TrimSpace(s.substr(t.begin + 3, close - t.begin - 3));
      t.end = close + 3;
      t.closed = true;
      return t;
    }
  }
  if (const size_t close = s.find("}}", t.begin + 2); close != std::string_view::npos) {
    t.body = TrimSpace(s.substr(t.begin + 2, close - t.begin - 2));
    t.end = close + 2;
    t.closed = true;
    return t;
  }
  t.end = t.begin + 2;
  return t;
}

enum class Cond { kTrue, kFalse, kUnknown };

// Conditions that never hold while a rule fires.
constexpr std::string_view kNeverWhileFiring[] = {
    "is_recovery",         "is_alert_recovery",   "is_warning_recovery", "is_no_data",
    "is_no_data_recovery", "is_renotify",         "is_alert_to_warning", "is_warning_to_alert",
};

Cond condition(std::string_view name, bool warning) {
  if (name == "is_alert") return warning ? Cond::kFalse : Cond::kTrue;
  if (name == "is_warning") return warning ? Cond::kTrue : Cond::kFalse;
  for (std::string_view n : kNeverWhileFiring) {
    if (n == name) return Cond::kFalse;
  }
  return Cond::kUnknown;  // is_match and other tests of tags
}

struct Section {
  std::string_view name;
  bool shown = true;
  bool known = true;
};

std::string_view firstWord(std::string_view s) {
  s = TrimSpace(s);
  const size_t end = s.find_first_of(" \t\n\r");
  return end == std::string_view::npos ? s : s.substr(0, end);
}

// text with its blocks decided and comments dropped; the variables left
// are written back as {{name}}, and a "{{" without "}}" is dropped.
std::string decideBlocks(std::string_view text, bool warning) {
  std::string out;
  std::vector<Section> open;
  auto shown = [&] {
    for (const Section& s : open) {
      if (!s.shown) return false;
    }
    return true;
  };
  size_t pos = 0;
  for (;;) {
    const Tag t = findTag(text, pos);
    if (t.begin == std::string_view::npos) {
      if (shown()) out.append(text.substr(pos));
      return out;
    }
    if (shown()) out.append(text.substr(pos, t.begin - pos));
    pos = t.end;
    if (!t.closed) continue;
    const std::string_view body = t.body;
    const char lead = body.empty() ? ' ' : body.front();
    if (lead == '#' || lead == '^') {
      const std::string_view name = firstWord(body.substr(1));
      const Cond c = condition(name, warning);
      Section s{name, true, c != Cond::kUnknown};
      if (c != Cond::kUnknown) s.shown = (c == Cond::kTrue) != (lead == '^');
      open.push_back(s);
    } else if (lead == '/') {
      const std::string_view name = firstWord(body.substr(1));
      for (size_t i = open.size(); i > 0; --i) {
        if (open[i - 1].name == name) {
          open.resize(i - 1);
          break;
        }
      }
    } else if (body == "else") {
      // An unknown test keeps its first branch only.
      if (!open.empty()) open.back().shown = open.back().known ? !open.back().shown : false;
    } else if (lead != '!' && shown()) {
      out += "{{";
      out.append(body);
      out += "}}";
    }
  }
}

std::string number(const std::optional<double>& v) {
  return v ? json::FormatFloat(*v) : std::string();
}

// The label a {{<tag>.name}} variable stands for; empty when body is no such
// variable or names no usable label.
std::string tagLabel(std::string_view body, const MessageContext& ctx) {
  constexpr std::string_view kName = ".name";
  if (!body.ends_with(kName) || body.size() == kName.size()) return "";
  std::string_view tag = body.substr(0, body.size() - kName.size());
  if (tag.size() >= 2 && tag.front() == '[' && tag.back() == ']') tag = tag.substr(1, tag.size() - 2);
  if (!tag.empty() && tag.front() == '@') tag.remove_prefix(1);
  if (tag.empty() || !ctx.label) return "";
  std::string label = ctx.label(tag);
  return translate::IsLabelName(label) ? label : "";
}

enum class Target { kAnnotation, kTitle };

// text with each {{variable}} replaced; a "{{" without "}}" is dropped.
std::string substitute(std::string_view text, const MessageContext& ctx, Target target) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const Tag t = findTag(text, pos);
    if (t.begin == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, t.begin - pos));
    pos = t.end;
    if (!t.closed) continue;
    if (t.body == "value") {
      if (target == Target::kAnnotation) out.append(kGrafanaValueRef);
    } else if (t.body == "threshold") {
      out += number(ctx.threshold);
    } else if (t.body == "warn_threshold") {
      out += number(ctx.warnThreshold);
    } else if (const std::string label = tagLabel(t.body, ctx); !label.empty()) {
      out += target == Target::kAnnotation ? "{{ $labels." + label + " }}" : "[" + label + "]";
    }
  }
}

}  // namespace

std::string AnnotationText(std::string_view text, const MessageContext& ctx) {
  return substitute(decideBlocks(text, ctx.warning), ctx, Target::kAnnotation);
}

std::string DescriptionText(std::string_view text, const MessageContext& ctx, size_t maxBytes) {
  std::string s = decideBlocks(text, ctx.warning);
  RE2::GlobalReplace(&s, reMentionLine(), "");
  s = std::string(TrimSpace(s));
  if (maxBytes > kEllipsis.size()) s = Truncate(s, maxBytes, maxBytes - kEllipsis.size(), kEllipsis);
  return substitute(s, ctx, Target::kAnnotation);
}

std::string TitleText(std::string_view text, const MessageContext& ctx) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  return std::string(TrimSpace(substitute(decideBlocks(text, ctx.warning), ctx, Target::kTitle)));
}

std::string PrometheusAnnotation(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(kGrafanaValueRef, pos)) != std::string_view::npos;) {
    out.append(text.substr(pos, at - pos));
    out.append(kPrometheusValueRef);
    pos = at + kGrafanaValueRef.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace dashlift::alerts
