/*
 * Carries the look of a Datadog widget over to a Grafana panel: its unit, marker lines and
 * conditional colours. applyDisplay drives the work and picks the settings by the panel's Type, so
 * the type must be set before it is called. Units come from widgetUnit, marker lines from
 * markerLines, and colour steps from widgetFormats followed by formatThresholds. The helpers keep
 * no changing state and look names up in small constant tables. Content that cannot be expressed
 * gives an empty result or a neutral colour, not an error.
 */
#include "dashboards/display.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <re2/re2.h>

namespace dashlift::dashboards {
namespace {

// The name and the per part form the key together: byte with no per part is "bytes", but byte per
// second is "binBps".
struct CanonicalUnit {
  std::string_view name;
  std::string_view per;  // per_unit_name, "" for none
  std::string_view grafana;
};

// Datadog's canonical units that Grafana has a unit for. Bytes scale in
// binary steps as Datadog's byte family does (KiB, MiB); its decimal family
// and the SI names get Grafana's SI units. Bit rates are SI, as networks
// count them.
constexpr CanonicalUnit kCanonicalUnits[] = {
    {"bit", "", "bits"},
    {"byte", "", "bytes"},
    {"byte_in_binary_bytes_family", "", "bytes"},
    {"byte_in_decimal_bytes_family", "", "decbytes"},
    {"kibibyte", "", "kbytes"},
    {"mebibyte", "", "mbytes"},
    {"gibibyte", "", "gbytes"},
    {"tebibyte", "", "tbytes"},
    {"pebibyte", "", "pbytes"},
    {"kilobyte", "", "deckbytes"},
    {"megabyte", "", "decmbytes"},
    {"gigabyte", "", "decgbytes"},
    {"terabyte", "", "dectbytes"},
    {"petabyte", "", "decpbytes"},
    {"bit", "second", "bps"},
    {"byte", "second", "binBps"},
    {"byte_in_binary_bytes_family", "second", "binBps"},
    {"byte_in_decimal_bytes_family", "second", "Bps"},
    {"kibibyte", "second", "KiBs"},
    {"mebibyte", "second", "MiBs"},
    {"gibibyte", "second", "GiBs"},
    {"kilobyte", "second", "KBs"},
    {"megabyte", "second", "MBs"},
    {"gigabyte", "second", "GBs"},
    {"packet", "second", "pps"},
    {"nanosecond", "", "ns"},
    {"microsecond", "", "\u00b5s"},
    {"millisecond", "", "ms"},
    {"second", "", "s"},
    {"minute", "", "m"},
    {"hour", "", "h"},
    {"day", "", "d"},
    {"percent", "", "percent"},
    {"fraction", "", "percentunit"},
    {"request", "second", "reqps"},
    {"request", "minute", "reqpm"},
    {"operation", "second", "ops"},
    {"operation", "minute", "opm"},
    {"read", "second", "rps"},
    {"read", "minute", "rpm"},
    {"write", "second", "wps"},
    {"write", "minute", "wpm"},
    {"event", "second", "eps"},
    {"event", "minute", "epm"},
    {"message", "second", "mps"},
    {"message", "minute", "mpm"},
    {"record", "second", "recps"},
    {"record", "minute", "recpm"},
    {"row", "second", "rowsps"},
    {"row", "minute", "rowspm"},
    {"hertz", "", "hertz"},
    {"dollar", "", "currencyUSD"},
    {"euro", "", "currencyEUR"},
    {"watt", "", "watt"},
    {"kilowatt", "", "kwatt"},
    {"volt", "", "volt"},
    {"ampere", "", "amp"},
};

// Keys must be lower case, because customUnit lowers the typed text before comparing; a key with a
// capital would not match.
struct CustomUnitText {
  std::string_view text;  // lower case
  std::string_view grafana;
};

// Unit texts people type into custom_unit or a custom label.
constexpr CustomUnitText kCustomUnits[] = {
    {"%", "percent"},
    {"percent", "percent"},
    {"ns", "ns"},
    {"\u00b5s", "\u00b5s"},  // micro sign
    {"\u03bcs", "\u00b5s"},  // Greek mu
    {"us", "\u00b5s"},
    {"ms", "ms"},
    {"s", "s"},
    {"sec", "s"},
    {"secs", "s"},
    {"second", "s"},
    {"seconds", "s"},
    {"min", "m"},
    {"mins", "m"},
    {"minutes", "m"},
    {"h", "h"},
    {"hr", "h"},
    {"hrs", "h"},
    {"hours", "h"},
    {"days", "d"},
    {"bytes", "bytes"},
    {"bps", "bps"},
    {"kbps", "Kbits"},
    {"mbps", "Mbits"},
    {"gbps", "Gbits"},
    {"req/s", "reqps"},
    {"ops/s", "ops"},
    {"msg/s", "mps"},
    {"$", "currencyUSD"},
};

struct PaletteColor {
  std::string_view palette;
  std::string_view color;
};

// Conditional-format palettes to Grafana colours; custom_bg and custom_text
// take the format's own colour when it has one.
constexpr PaletteColor kPaletteColors[] = {
    {"white_on_green", "green"},
    {"white_on_yellow", "yellow"},
    {"white_on_red", "red"},
    {"white_on_gray", "gray"},
    {"green_on_white", "green"},
    {"yellow_on_white", "yellow"},
    {"red_on_white", "red"},
    {"black_on_light_green", "light-green"},
    {"black_on_light_yellow", "light-yellow"},
    {"black_on_light_red", "light-red"},
    {"transparent_to_green", "green"},
    {"custom_bg", "text"},
    {"custom_text", "blue"},
};

struct SeverityColor {
  std::string_view severity;
  std::string_view color;
};

// The first word of a marker's display type.
constexpr SeverityColor kSeverityColors[] = {
    {"error", "red"},
    {"warning", "yellow"},
    {"ok", "green"},
    {"info", "blue"},
};

// Strips blanks and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only. The bytes of a UTF-8 micro sign or Greek mu pass through intact, so
// those spellings still match the unit table.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A custom palette without its own colour falls through to the table, giving "text" for custom_bg
// and "blue" for custom_text. Unknown palettes also end as "text".
std::string paletteColor(const datadog::ConditionalFormat& c) {
  if (c.Palette == "custom_bg" && !c.CustomBgColor.empty()) return c.CustomBgColor;
  if (c.Palette == "custom_text" && !c.CustomFgColor.empty()) return c.CustomFgColor;
  for (const PaletteColor& p : kPaletteColors) {
    if (p.palette == c.Palette) return std::string(p.color);
  }
  return "text";
}

bool meets(const datadog::ConditionalFormat& c, double x) {
  if (c.Comparator == ">") return x > c.Value;
  if (c.Comparator == ">=") return x >= c.Value;
  if (c.Comparator == "<") return x < c.Value;
  if (c.Comparator == "<=") return x <= c.Value;
  return false;
}

// Accepts only rules that split the number line at a finite point. A NaN value would break the
// sorting of cuts, and an infinite one has no neighbouring stretch to sample.
bool ordered(const datadog::ConditionalFormat& c) {
  return (c.Comparator == ">" || c.Comparator == ">=" || c.Comparator == "<" ||
          c.Comparator == "<=") &&
         std::isfinite(c.Value);
}

// The first matching rule wins, so the order of rules is significant: with "> 70" yellow listed
// before "> 90" red, 95 is yellow.
std::string colorAt(const std::vector<datadog::ConditionalFormat>& rules, double x,
                    const std::string& noRule) {
  for (const datadog::ConditionalFormat& c : rules) {
    if (meets(c, x)) return paletteColor(c);
  }
  return noRule;
}

// Passing both end iterators makes lists of different lengths unequal. Order counts too, since it
// decides which rule wins.
bool sameFormats(const std::vector<datadog::ConditionalFormat>& a,
                 const std::vector<datadog::ConditionalFormat>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Comparator == y.Comparator && x.Value == y.Value && x.Palette == y.Palette &&
           x.CustomBgColor == y.CustomBgColor && x.CustomFgColor == y.CustomFgColor;
  });
}

// The widget's conditional formats: those of its requests, then those of
// its formulas when every formula that has some has the same (a table
// colours each column by its own; one panel rule cannot say that).
std::vector<datadog::ConditionalFormat> widgetFormats(const datadog::WidgetDefinition& def) {
  std::vector<datadog::ConditionalFormat> out;
  const std::vector<datadog::ConditionalFormat>* shared = nullptr;
  bool agree = true;
  for (const datadog::Request& req : def.Requests) {
    out.insert(out.end(), req.ConditionalFormats.begin(), req.ConditionalFormats.end());
    for (const datadog::Formula& f : req.Formulas) {
      // A formula without formats does not disturb the agreement among the others.
      if (f.ConditionalFormats.empty()) continue;
      if (shared == nullptr) {
        shared = &f.ConditionalFormats;
      } else if (!sameFormats(*shared, f.ConditionalFormats)) {
        agree = false;
      }
    }
  }
  // Request formats come first in the list and therefore take precedence over the shared formula
  // formats. If two formulas disagree, neither contributes.
  if (shared != nullptr && agree) out.insert(out.end(), shared->begin(), shared->end());
  return out;
}

// Takes the text before the first space, so "error dashed" looks up "error" and gives "red". With
// no space the whole text is used.
std::string markerColor(std::string_view displayType) {
  const std::string_view severity = displayType.substr(0, displayType.find(' '));
  for (const SeverityColor& s : kSeverityColors) {
    if (s.severity == severity) return std::string(s.color);
  }
  return "text";
}

// The bounds a marker's value names: "y = 90" -> {90}, "0 < y < 50" ->
// {0, 50}, "y > 100" -> {100}; {} when it reads otherwise.
std::vector<double> markerBounds(const std::string& value) {
  // Compiled once and reused. The lower bound must stand left of y, and the whole value must
  // match, so "90 > y" is not read.
  static const RE2 reMarker(
      R"(\s*(?:([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*<=?\s*)?y\s*)"
      R"((?:(?:==?|<=?|>=?)\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?))?\s*)");
  std::string low, high;
  if (!RE2::FullMatch(value, reMarker, &low, &high)) return {};
  std::vector<double> out;
  for (const std::string* s : {&low, &high}) {
    // A bound that is absent leaves its string empty. A plain "y" matches with both empty and so
    // gives no bounds.
    if (s->empty()) continue;
    const double d = std::strtod(s->c_str(), nullptr);
    // strtod turns an overflowing number such as 1e999 into infinity, which cannot be a threshold.
    if (std::isfinite(d)) out.push_back(d);
  }
  return out;
}

}  // namespace

// Blank text gives "". Known spellings ignore case, so " Mbps " becomes "Mbits".
std::string customUnit(std::string_view text) {
  const std::string_view t = Trim(text);
  if (t.empty()) return "";
  const std::string low = Lower(t);
  for (const CustomUnitText& u : kCustomUnits) {
    if (u.text == low) return std::string(u.grafana);
  }
  // Unknown text is kept as a Grafana count unit in its original case: "Widgets" becomes
  // "count:Widgets".
  return "count:" + std::string(t);
}

// Both name and per part must match a row, so byte per minute gives "" instead of a unit with the
// wrong time base.
std::string grafanaUnit(const datadog::Unit& unit) {
  if (unit.Type == "custom_unit_label") return customUnit(unit.Label);
  if (unit.Type != "canonical_unit" || unit.Name.empty()) return "";
  for (const CanonicalUnit& u : kCanonicalUnits) {
    if (u.name == unit.Name && u.per == unit.PerName) return std::string(u.grafana);
  }
  return "";
}

// Any non-blank custom unit on the widget settles the matter. Otherwise the formulas must agree,
// because the panel has one default unit.
std::string widgetUnit(const datadog::WidgetDefinition& def) {
  if (std::string custom = customUnit(def.CustomUnit); !custom.empty()) return custom;
  std::string found;
  for (const datadog::Request& req : def.Requests) {
    for (const datadog::Formula& f : req.Formulas) {
      const datadog::Unit& u = f.NumberFormat.Unit;
      if (u.Type.empty() || (u.Name.empty() && u.Label.empty())) continue;
      const std::string unit = grafanaUnit(u);
      // One untranslatable unit, or two different ones such as "ms" and "s", leaves the whole
      // panel without a unit, as either choice would mislabel some series.
      if (unit.empty() || (!found.empty() && unit != found)) return "";
      found = unit;
    }
  }
  return found;
}

// For "y > 90" with "error dashed" and "50 < y < 90" with "warning dashed", the steps are green as
// the base, yellow at 50 and red at 90, in dashed style. Returns nullopt when no marker has a
// readable bound.
std::optional<MarkerLines> markerLines(const std::vector<datadog::Marker>& markers) {
  struct Line {
    double value;
    std::string color;
  };
  std::vector<Line> lines;
  bool allDashed = true;
  for (const datadog::Marker& m : markers) {
    const std::vector<double> bounds = markerBounds(m.Value);
    if (bounds.empty()) continue;
    // Unreadable markers were skipped above and do not affect the style. One solid marker makes
    // all lines solid, as the panel has a single style.
    allDashed = allDashed && m.DisplayType.find("dashed") != std::string::npos;
    for (double b : bounds) {
      // A value named by two markers gets one step, coloured by the first of them.
      const bool known = std::any_of(lines.begin(), lines.end(),
                                     [&](const Line& l) { return l.value == b; });
      if (!known) lines.push_back({b, markerColor(m.DisplayType)});
    }
  }
  if (lines.empty()) return std::nullopt;
  // Grafana expects threshold steps in ascending order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.value < b.value; });
  MarkerLines out;
  out.Thresholds.Mode = "absolute";
  // The base step has no value and covers everything below the first line.
  out.Thresholds.Steps.push_back({"green", std::nullopt});
  for (Line& l : lines) out.Thresholds.Steps.push_back({std::move(l.color), l.value});
  out.Style = allDashed ? "dashed" : "line";
  return out;
}

// Turns first-match rules into ascending steps. With "> 90" red then "> 70" yellow, the cuts are
// 70 and 90; samples just below 70, at 80 and just above 90 give noRule, yellow and red. Returns
// nullopt when no rule is usable.
std::optional<grafana::Thresholds> formatThresholds(
    const std::vector<datadog::ConditionalFormat>& conds, const std::string& noRule) {
  std::vector<datadog::ConditionalFormat> rules;
  std::copy_if(conds.begin(), conds.end(), std::back_inserter(rules), ordered);
  if (rules.empty()) return std::nullopt;
  std::vector<double> cuts;
  for (const datadog::ConditionalFormat& c : rules) cuts.push_back(c.Value);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  constexpr double kInf = std::numeric_limits<double>::infinity();
  grafana::Thresholds out{"absolute", {}};
  // Each stretch is judged by a value inside it: below the lowest cut, then
  // between neighbouring cuts, then above the highest.
  out.Steps.push_back({colorAt(rules, std::nextafter(cuts.front(), -kInf), noRule), std::nullopt});
  for (size_t i = 0; i < cuts.size(); ++i) {
    // Halving before adding keeps the midpoint of two very large cuts from overflowing: 70 and 90
    // give 35 + 45 = 80.
    const double inside = i + 1 < cuts.size() ? cuts[i] / 2 + cuts[i + 1] / 2
                                              : std::nextafter(cuts[i], kInf);
    std::string color = colorAt(rules, inside, noRule);
    // Neighbouring stretches of equal colour merge, so a cut that changes nothing adds no step.
    if (color == out.Steps.back().Color) continue;
    out.Steps.push_back({std::move(color), cuts[i]});
  }
  return out;
}

// True only if every format colours text; a single background palette makes it false. An empty
// list is false as well.
bool colorsText(const std::vector<datadog::ConditionalFormat>& conds) {
  return !conds.empty() && std::all_of(conds.begin(), conds.end(), [](const auto& c) {
    const std::string_view p = c.Palette;
    return p == "custom_text" ||
           (p.size() > 9 && p.substr(p.size() - 9) == "_on_white");
  });
}

// Changes p in place and leaves settings alone where the widget has nothing to say.
void applyDisplay(const datadog::WidgetDefinition& def, grafana::Panel* p) {
  grafana::FieldDefaults& d = p->FieldConfig.Defaults;
  if (const std::string unit = widgetUnit(def); !unit.empty()) {
    // Grafana's heatmap takes its axis unit from the panel options, not from the field defaults.
    if (p->Type == "heatmap") {
      if (p->Options.is_object()) p->Options["yAxis"]["unit"] = unit;
    } else {
      d.Unit = unit;
    }
  }

  if (p->Type == "timeseries") {
    if (std::optional<MarkerLines> lines = markerLines(def.Markers)) {
      d.Thresholds = std::move(lines->Thresholds);
      d.Custom["thresholdsStyle"] = json::Object{{"mode", lines->Style}};
    }
    // Grafana has no square-root or power scale; those stay linear.
    if (def.YScale == "log") {
      d.Custom["scaleDistribution"] = json::Object{{"type", "log"}, {"log", 10}};
    }
    // Time series use thresholds for marker lines, so conditional formats are not applied to them.
    return;
  }

  if (p->Type != "stat" && p->Type != "bargauge" && p->Type != "table") return;
  std::vector<datadog::ConditionalFormat> conds = widgetFormats(def);
  // Unusable rules go before colorsText looks at the list; otherwise a rule that yields no step
  // could still switch the panel between text and background colouring.
  std::erase_if(conds, [](const auto& c) { return !ordered(c); });
  const bool text = colorsText(conds);
  // Where no rule applies Datadog colours nothing: a transparent background,
  // but text and bars must stay visible.
  const std::string noRule = text || p->Type == "bargauge" ? "text" : "transparent";
  std::optional<grafana::Thresholds> steps = formatThresholds(conds, noRule);
  // Without steps the panel keeps the thresholds and colour mode it arrived with.
  if (!steps) return;
  d.Thresholds = std::move(*steps);
  d.Color = json::Object{{"mode", "thresholds"}};
  if (p->Type == "stat" && p->Options.is_object()) {
    p->Options["colorMode"] = text ? "value" : "background";
  } else if (p->Type == "table") {
    d.Custom["cellOptions"] = json::Object{{"type", text ? "color-text" : "color-background"}};
  }
}

}  // namespace dashlift::dashboards
