// How a Datadog data widget is shown, carried into its Grafana panel: the
// unit of its values, graph markers as threshold lines, a logarithmic y-axis
// and conditional formats as coloured thresholds. Used only when the run has
// a mapping file (Catalog::display); without one, panels keep their fixed
// display. Pure: reads only the constant tables in display.cc.
#ifndef DASHLIFT_DASHBOARDS_DISPLAY_H_
#define DASHLIFT_DASHBOARDS_DISPLAY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datadog/dashboard.h"
#include "grafana/dashboard.h"

namespace dashlift::dashboards {

// The Grafana unit id of a number format's unit: a canonical unit through
// the unit table ("millisecond" -> "ms", "byte" per "second" -> "binBps"), a
// custom label as customUnit reads it. "" where Grafana has no equivalent.
std::string grafanaUnit(const datadog::Unit& unit);

// A free unit text (custom_unit, a custom label): a known text ("%", "ms",
// "req/s") to its Grafana id, any other to Grafana's custom count unit
// "count:<text>" (scaled K, M, ... and followed by the text). "" when blank.
std::string customUnit(std::string_view text);

// The unit of a widget's values: its custom_unit, else the unit its
// formulas' number formats name. "" when there is none or the formulas name
// different ones (one panel unit would show some of them wrong).
std::string widgetUnit(const datadog::WidgetDefinition& def);

// Markers as threshold lines: a green base step, then one step per bound of
// each readable marker ("y = 90" one, "0 < y < 50" two) in the colour of its
// severity, lowest first (a bound already present keeps its first colour).
// Style is "dashed" when every such marker is dashed, else "line". Nothing
// when no marker has a readable bound.
struct MarkerLines {
  grafana::Thresholds Thresholds;
  std::string Style;
};
std::optional<MarkerLines> markerLines(const std::vector<datadog::Marker>& markers);

// Conditional formats as absolute thresholds, with Datadog's meaning: the
// first rule (in list order) that a value meets gives its colour. Each
// stretch between the rules' values becomes a step in the colour of the rule
// it meets (noRule where none does); neighbours of one colour merge. Only
// ">", ">=", "<" and "<=" rules with finite values count; nothing when none
// does.
std::optional<grafana::Thresholds> formatThresholds(
    const std::vector<datadog::ConditionalFormat>& conds, const std::string& noRule);

// Whether the formats colour the text rather than the background (every
// palette is "<colour>_on_white" or "custom_text").
bool colorsText(const std::vector<datadog::ConditionalFormat>& conds);

// Applies the widget's display to p, a data panel built from def: the unit,
// then per panel type the markers and y-axis scale (timeseries) or the
// conditional formats (stat, bargauge, table). What has no Grafana
// equivalent leaves p as it was.
void applyDisplay(const datadog::WidgetDefinition& def, grafana::Panel* p);

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_DISPLAY_H_
