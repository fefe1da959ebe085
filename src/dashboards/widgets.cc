#include "dashboards/widgets.h"

#include <optional>
#include <tuple>
#include <utility>
#include <string_view>

#include <re2/re2.h>

#include "base/quote.h"
#include "dashboards/display.h"
#include "dashboards/panels.h"
#include "dashboards/targets.h"
#include "dashboards/walk.h"
#include "translate/log_search.h"

namespace dashlift::dashboards {
namespace {

// A Markdown link into the Datadog web application; group 1 is its text.
const RE2& ddLinkRe() {
  static const RE2 re(R"(\[([^\]]+)\]\(https://(www|app)\.datadoghq\.com[^)]+\))");
  return re;
}

struct ImageMapping {
  std::string_view path;
  std::string_view url;
};

// Datadog's built-in integration images, which only Datadog serves, to
// public logos.
constexpr ImageMapping ddImageMap[] = {
    {"/static/images/screenboard/integrations/kubernetes.jpg",
     "https://raw.githubusercontent.com/cncf/artwork/main/projects/kubernetes/horizontal/color/"
     "kubernetes-horizontal-color.png"},
    {"/static/images/screenboard/integrations/docker.jpg",
     "https://www.docker.com/wp-content/uploads/2022/03/horizontal-logo-monochromatic-white.png"},
    {"/static/images/screenboard/integrations/aws.jpg",
     "https://upload.wikimedia.org/wikipedia/commons/9/93/Amazon_Web_Services_Logo.svg"},
    {"/static/images/screenboard/integrations/gcp.jpg",
     "https://upload.wikimedia.org/wikipedia/commons/5/51/Google_Cloud_logo.svg"},
    {"/static/images/screenboard/integrations/azure.jpg",
     "https://upload.wikimedia.org/wikipedia/commons/f/fa/Microsoft_Azure.svg"},
    {"/static/images/screenboard/integrations/nginx.jpg",
     "https://upload.wikimedia.org/wikipedia/commons/thumb/c/c5/Nginx_logo.svg/"
     "512px-Nginx_logo.svg.png"},
    {"/static/images/screenboard/integrations/postgres.jpg",
     "https://www.postgresql.org/media/img/about/press/elephant.png"},
    {"/static/images/screenboard/integrations/mysql.jpg",
     "https://upload.wikimedia.org/wikipedia/en/d/dd/MySQL_logo.svg"},
    {"/static/images/screenboard/integrations/redis.jpg",
     "https://redis.io/wp-content/uploads/2024/04/Logotype.png"},
};

struct CheckExpr {
  std::string_view check;
  std::string_view expr;
};

constexpr CheckExpr kubeletChecks[] = {
    {"kubernetes.kubelet.check", R"(count(up{job=~"kubelet"} == 1))"},
    {"kubernetes.kubelet.check.ping",
     R"(count(probe_success{job=~"blackbox",instance=~".*kubelet.*"} == 1))"},
};

constexpr std::string_view kEventsStream = R"({job=~"kubernetes-events"})";

// ---------------------------------------------------------------------------
// Data widgets. Each builder makes exactly one panel from the definition, the
// widget's ID and grid position. A null builder sends the type down the
// unsupported path until its panel builder is wired in here.
using DataPanelBuilder = grafana::Panel (*)(const datadog::WidgetDefinition& def, int64_t id,
                                            const grafana::GridPos& pos,
                                            const translate::Catalog& catalog, const QueryContext* ctx);

struct DataWidget {
  std::string_view type;
  DataPanelBuilder build;
};

const DataWidget dataWidgets[] = {
    {"timeseries", timeseriesPanel},        // -> "timeseries"
    {"query_value", queryValuePanel},       // -> "stat"
    {"toplist", toplistPanel},              // -> "bargauge"
    {"query_table", queryTablePanel},       // -> "table"
    {"change", changePanel},                // -> "table"
    {"heatmap", heatmapPanel},              // -> "heatmap"
    {"distribution", distributionPanel},    // -> "histogram"
    {"sunburst", sunburstPanel},            // -> "piechart"
};
// ---------------------------------------------------------------------------

DataPanelBuilder findDataBuilder(std::string_view type) {
  for (const DataWidget& d : dataWidgets) {
    if (d.type == type) return d.build;
  }
  return nullptr;
}

json::Object markdown(std::string content) {
  return json::Object{{"content", std::move(content)}, {"mode", "markdown"}};
}

grafana::Panel notePanel(const datadog::WidgetDefinition& def, int64_t id,
                         const grafana::GridPos& pos) {
  std::string content = def.Content;
  RE2::GlobalReplace(&content, ddLinkRe(), R"(\1)");
  grafana::Panel p = basePanel(id, "text", def.Title, pos);
  p.Options = markdown(std::move(content));
  return p;
}

grafana::Panel freeTextPanel(const datadog::WidgetDefinition& def, int64_t id,
                             const grafana::GridPos& pos) {
  grafana::Panel p = basePanel(id, "text", "", pos);
  p.Options = markdown("# " + def.Text);
  return p;
}

grafana::Panel imagePanel(const datadog::WidgetDefinition& def, int64_t id,
                          const grafana::GridPos& pos) {
  std::string address = def.URL;
  for (const ImageMapping& m : ddImageMap) {
    if (m.path == address) {
      address = std::string(m.url);
      break;
    }
  }
  std::string content = "![image](" + address + ")";
  if (!address.empty() && address.front() == '/') {
    content += "\n\n> TODO: replace with accessible image URL";
  }
  grafana::Panel p = basePanel(id, "text", "", pos);
  p.Options = markdown(std::move(content));
  return p;
}

bool isLogStream(std::string_view dataSource) {
  return dataSource == "logs_stream" || dataSource == "logs_pattern_stream" ||
         dataSource == "logs_transaction_stream";
}

// A stream of logs is a LogQL log query through the logs: section; without
// one it stays a TODO, never the Kubernetes events stream, which would show
// other lines than the widget did.
std::pair<std::string, std::optional<translate::Todo>> logStreamExpr(
    const datadog::StreamQuery& q, const QueryContext* ctx) {
  const auto todo = [](std::string why) {
    translate::Todo t{translate::Reason::kLog, std::move(why), {}};
    std::string text = t.Text();
    return std::pair<std::string, std::optional<translate::Todo>>{std::move(text), std::move(t)};
  };
  if (ctx == nullptr || ctx->logs == nullptr) {
    return todo("log stream " + Quote(q.QueryString) +
                " needs a logs: section in the mapping file to become LogQL");
  }
  if (q.DataSource != "logs_stream") {
    return todo("data_source=" + Quote(q.DataSource) + " has no LogQL equivalent");
  }
  const translate::LogSearchResult r = translate::TranslateLogSearch(q.QueryString, *ctx->logs, ctx->vars);
  if (!r.ok()) return todo(r.todo);
  return {r.logql(), std::nullopt};
}

grafana::Panel logStreamPanel(const datadog::WidgetDefinition& def, int64_t id,
                              const grafana::GridPos& pos, const QueryContext* ctx) {
  const datadog::StreamQuery* logs = nullptr;
  for (const datadog::Request& r : def.Requests) {
    if (isLogStream(r.Stream.DataSource)) logs = &r.Stream;
  }
  grafana::Panel p = basePanel(id, "logs",
                               orDefault(def.Title, logs != nullptr ? "Logs" : "Kubernetes Events"), pos);
  // A logs panel reads Loki whatever the stream; without a logs section its
  // target is a TODO.
  p.Backend = translate::Backend::kLoki;
  grafana::Target t;
  t.Backend = translate::Backend::kLoki;
  if (logs != nullptr) {
    std::tie(t.Expr, t.Todo) = logStreamExpr(*logs, ctx);
  } else {
    t.Expr = std::string(kEventsStream);
  }
  t.RefID = "A";
  t.Instant = false;
  p.Targets.push_back(std::move(t));
  p.Options = json::Object{{"dedupStrategy", "none"},
                           {"enableLogDetails", true},
                           {"showTime", true},
                           {"sortOrder", "Descending"},
                           {"wrapLogMessage", false}};
  return p;
}

grafana::Panel checkStatusPanel(const datadog::WidgetDefinition& def, int64_t id,
                                const grafana::GridPos& pos) {
  std::optional<translate::Todo> todo = translate::Todo{translate::Reason::kCheck, def.Check, {}};
  std::string expr;
  for (const CheckExpr& c : kubeletChecks) {
    if (c.check == def.Check) {
      expr = std::string(c.expr);
      todo.reset();
      break;
    }
  }
  if (todo) expr = todo->Text();
  grafana::Panel p = basePanel(id, "stat", def.Title, pos);
  p.Backend = translate::Backend::kPrometheus;
  p.Options = statOptions();
  grafana::Target t;
  t.Backend = translate::Backend::kPrometheus;
  t.Expr = std::move(expr);
  t.Todo = std::move(todo);
  t.LegendFormat = "__auto";
  t.RefID = "A";
  t.Instant = true;
  p.Targets.push_back(std::move(t));
  grafana::FieldDefaults& d = p.FieldConfig.Defaults;
  d.Color = json::Object{{"mode", "thresholds"}};
  d.Thresholds = grafana::Thresholds{"absolute", {{"red", 0.0}, {"green", 1.0}}};
  return p;
}

grafana::Panel unsupportedPanel(const datadog::WidgetDefinition& def, int64_t id,
                                const grafana::GridPos& pos) {
  grafana::Panel p = basePanel(id, "text", "TODO: " + def.Type + " \u2014 " + def.Title, pos);
  p.Options = markdown("**Unsupported widget type `" + def.Type +
                       "`** \u2014 manual conversion required.");
  p.Unsupported = def.Type;
  return p;
}

// One widget's own panel (a group's row, or the single panel of any other
// type). A group's members are handled by the caller.
grafana::Panel widgetPanel(const datadog::WidgetDefinition& def, int64_t id,
                           const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  const std::string& type = def.Type;
  if (type == "group") {
    grafana::Panel row;
    row.ID = id;
    row.Type = "row";
    row.Title = def.Title;
    row.GridPos = {0, pos.Y, 24, 1};
    return row;
  }
  if (type == "note") return notePanel(def, id, pos);
  if (type == "free_text") return freeTextPanel(def, id, pos);
  if (type == "image") return imagePanel(def, id, pos);
  if (type == "list_stream") return logStreamPanel(def, id, pos, ctx);
  if (type == "check_status") return checkStatusPanel(def, id, pos);
  if (DataPanelBuilder build = findDataBuilder(type)) {
    grafana::Panel p = build(def, id, pos, catalog, ctx);
    if (catalog.display) applyDisplay(def, &p);
    return p;
  }
  return unsupportedPanel(def, id, pos);
}

}  // namespace

bool isDataWidget(std::string_view type) { return findDataBuilder(type) != nullptr; }

grafana::GridPos gridPos(const datadog::Layout& l, int64_t gx, int64_t gy) {
  grafana::GridPos pos;
  pos.X = gx + 2 * static_cast<int64_t>(l.X);
  pos.Y = gy + 4 * static_cast<int64_t>(l.Y);
  pos.W = 2 * static_cast<int64_t>(l.Width);
  pos.H = 4 * static_cast<int64_t>(l.Height);
  if (pos.H < 4) pos.H = 4;
  return pos;
}

grafana::Panel basePanel(int64_t id, const std::string& type, const std::string& title,
                         const grafana::GridPos& pos) {
  grafana::Panel p;
  p.ID = id;
  p.Type = type;
  p.Title = title;
  p.GridPos = pos;
  p.FieldConfig.Overrides = std::vector<json::Object>{};
  return p;
}

std::vector<grafana::Panel> convertWidget(const datadog::Widget& w, const NextIDFunc& nextID,
                                          int64_t gx, int64_t gy,
                                          const translate::Catalog& catalog, const QueryContext* ctx) {
  std::vector<grafana::Panel> out;
  std::vector<grafana::GridPos> placed;  // by visit
  walkWidgets({&w, 1}, [&](const datadog::Widget& cur, size_t, size_t parent) {
    const int64_t id = nextID();
    // Members are placed relative to the group, below its row.
    const grafana::GridPos pos = parent == kTopLevel
                                     ? gridPos(cur.Layout, gx, gy)
                                     : gridPos(cur.Layout, placed[parent].X, placed[parent].Y + 1);
    placed.push_back(pos);
    out.push_back(widgetPanel(cur.Definition, id, pos, catalog, ctx));
  });
  return out;
}

translate::Backend panelBackend(const std::vector<grafana::Target>& targets) {
  // Grafana sends every query of a panel to the panel's data source unless
  // it is the mixed one.
  std::vector<translate::Backend> backends;
  backends.reserve(targets.size());
  for (const grafana::Target& t : targets) backends.push_back(t.Backend);
  return translate::Common(backends);
}

std::string orDefault(const std::string& s, const std::string& def) { return s.empty() ? def : s; }

json::Object statOptions() {
  static const json::Object options{
      {"colorMode", "background"},
      {"graphMode", "none"},
      {"justifyMode", "center"},
      {"reduceOptions",
       json::Object{{"calcs", json::Object::array({"lastNotNull"})}, {"fields", ""}, {"values", false}}},
      {"textMode", "auto"},
  };
  return options;
}

}  // namespace dashlift::dashboards
