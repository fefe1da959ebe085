#include "alerts/message_template.h"

#include <utility>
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

// A Datadog variable with no counterpart, kept as written so that the text
// shows where a value is missing. In a template its braces are printed by
// a string action ({{"{{"}}host.ip}} renders as {{host.ip}}); a title is
// shown as is.
std::string keptVariable(std::string_view body, Target target) {
  const std::string original = "{{" + std::string(body) + "}}";
  if (target == Target::kTitle) return original;
  std::string out;
  for (size_t i = 0; i < original.size(); ++i) {
    if (original.compare(i, 2, "{{") == 0) {
      out += kLiteralBraces;
      ++i;
    } else {
      out.push_back(original[i]);
    }
  }
  return out;
}

// A text written by substitute, with the spans that must stay whole: each
// template action it wrote, which a cut must not split.
struct Rendered {
  std::string text;
  std::vector<std::pair<size_t, size_t>> atoms;  // [begin, end) in text

  void Add(std::string_view s, bool atom) {
    if (atom && !s.empty()) atoms.emplace_back(text.size(), text.size() + s.size());
    text.append(s);
  }
};

// text with each {{variable}} replaced; a "{{" without "}}" is dropped.
Rendered substitute(std::string_view text, const MessageContext& ctx, Target target) {
  Rendered out;
  const bool annotation = target == Target::kAnnotation;
  size_t pos = 0;
  for (;;) {
    const Tag t = findTag(text, pos);
    if (t.begin == std::string_view::npos) {
      out.Add(text.substr(pos), false);
      return out;
    }
    out.Add(text.substr(pos, t.begin - pos), false);
    pos = t.end;
    if (!t.closed) continue;
    if (t.body == "value") {
      out.Add(annotation ? std::string(kGrafanaValueRef) : keptVariable(t.body, target), true);
    } else if (t.body == "threshold") {
      out.Add(number(ctx.threshold), true);
    } else if (t.body == "warn_threshold") {
      out.Add(number(ctx.warnThreshold), true);
    } else if (const std::string label = tagLabel(t.body, ctx); !label.empty()) {
      if (annotation) {
        out.Add("{{ $labels." + label + " }}", true);
      } else if (out.text.ends_with('[') && text.substr(pos).starts_with(']')) {
        out.Add(label, false);  // already bracketed: [{{x.name}}] is [<label>], not [[<label>]]
      } else {
        out.Add("[" + label + "]", false);
      }
    } else {
      out.Add(keptVariable(t.body, target), true);
    }
  }
}

// The longest start of s.text that, with mark after it, has at most maxBytes
// bytes, ends at a character boundary and splits no atom; then mark.
std::string cut(const Rendered& s, size_t maxBytes, std::string_view mark) {
  if (s.text.size() <= maxBytes) return s.text;
  if (maxBytes < mark.size()) return "";
  size_t end = maxBytes - mark.size();
  while (end > 0 && (static_cast<unsigned char>(s.text[end]) & 0xC0) == 0x80) --end;
  for (const auto& [begin, atomEnd] : s.atoms) {
    if (begin < end && end < atomEnd) end = begin;
  }
  return s.text.substr(0, end) + std::string(mark);
}

}  // namespace

std::string AnnotationText(std::string_view text, const MessageContext& ctx) {
  return substitute(decideBlocks(text, ctx.warning), ctx, Target::kAnnotation).text;
}

std::string DescriptionText(std::string_view text, const MessageContext& ctx, size_t maxBytes) {
  std::string s = decideBlocks(text, ctx.warning);
  RE2::GlobalReplace(&s, reMentionLine(), "");
  return cut(substitute(TrimSpace(s), ctx, Target::kAnnotation), maxBytes, kEllipsis);
}

std::string TitleText(std::string_view text, const MessageContext& ctx) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  return std::string(TrimSpace(substitute(decideBlocks(text, ctx.warning), ctx, Target::kTitle).text));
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
