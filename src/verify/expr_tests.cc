#include "verify/expr_tests.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "ddquery/eval.h"
#include "ddquery/parse.h"
#include "ddquery/synth.h"
#include "promql/parser.h"

namespace dashlift::verify {
namespace {

constexpr int64_t kStep = 60;
constexpr int64_t kRange = 600;
constexpr double kRoundTo = 1e-9;

// PromQL's round(v, kRoundTo), as Prometheus computes it.
double rounded(double v) {
  const double inverse = 1.0 / kRoundTo;
  return std::floor(v * inverse + 0.5) / inverse;
}

std::string number(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string quoteLabel(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string selector(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::string out = name + "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ", ";
    first = false;
    out += k + "=" + quoteLabel(v);
  }
  return out + "}";
}

// Grafana's variables as a dashboard shows them by default: every value.
std::string fillVariables(std::string expr) {
  static const RE2 braced(R"(\$\{[^}]+\})");
  static const RE2 bare(R"(\$[A-Za-z_][A-Za-z0-9_]*)");
  RE2::GlobalReplace(&expr, R"(\$__rate_interval)", "4m");
  RE2::GlobalReplace(&expr, R"(\$__interval)", "1m");
  RE2::GlobalReplace(&expr, R"(\$__range)", "1h");
  RE2::GlobalReplace(&expr, braced, ".*");
  RE2::GlobalReplace(&expr, bare, ".*");
  return expr;
}

// A tag value as the Prometheus series carry it: Datadog's tags are lower
// case, the catalog's values table gives the case the exporter writes.
std::string labelValue(const translate::Catalog& catalog, const std::string& value) {
  std::string lower = value;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto it = catalog.values.find(lower);
  return it != catalog.values.end() ? it->second : value;
}

using Series = TestSeries;

// How the Prometheus side of one Datadog metric is written.
struct Feed {
  std::string name;                          // the Prometheus metric
  std::map<std::string, std::string> fixed;  // labels every series carries
  ddquery::MetricType type = ddquery::MetricType::kGauge;  // the Datadog side's
  // A counter: the cumulative sum of a rate per second of value / unit *
  // perUnit. Values are whole multiples of unit, so that the rate, the
  // counter and what PromQL computes from it are exact.
  bool counter = false;
  double unit = 1;  // a gauge's Prometheus value is value / unit
  double perUnit = 1;
  translate::NameTable tags;  // the row's own tag key -> label
  // A count row: a Datadog value n is n Prometheus series of value 1.
  bool perSeries = false;
  // The fixed labels are defaults a series' own tag replaces.
  bool defaults = false;
  // A ratio row (name / divisor, or 1 - that): each series is divided by a
  // divisor series of value 1, matched on the on() labels (all when empty).
  std::string divisor;
  std::map<std::string, std::string> divisorFixed;
  std::vector<std::string> on;
  bool oneMinus = false;
  // node-exporter series: the host is an instance, named by kube_node_info.
  bool nodeJoin = false;
};

// A scale that multiplies whole numbers exactly: a whole number, or a power
// of two (1/1024 for KiB from bytes).
bool exactScale(double s) {
  if (!(s > 0 && s <= 1e6)) return false;
  if (s >= 1) return s == static_cast<double>(static_cast<int64_t>(s));
  int e = 0;
  return std::frexp(s, &e) == 0.5;
}

// The fixed labels of a matcher text ({a="x", b="y"} or a="x"); false when
// it holds anything else.
bool fixedLabels(std::string_view m, std::map<std::string, std::string>* out) {
  if (!m.empty() && m.front() == '{' && m.size() >= 2) m = m.substr(1, m.size() - 2);
  static const RE2 pair(R"re(\s*([a-zA-Z_]\w*)\s*=\s*"([^"\\]*)"\s*,?)re");
  re2::StringPiece rest(m.data(), m.size());
  std::string k, v;
  while (RE2::Consume(&rest, pair, &k, &v)) (*out)[k] = v;
  return rest.empty();
}

// A whole number factor of a row expression, within what doubles hold exactly.
bool wholeFactor(const std::string& text, double* out) {
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  if (!(v >= 1 && v <= 1e6) || v != static_cast<double>(static_cast<int64_t>(v))) return false;
  *out = v;
  return true;
}

// The Feed for a Datadog metric, or why there is none. counted: the
// metric is read with .as_count() or .as_rate(), so Datadog stores it as a
// count (or, where the row reads a rate, as a rate per second).
std::string feedOf(const std::string& metric, bool counted, const translate::Catalog& catalog,
                   Feed* f) {
  translate::MetricRow fallback;
  const translate::MetricRow* row = catalog.FindMetric(metric, &fallback);
  if (row == nullptr) return "no mapping for " + metric;
  f->nodeJoin = row->nodeJoin;
  if (!fixedLabels(row->matcher, &f->fixed)) {
    return "the fixed matcher of " + metric + " is not label=\"value\"";
  }
  f->tags = row->tags;
  if (row->type == translate::MetricType::kHistogram) {
    return "catalog row " + metric + ": a histogram's buckets are not synthesized";
  }
  if (row->scale != 1 && !exactScale(row->scale)) {
    return "catalog row " + metric + ": its scale " + number(row->scale) +
           " does not multiply whole numbers exactly";
  }
  f->defaults = row->matcherDefault;
  if (row->count) {
    if (row->prometheus.find_first_of("([{") != std::string::npos || counted ||
        row->type != translate::MetricType::kGauge || row->scale != 1) {
      return "catalog row " + metric + ": a count of series of an expression, a type or a scale";
    }
    // Datadog's value is how many series there are: steady whole numbers.
    f->name = row->prometheus;
    f->perSeries = true;
    return "";
  }
  if (row->prometheus.find_first_of("([{") == std::string::npos) {
    f->name = row->prometheus;
    f->unit = row->scale;
    if (row->type == translate::MetricType::kRate) {
      // A rate per second, in Datadog's unit.
      f->type = ddquery::MetricType::kRate;
      f->counter = true;
    } else if (counted || row->type == translate::MetricType::kCount) {
      // A count per step of kStep seconds, as the counter's increase over it.
      f->type = ddquery::MetricType::kCount;
      f->counter = true;
      f->unit *= static_cast<double>(kStep);
    }
    return "";
  }
  if (row->type != translate::MetricType::kGauge || row->scale != 1) {
    return "catalog row " + metric + ": an expression with a type or scale";
  }
  // (a{...} / b{...}), with on(...) group_left, or 1 - that: b is 1, a the
  // value (1 less it).
  static const RE2 ratioRow(
      R"re(\s*\(\s*(1\s*-\s*)?([a-zA-Z_:][a-zA-Z0-9_:]*)\s*(\{[^{}]*\})?\s*/\s*(?:on\s*\(([^()]*)\)\s*group_left\s*)?([a-zA-Z_:][a-zA-Z0-9_:]*)\s*(\{[^{}]*\})?\s*\)\s*)re");
  std::string minus, a, aBraces, onList, b, bBraces;
  if (RE2::FullMatch(row->prometheus, ratioRow, &minus, &a, &aBraces, &onList, &b, &bBraces)) {
    if (counted) return "catalog row " + metric + ": a ratio read as a count";
    if (!fixedLabels(aBraces, &f->fixed) || !fixedLabels(bBraces, &f->divisorFixed)) {
      return "catalog row " + metric + ": its selectors are not label=\"value\"";
    }
    f->name = a;
    f->divisor = b;
    f->oneMinus = !minus.empty();
    static const RE2 label(R"(\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*,?)");
    re2::StringPiece rest(onList);
    std::string l;
    while (RE2::Consume(&rest, label, &l)) f->on.push_back(l);
    return "";
  }
  // rate(x{...}[w]), times or divided by a whole number: Datadog's value is
  // the counter's rate per second in that unit.
  static const RE2 rateRow(
      R"re(\s*\(?\s*rate\(\s*([a-zA-Z_:][a-zA-Z0-9_:]*)\s*(\{[^{}]*\})?\s*\[(\d+)([smh])\]\s*\)\s*\)?\s*(?:([*/])\s*([0-9.eE+]+))?\s*)re");
  std::string name, braces, n, unit, op, factor;
  if (!RE2::FullMatch(row->prometheus, rateRow, &name, &braces, &n, &unit, &op, &factor)) {
    return "catalog row " + metric + ": an expression the synthetic series cannot feed (" +
           row->prometheus + ")";
  }
  const int64_t window = std::stoll(n.substr(0, 9)) * (unit == "s" ? 1 : unit == "m" ? 60 : 3600);
  if (window > kEvalSeconds) {
    return "catalog row " + metric + ": its rate window is longer than the synthetic series";
  }
  if (!fixedLabels(braces, &f->fixed)) {
    return "catalog row " + metric + ": its selector is not label=\"value\"";
  }
  double k = 1;
  if (!op.empty() && !wholeFactor(factor, &k)) {
    return "catalog row " + metric + ": its factor " + factor + " is not a whole number";
  }
  f->name = name;
  f->counter = true;
  f->type = counted ? ddquery::MetricType::kRate : ddquery::MetricType::kGauge;
  f->unit = op == "*" ? k : 1;
  f->perUnit = op == "/" ? k : 1;
  return "";
}

// The Prometheus series of one Datadog metric's synthetic series, or why
// there are none.
std::string carry(const std::string& metric, const ddquery::InputMetric& in, const Feed& f,
                  const translate::Catalog& catalog, std::vector<Series>* out) {
  for (const ddquery::InputSeries& s : in.series) {
    std::map<std::string, std::string> labels = f.fixed;
    for (const auto& [tag, value] : s.tags) {
      const auto own = f.tags.find(tag);
      const std::string label = own != f.tags.end() ? own->second : catalog.Label(tag);
      const std::string v = labelValue(catalog, value);
      if (const auto it = labels.find(label);
          it != labels.end() && it->second != v && !(f.defaults && f.fixed.contains(label))) {
        return "two tags of " + metric + " land on label " + label + " with different values";
      }
      labels[label] = v;
    }
    if (f.perSeries) {
      // Series 1..n of value 1 where Datadog's value is n, absent elsewhere.
      double most = 0;
      for (const ddquery::Point& p : s.points) most = std::max(most, p.v);
      if (!(most >= 0 && most <= 1000)) return "the series count of " + metric + " is too large";
      for (int64_t j = 1; j <= static_cast<int64_t>(most); ++j) {
        std::map<std::string, std::string> one = labels;
        one["synth_series"] = std::to_string(j);
        std::string values;
        for (const ddquery::Point& p : s.points) {
          if (!values.empty()) values += ' ';
          values += static_cast<double>(j) <= p.v ? "1" : "_";
        }
        out->push_back({selector(f.name, one), values});
      }
      continue;
    }
    std::string values;
    double total = 0;
    for (const ddquery::Point& p : s.points) {
      if (!values.empty()) values += ' ';
      if (f.counter) {
        // The point's rate over the step before it, summed.
        total += p.v / f.unit * f.perUnit * static_cast<double>(kStep);
        values += number(total);
      } else {
        values += number(p.v / f.unit);
      }
    }
    if (f.nodeJoin) {
      // The host is the instance of an address kube_node_info names it by,
      // one address per host and cluster.
      const auto own = f.tags.find("host");
      const std::string hostLabel = own != f.tags.end() ? own->second : catalog.Label("host");
      const auto host = labels.find(hostLabel);
      if (host == labels.end()) return "a series of " + metric + " without a host";
      std::map<std::string, std::string> info = {{"node", host->second}};
      std::string ip = host->second;
      if (const auto c = labels.find("cluster"); c != labels.end()) {
        info["cluster"] = c->second;
        ip += "-" + c->second;
      }
      info["internal_ip"] = ip;
      labels.erase(host);
      labels["instance"] = ip + ":9100";
      std::string ones;
      for (size_t i = 0; i < s.points.size(); ++i) ones += i == 0 ? "1" : " 1";
      const Series node{selector("kube_node_info", info), ones};
      if (std::none_of(out->begin(), out->end(), [&](const Series& x) { return x.text == node.text; })) {
        out->push_back(node);
      }
    }
    if (!f.divisor.empty()) {
      std::map<std::string, std::string> d = f.divisorFixed;
      for (const auto& [k, v] : labels) {
        if (f.fixed.contains(k)) continue;
        if (f.on.empty() || std::find(f.on.begin(), f.on.end(), k) != f.on.end()) d[k] = v;
      }
      std::string ones;
      for (size_t i = 0; i < s.points.size(); ++i) ones += i == 0 ? "1" : " 1";
      const Series by{selector(f.divisor, d), ones};
      if (std::none_of(out->begin(), out->end(), [&](const Series& x) { return x.text == by.text; })) {
        out->push_back(by);
      }
      if (f.oneMinus) {
        values.clear();
        for (const ddquery::Point& p : s.points) {
          if (!values.empty()) values += ' ';
          values += number(1 - p.v);
        }
      }
    }
    out->push_back({selector(f.name, labels), values});
    // A series beside the fixed matcher's values, with values of its own: a
    // translation that loses the matcher reads them too.
    if (!f.fixed.empty() && f.divisor.empty() && !f.nodeJoin) {
      for (const auto& [k, v] : f.fixed) labels[k] = v + "-other";
      std::string other;
      double sum = 0;
      for (const ddquery::Point& p : s.points) {
        if (!other.empty()) other += ' ';
        const double v = p.v * 3 + 7;
        sum += v;
        other += number(f.counter ? sum : v);
      }
      out->push_back({selector(f.name, labels), other});
    }
  }
  return "";
}

// The Datadog tree's own reasons not to check: what carrying series
// across cannot show the same way.
std::string treeReason(const ddquery::Node& n) {
  for (const ddquery::Node* q : ddquery::Queries(n)) {
    for (const ddquery::Node& m : q->children) {
      // A rollup longer than the step: the translation reads each point,
      // and the test's range holds too few points to tell the two apart.
      if (m.text == "rollup" && !m.children.empty() &&
          m.children.back().kind == ddquery::Node::Kind::kNumber) {
        double secs = 0;
        const std::string& t = m.children.back().text;
        std::from_chars(t.data(), t.data() + t.size(), secs);
        if (secs > kStep) return "a rollup of " + t + " s, longer than the test's step";
      }
    }
  }
  if (n.kind == ddquery::Node::Kind::kList) return "several queries in one request";
  return "";
}

// A target's Datadog side made ready to feed: its trees, each metric's
// feed, and synthetic series (so: range, step and steadiness; the types and
// counters are filled in here).
struct Prepared {
  std::string unchecked;
  ddquery::Node tree;
  std::map<std::string, ddquery::Node> named;  // a formula's queries
  std::map<std::string, Feed> feeds;
  ddquery::Inputs in;
  std::set<std::string> shared;  // gauges fed as a counter's running totals
};

Prepared prepare(const Target& t, const translate::Catalog& catalog, ddquery::SynthOptions so) {
  Prepared p;
  if (!t.unchecked.empty()) {
    p.unchecked = t.unchecked;
    return p;
  }
  StatusOr<ddquery::Node> tree = ddquery::Parse(t.datadog);
  if (!tree.ok()) {
    p.unchecked = "the Datadog query does not parse: " + tree.status().message();
    return p;
  }
  p.tree = std::move(tree).value();
  p.unchecked = treeReason(p.tree);
  for (const auto& [name, text] : t.queries) {
    const StatusOr<ddquery::Node> q = ddquery::Parse(text);
    if (!q.ok()) continue;  // a name the formula does not use may not parse
    if (p.unchecked.empty()) p.unchecked = treeReason(*q);
    p.named.emplace(name, *q);
  }
  // Each metric's feed; those read with .as_count() or .as_rate() are counts.
  std::set<std::string> metrics, counted;
  auto scan = [&](const ddquery::Node& n) {
    for (const ddquery::Node* q : ddquery::Queries(n)) {
      metrics.insert(q->text);
      for (const ddquery::Node& m : q->children) {
        if (m.text == "as_count" || m.text == "as_rate") counted.insert(q->text);
      }
    }
  };
  scan(p.tree);
  for (const auto& [name, q] : p.named) scan(q);
  for (const std::string& metric : metrics) {
    if (!p.unchecked.empty()) break;
    Feed f;
    p.unchecked = feedOf(metric, counted.contains(metric), catalog, &f);
    if (f.type != ddquery::MetricType::kGauge) so.types[metric] = f.type;
    if (f.counter || f.unit != 1 || f.perSeries) so.counters[metric] = f.unit;
    p.feeds.emplace(metric, std::move(f));
  }
  if (!p.unchecked.empty()) return p;
  ddquery::Inputs& in = p.in;
  in = ddquery::Synthesize(p.tree, so);
  for (const auto& [name, q] : p.named) {
    for (auto& [metric, m] : ddquery::Synthesize(q, so)) {
      ddquery::InputMetric& into = in[metric];
      into.type = m.type;
      into.interval = m.interval;
      // One tag set is one series, whichever queries read it.
      for (ddquery::InputSeries& x : m.series) {
        const bool seen = std::any_of(into.series.begin(), into.series.end(),
                                      [&](const ddquery::InputSeries& y) { return y.tags == x.tags; });
        if (!seen) into.series.push_back(std::move(x));
      }
    }
  }
  for (auto& [metric, m] : in) {
    const auto f = p.feeds.find(metric);
    if (f == p.feeds.end()) continue;
    // node-exporter series always carry their host.
    if (f->second.nodeJoin) {
      std::erase_if(m.series, [](const ddquery::InputSeries& x) { return !x.tags.contains("host"); });
    }
    // Two by tags on one label are one Prometheus label: a series with
    // one of them has the other too, and Datadog sees it with both.
    {
      std::set<std::string> byKeys;
      const auto& metricName = metric;  // clang before 16 cannot capture a structured binding
      auto collectBy = [&](const ddquery::Node& n) {
        for (const ddquery::Node* q : ddquery::Queries(n)) {
          if (q->text == metricName) byKeys.insert(q->by.begin(), q->by.end());
        }
      };
      collectBy(p.tree);
      for (const auto& [name, q] : p.named) collectBy(q);
      auto labelOf = [&](const std::string& tag) {
        const auto own = f->second.tags.find(tag);
        return own != f->second.tags.end() ? own->second : catalog.Label(tag);
      };
      std::set<ddquery::Tags> made;
      std::vector<ddquery::InputSeries> kept;
      for (ddquery::InputSeries& x : m.series) {
        for (const std::string& k : byKeys) {
          if (x.tags.contains(k)) continue;
          for (const auto& [other, value] : x.tags) {
            if (labelOf(other) == labelOf(k)) {
              x.tags[k] = value;
              break;
            }
          }
        }
        if (made.insert(x.tags).second) kept.push_back(std::move(x));
      }
      m.series = std::move(kept);
    }
    // A default matcher's metric carries that tag on every series: one
    // without it has the default value, unless that repeats a series.
    if (f->second.defaults) {
      std::set<ddquery::Tags> made;
      std::vector<ddquery::InputSeries> kept;
      for (ddquery::InputSeries& x : m.series) {
        for (const auto& [label, value] : f->second.fixed) {
          if (catalog.Label(label) == label) x.tags.emplace(label, value);
        }
        if (made.insert(x.tags).second) kept.push_back(std::move(x));
      }
      m.series = std::move(kept);
    }
  }
  // A gauge of a counter's cumulative value beside a count of the same
  // counter (an OpenMetrics check sends both): one Prometheus series
  // is both, so the gauge's points are the counter's running totals.
  for (const auto& [gauge, g] : p.feeds) {
    if (g.counter || g.perSeries || g.nodeJoin || g.unit != 1 || !in.contains(gauge)) continue;
    for (const auto& [count, cf] : p.feeds) {
      if (!cf.counter || cf.type != ddquery::MetricType::kCount || cf.nodeJoin ||
          cf.name != g.name || cf.fixed != g.fixed || cf.tags != g.tags || !in.contains(count)) {
        continue;
      }
      ddquery::InputMetric& into = in[gauge];
      into.series = in[count].series;
      for (ddquery::InputSeries& x : into.series) {
        double total = 0;
        for (ddquery::Point& pt : x.points) {
          total += pt.v / cf.unit * cf.perUnit * static_cast<double>(kStep);
          pt.v = total;
        }
      }
      p.shared.insert(gauge);
      break;
    }
  }
  return p;
}

// The Prometheus series of inputs shaped as p's (p.in, or those values
// changed), or why there are none.
std::string carryAll(const Prepared& p, const ddquery::Inputs& in, const translate::Catalog& catalog,
                     std::vector<Series>* series) {
  for (const auto& [metric, m] : in) {
    if (p.shared.contains(metric)) continue;
    const auto f = p.feeds.find(metric);
    const std::string why =
        f == p.feeds.end() ? "no feed for " + metric : carry(metric, m, f->second, catalog, series);
    if (!why.empty()) return why;
  }
  return "";
}

// What Datadog computes for p's query over in.
StatusOr<ddquery::Result> evaluate(const Prepared& p, const ddquery::Inputs& in, ddquery::EvalOptions o) {
  for (const auto& [name, q] : p.named) o.queries[name] = &q;
  return ddquery::Evaluate(p.tree, in, o);
}

// A group's key as the labels of the Prometheus series that stands for it.
std::map<std::string, std::string> groupLabels(const Prepared& p, const ddquery::Tags& key,
                                               const translate::Catalog& catalog) {
  std::map<std::string, std::string> labels;
  for (const auto& [tag, value] : key) {
    if (value == "N/A") continue;
    std::string label = catalog.Label(tag);
    for (const auto& [metric, f] : p.feeds) {
      if (const auto own = f.tags.find(tag); own != f.tags.end()) label = own->second;
    }
    labels[label] = labelValue(catalog, value);
  }
  return labels;
}

// The metric names expr reads; nullopt when that cannot be told (it does
// not parse, or a selector names no metric).
std::optional<std::set<std::string>> namesRead(const std::string& expr) {
  const promql::ParseResult r = promql::Parse(expr);
  if (r.error || r.root == nullptr) return std::nullopt;
  std::set<std::string> out;
  bool known = true;
  std::vector<const promql::Node*> todo = {r.root.get()};
  while (!todo.empty()) {
    const promql::Node* n = todo.back();
    todo.pop_back();
    if (n->kind == promql::Node::Kind::kVectorSelector) {
      if (n->name.empty()) known = false;
      out.insert(n->name);
    }
    for (const auto& a : n->args) todo.push_back(a.get());
  }
  if (!known) return std::nullopt;
  return out;
}

// A series promtool surely loads: a metric name, label names and printable
// values, whole or finite numbers or "_". Anything else might fail the
// loading of the whole group it is in.
bool plainSeries(const Series& s) {
  static const RE2 text(
      R"re([a-zA-Z_:][a-zA-Z0-9_:]*\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[ !#-\[\]-~]|\\["\\n])*"(?:, (?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[ !#-\[\]-~]|\\["\\n])*"))*)?\})re");
  static const RE2 values(R"re((?:_|-?[0-9]+(?:\.[0-9]+)?(?:e[-+]?[0-9]+)?)(?: (?:_|-?[0-9]+(?:\.[0-9]+)?(?:e[-+]?[0-9]+)?))*)re");
  return RE2::FullMatch(s.text, text) && RE2::FullMatch(s.values, values);
}

std::string metricOf(const Series& s) { return s.text.substr(0, s.text.find('{')); }

bool disjoint(const std::set<std::string>& a, const std::set<std::string>& b) {
  const std::set<std::string>& small = a.size() <= b.size() ? a : b;
  const std::set<std::string>& large = a.size() <= b.size() ? b : a;
  return std::none_of(small.begin(), small.end(), [&](const std::string& x) { return large.contains(x); });
}

// The tests as promtool's groups. Each group costs promtool far more than
// its series or expressions, so tests share one where that changes
// nothing they see: tests on the same input series share it, and such sets
// share a group when none of them holds or reads a metric another holds or
// reads (every selector names its metric, so each sees its own series
// only). A set whose loading might fail, or a test whose reading cannot be
// told, keeps a group to itself.
// tests: each test with the number its check is named by.
std::string emitTests(const std::vector<std::pair<const ExprTest*, size_t>>& tests) {
  struct unit {
    std::vector<size_t> tests;
    std::set<std::string> names;
    bool shared = true;
  };
  std::vector<unit> units;
  std::map<std::string, size_t> byInput;
  for (size_t i = 0; i < tests.size(); ++i) {
    std::string key;
    for (const Series& s : tests[i].first->series) key += s.text + "\n" + s.values + "\n";
    auto [it, fresh] = byInput.emplace(key, units.size());
    if (fresh) {
      unit u;
      std::set<std::string> texts;
      for (const Series& s : tests[i].first->series) {
        u.names.insert(metricOf(s));
        if (!plainSeries(s) || !texts.insert(s.text).second) u.shared = false;
      }
      units.push_back(std::move(u));
    }
    unit& u = units[it->second];
    u.tests.push_back(i);
    const std::optional<std::set<std::string>> reads = namesRead(tests[i].first->expr);
    if (reads) {
      u.names.insert(reads->begin(), reads->end());
    } else {
      u.shared = false;
    }
  }
  struct group {
    std::vector<size_t> units;
    std::set<std::string> names;
    bool shared = true;
    size_t series = 0;
  };
  // promtool's loading of a group's series grows faster than their number:
  // past some hundreds, two groups cost less than one.
  constexpr size_t kGroupSeries = 600;
  std::vector<group> groups;
  for (size_t i = 0; i < units.size(); ++i) {
    group* into = nullptr;
    const size_t series = tests[units[i].tests.front()].first->series.size();
    if (units[i].shared) {
      for (group& g : groups) {
        if (g.shared && g.series + series <= kGroupSeries && disjoint(g.names, units[i].names)) {
          into = &g;
          break;
        }
      }
    }
    if (into == nullptr) {
      groups.emplace_back();
      into = &groups.back();
      into->shared = units[i].shared;
    }
    into->units.push_back(i);
    into->names.insert(units[i].names.begin(), units[i].names.end());
    into->series += series;
  }

  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "evaluation_interval" << YAML::Value << "1m";
  e << YAML::Key << "tests" << YAML::Value << YAML::BeginSeq;
  for (const group& g : groups) {
    e << YAML::BeginMap;
    e << YAML::Key << "name" << YAML::Value << tests[units[g.units.front()].tests.front()].first->where;
    e << YAML::Key << "interval" << YAML::Value << "1m";
    e << YAML::Key << "input_series" << YAML::Value << YAML::BeginSeq;
    for (size_t u : g.units) {
      for (const Series& s : tests[units[u].tests.front()].first->series) {
        e << YAML::BeginMap << YAML::Key << "series" << YAML::Value << YAML::SingleQuoted << s.text
          << YAML::Key << "values" << YAML::Value << YAML::SingleQuoted << s.values << YAML::EndMap;
      }
    }
    e << YAML::EndSeq;
    e << YAML::Key << "promql_expr_test" << YAML::Value << YAML::BeginSeq;
    for (size_t u : g.units) {
      for (size_t i : units[u].tests) {
        const ExprTest& t = *tests[i].first;
        e << YAML::BeginMap;
        e << YAML::Key << "expr" << YAML::Value << YAML::DoubleQuoted
          << t.expr + " # check " + std::to_string(tests[i].second);
        e << YAML::Key << "eval_time" << YAML::Value << std::to_string(kEvalSeconds / 60) + "m";
        e << YAML::Key << "exp_samples" << YAML::Value << YAML::BeginSeq;
        for (const Sample& s : t.expected) {
          e << YAML::BeginMap << YAML::Key << "labels" << YAML::Value << YAML::SingleQuoted
            << selector("", s.labels) << YAML::Key << "value" << YAML::Value
            << number(rounded(s.value)) << YAML::EndMap;
        }
        e << YAML::EndSeq << YAML::EndMap;
      }
    }
    e << YAML::EndSeq;
    e << YAML::EndMap;
  }
  e << YAML::EndSeq << YAML::EndMap;
  return std::string(e.c_str()) + "\n";
}

}  // namespace

TestFile BuildExprTests(const std::vector<Target>& targets, const translate::Catalog& catalog) {
  TestFile file;
  for (const Target& t : targets) {
    Check c;
    c.target = t;
    ddquery::SynthOptions so;
    so.to = kRange;
    so.step = kStep;
    so.steady_until = kEvalSeconds;
    const Prepared p = prepare(t, catalog, so);
    c.unchecked = p.unchecked;
    const ddquery::Inputs& in = p.in;
    std::vector<Series> series;
    if (c.unchecked.empty()) c.unchecked = carryAll(p, in, catalog, &series);
    ddquery::Result result;
    if (c.unchecked.empty()) {
      ddquery::EvalOptions o;
      o.to = kRange;
      o.interval = kStep;
      if (t.window > 0) {
        // One rollup bucket over the monitor's window, ending with the
        // point at kEvalSeconds.
        o.from = kEvalSeconds + kStep - t.window;
        o.to = kEvalSeconds + kStep;
        o.interval = t.window;
      }
      const StatusOr<ddquery::Result> r = evaluate(p, in, o);
      if (!r.ok()) {
        c.unchecked = "Datadog's value: " + r.status().message();
      } else if (r->scalar) {
        c.unchecked = "the query is a number";
      } else {
        result = *r;
      }
    }
    if (!c.unchecked.empty()) {
      file.checks.push_back(std::move(c));
      continue;
    }
    const int64_t at = t.window > 0 ? kEvalSeconds + kStep - t.window : kEvalSeconds;
    for (const ddquery::Group& g : result.groups) {
      const auto it = g.values.find(at);
      if (it == g.values.end()) continue;
      Sample s;
      s.labels = groupLabels(p, g.key, catalog);
      s.value = it->second;
      c.expected.push_back(std::move(s));
    }
    c.expr = fillVariables(t.promql) + " # check " + std::to_string(file.checks.size());
    if (!series.empty()) c.input = series.front().text + " " + series.front().values;

    // Both sides rounded alike: the same sum in another order may differ
    // in the last bit (Prometheus's avg is a running mean), which is no
    // difference of meaning.
    file.tests.push_back({file.checks.size(), t.where, std::move(series),
                          "round((" + fillVariables(t.promql) + "\n), " + number(kRoundTo) + ")",
                          c.expected});
    file.checks.push_back(std::move(c));
  }
  if (!file.tests.empty()) file.yaml = PackExprTests({&file});
  return file;
}

std::string PackExprTests(const std::vector<const TestFile*>& files) {
  std::vector<std::pair<const ExprTest*, size_t>> tests;
  size_t offset = 0;
  for (const TestFile* f : files) {
    for (const ExprTest& t : f->tests) tests.emplace_back(&t, offset + t.check);
    offset += f->checks.size();
  }
  return tests.empty() ? "" : emitTests(tests);
}

namespace {

// The longest range a PromQL text reads ([5m], [1h:1m]), in seconds.
int64_t longestRange(const std::string& expr) {
  static const RE2 range(R"(\[\s*(\d+)([smhdwy])\s*(?::[^\]]*)?\])");
  re2::StringPiece rest(expr);
  std::string n, unit;
  int64_t most = 0;
  while (RE2::FindAndConsume(&rest, range, &n, &unit)) {
    if (n.size() > 9) return -1;
    const int64_t k = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400
                      : unit == "w" ? 604800 : 31536000;
    most = std::max<int64_t>(most, std::stoll(n) * k);
  }
  return most;
}

// A values list ("1 2 3", "_" for a missing sample) in promtool's a+bxn
// runs where the run gives back every value exactly (promtool adds b
// again for each sample).
std::string compress(const std::string& values) {
  std::vector<std::string> tokens;
  for (size_t at = 0; at < values.size();) {
    size_t end = values.find(' ', at);
    if (end == std::string::npos) end = values.size();
    tokens.push_back(values.substr(at, end - at));
    at = end + 1;
  }
  std::vector<double> v(tokens.size());
  std::vector<bool> num(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto res = std::from_chars(tokens[i].data(), tokens[i].data() + tokens[i].size(), v[i]);
    num[i] = res.ec == std::errc() && res.ptr == tokens[i].data() + tokens[i].size() && std::isfinite(v[i]);
  }
  std::string out;
  for (size_t i = 0; i < tokens.size();) {
    if (!out.empty()) out += ' ';
    if (!num[i] || i + 1 == tokens.size() || !num[i + 1]) {
      out += tokens[i++];
      continue;
    }
    const double b = v[i + 1] - v[i];
    double cur = v[i];
    size_t j = i + 1;
    while (j < tokens.size() && num[j] && cur + b == v[j]) {
      cur += b;
      ++j;
    }
    out += number(v[i]) + (b < 0 ? "-" : "+") + number(std::fabs(b)) + "x" + std::to_string(j - i - 1);
    i = j;
  }
  return out;
}

enum class Decision { kFire, kMixed, kSafe, kUnclear };  // kFire: every group, kMixed: some

// The grid index of scale 0.
constexpr int kNoScale = -1000;

struct Scaled {
  Decision decision = Decision::kUnclear;
  std::vector<FiredAlert> fired;
};

bool crosses(const std::string& cmp, double v, double thr) {
  if (cmp == ">") return v > thr;
  if (cmp == ">=") return v >= thr;
  if (cmp == "<") return v < thr;
  return v <= thr;
}

// Which series a scale multiplies: all, a metric's, or one of them.
struct Family {
  std::string metric;  // empty: every metric
  int series = -1;     // -1: every series of the metric
  // Else, when key is set, the series whose tag key matches pattern.
  std::string key, pattern;
};

// The key:value terms a filter asks for.
void filterTerms(const ddquery::Filter& f, std::set<std::pair<std::string, std::string>>* out) {
  if (f.kind == ddquery::Filter::Kind::kTerm) {
    const ddquery::Term t = ddquery::ReadTerm(f.text);
    if (!t.negated && !t.variable && !t.all && !t.key.empty() && !t.value.empty()) {
      out->emplace(t.key, t.value);
    }
    return;
  }
  if (f.kind == ddquery::Filter::Kind::kNot) return;
  if (f.kind == ddquery::Filter::Kind::kIn) {
    if (f.op.size() <= 2) {
      for (const std::string& v : f.values) out->emplace(f.key, v);
    }
    return;
  }
  for (const ddquery::Filter& c : f.children) filterTerms(c, out);
}

// in with the family's series times k.
ddquery::Inputs scaled(const ddquery::Inputs& in, const Family& which, double k) {
  ddquery::Inputs out = in;
  for (auto& [metric, m] : out) {
    if (!which.metric.empty() && which.metric != metric) continue;
    for (size_t i = 0; i < m.series.size(); ++i) {
      if (which.series >= 0 && static_cast<size_t>(which.series) != i) continue;
      if (!which.key.empty()) {
        const auto it = m.series[i].tags.find(which.key);
        if (it == m.series[i].tags.end() || !ddquery::GlobMatch(which.pattern, it->second)) continue;
      }
      for (ddquery::Point& p : m.series[i].points) p.v *= k;
    }
  }
  return out;
}

}  // namespace

AlertInputs BuildAlertInputs(const Target& target, const AlertShape& shape,
                             const translate::Catalog& catalog) {
  AlertInputs out;
  const std::string& cmp = shape.comparator;
  if (cmp != ">" && cmp != ">=" && cmp != "<" && cmp != "<=") {
    out.unchecked = "the monitor's comparison " + (cmp.empty() ? std::string("(none)") : cmp) +
                    " is not one a threshold decides";
    return out;
  }
  const std::string& red = shape.reducer;
  if (red != "mean" && red != "max" && red != "min" && red != "last" && red != "sum") {
    out.unchecked = "the rule's reduction " + red + " does not follow the query's value";
    return out;
  }
  if (!std::isfinite(shape.threshold)) {
    out.unchecked = "the threshold is not a finite number";
    return out;
  }
  const int64_t window = std::max<int64_t>(shape.windowSeconds, kStep);
  const int64_t reads = longestRange(fillVariables(target.promql));
  if (reads < 0 || window > 7 * 86400 || shape.forSeconds > 7 * 86400 || reads > 7 * 86400) {
    out.unchecked = "its windows are too long for a test";
    return out;
  }
  // The query settles once its own ranges hold steady series; then the
  // rule's window fills, and "for" passes.
  const auto minutes = [](int64_t s) { return (s + kStep - 1) / kStep * kStep; };
  out.evalSeconds = minutes(reads + kStep) + minutes(window) + minutes(shape.forSeconds) + 2 * kStep;
  // A count is the rule's over the monitor's window.
  bool counts = false;
  {
    const StatusOr<ddquery::Node> tree = ddquery::Parse(target.datadog);
    if (tree.ok()) {
      for (const ddquery::Node* q : ddquery::Queries(*tree)) {
        for (const ddquery::Node& m : q->children) counts = counts || m.text == "as_count";
      }
    }
  }
  const int64_t interval = counts ? minutes(window) : kStep;
  ddquery::SynthOptions so;
  so.step = kStep;
  so.to = std::max(out.evalSeconds + 2 * kStep, 3 * interval);
  so.steady_until = so.to;
  Prepared p = prepare(target, catalog, so);
  for (const auto& [metric, f] : p.feeds) {
    if (p.unchecked.empty() && f.perSeries) p.unchecked = "a count of series (" + metric + ") does not scale";
  }
  if (!p.unchecked.empty()) {
    out.unchecked = p.unchecked;
    return out;
  }
  // Steady series: every point as the first.
  for (auto& [metric, m] : p.in) {
    for (ddquery::InputSeries& s : m.series) {
      for (ddquery::Point& pt : s.points) pt.v = s.points.front().v;
    }
  }
  const double thr = shape.threshold;
  const double tie = 1e-9 * std::max(1.0, std::fabs(thr));
  const int64_t nLo = window / kStep;
  std::string why;
  auto decide = [&](const ddquery::Inputs& in) {
    Scaled r;
    ddquery::EvalOptions o;
    o.to = 3 * interval;
    o.interval = interval;
    const StatusOr<ddquery::Result> res = evaluate(p, in, o);
    if (!res.ok()) {
      why = "Datadog's value: " + res.status().message();
      return r;
    }
    if (res->scalar) {
      why = "the query is a number";
      return r;
    }
    bool unclear = false;
    size_t groups = 0;
    for (const ddquery::Group& g : res->groups) {
      const auto at = g.values.find(interval);
      if (at == g.values.end()) continue;
      const double c = at->second;
      ++groups;
      // The reduced values Prometheus may give: a sum counts the window's
      // samples with its left end or without it.
      std::vector<double> vs;
      if (red == "sum") {
        double sum = 0;
        for (int64_t i = 0; i < nLo; ++i) sum += c;
        vs = {sum, sum + c};
      } else {
        vs = {c};
      }
      int hits = 0;
      for (double v : vs) {
        // Near the threshold float rounding could decide, but zero series
        // give an exact zero.
        if (!std::isfinite(v) || (std::fabs(v - thr) <= tie && !(v == 0 && thr == 0))) unclear = true;
        if (crosses(cmp, v, thr)) ++hits;
      }
      if (hits != 0 && hits != static_cast<int>(vs.size())) unclear = true;
      if (hits == 0) continue;
      FiredAlert f;
      f.labels = groupLabels(p, g.key, catalog);
      f.value = vs.front();
      f.valueKnown = vs.size() == 1;
      r.fired.push_back(std::move(f));
    }
    if (groups == 0) unclear = true;
    r.decision = unclear                      ? Decision::kUnclear
                 : r.fired.empty()            ? Decision::kSafe
                 : r.fired.size() == groups   ? Decision::kFire
                                              : Decision::kMixed;
    return r;
  };
  // Scale the series of every metric, else of one metric at a time (a
  // ratio of two keeps its value when both grow), else one series (a share
  // of a metric in the same metric), until the value crosses.
  std::vector<Family> families = {{}};
  if (p.in.size() > 1) {
    for (const auto& [metric, m] : p.in) families.push_back({metric, -1});
  }
  std::set<std::pair<std::string, std::string>> terms;
  for (const ddquery::Node* q : ddquery::Queries(p.tree)) filterTerms(q->filter, &terms);
  for (const auto& [name, n] : p.named) {
    for (const ddquery::Node* q : ddquery::Queries(n)) filterTerms(q->filter, &terms);
  }
  for (const auto& [key, pattern] : terms) families.push_back({"", -1, key, pattern});
  constexpr int kMostSeries = 40;
  for (const auto& [metric, m] : p.in) {
    for (size_t i = 0; i < m.series.size() && families.size() < kMostSeries; ++i) {
      families.push_back({metric, static_cast<int>(i)});
    }
  }
  // From in towards out while pred holds and decisions stay clear (a
  // point on the threshold itself is stepped around).
  const auto bisect = [&](const Family& which, double in, double out, auto pred) {
    for (int i = 0; i < 60 && (in == 0 || out == 0 || std::fabs(in / out - 1) > 1e-7); ++i) {
      Decision d = Decision::kUnclear;
      double mid = 0;
      for (const double w : {0.5, 0.3, 0.7}) {
        mid = in == 0 || out == 0 ? in * w + out * (1 - w) : std::pow(in, w) * std::pow(out, 1 - w);
        if (mid == in || mid == out) return in;
        d = decide(scaled(p.in, which, mid)).decision;
        if (d != Decision::kUnclear) break;
      }
      if (d == Decision::kUnclear) break;
      (pred(d) ? in : out) = mid;
    }
    return in;
  };
  const auto scaleOf = [](int e) { return e == kNoScale ? 0.0 : std::ldexp(1.0, e); };
  std::vector<std::map<int, Decision>> grids(families.size());
  // Every group firing shows each one's labels; else some.
  for (const bool every : {true, false}) {
    const auto fires = [every](Decision d) {
      return d == Decision::kFire || (!every && d == Decision::kMixed);
    };
    const auto silent = [](Decision d) { return d == Decision::kSafe; };
    for (size_t f = 0; f < families.size(); ++f) {
      const Family& which = families[f];
      double fireK = 0, safeK = 0;
      int best = 1000;
      // Scale 0 (index kNoScale) and 2^e.
      std::map<int, Decision>& grid = grids[f];
      if (grid.empty()) {
        for (int e = kNoScale; e <= 30; e = e == kNoScale ? -30 : e + 1) {
          grid[e] = decide(scaled(p.in, which, scaleOf(e))).decision;
        }
      }
      for (const auto& [ef, df] : grid) {
        if (!fires(df)) continue;
        for (const auto& [es, ds] : grid) {
          if (silent(ds) && std::abs(ef - es) < best) {
            best = std::abs(ef - es);
            fireK = scaleOf(ef);
            safeK = scaleOf(es);
          }
        }
      }
      if (best == 1000) continue;
      const double nearFire = bisect(which, fireK, safeK, fires);
      safeK = bisect(which, safeK, fireK, silent);
      fireK = nearFire;
      for (const auto& [k, into] : {std::pair<double, AlertCase*>{fireK, &out.fire}, {safeK, &out.safe}}) {
        const ddquery::Inputs in = scaled(p.in, which, k);
        std::vector<Series> series;
        out.unchecked = carryAll(p, in, catalog, &series);
        if (!out.unchecked.empty()) {
          out.fire = out.safe = AlertCase();
          return out;
        }
        for (const Series& s : series) into->input.push_back({s.text, compress(s.values)});
        into->fired = decide(in).fired;
      }
      return out;
    }
  }
  out.unchecked = why.empty() ? "no scale of its series takes Datadog's value across the threshold" : why;
  return out;
}

std::vector<Failure> ReadPromtoolFailures(std::string_view output) {
  std::vector<Failure> out;
  static const RE2 check(R"(# check (\d+)\\?")");
  size_t pos = 0;
  while (pos < output.size()) {
    size_t eol = output.find('\n', pos);
    if (eol == std::string_view::npos) eol = output.size();
    const std::string_view line = output.substr(pos, eol - pos);
    pos = eol + 1;
    size_t n = 0;
    if (!RE2::PartialMatch(line, check, &n)) continue;
    Failure f;
    f.check = n;
    // The exp: and got: lines follow; an error is on the line itself.
    for (int i = 0; i < 2 && pos < output.size(); ++i) {
      size_t e = output.find('\n', pos);
      if (e == std::string_view::npos) e = output.size();
      std::string_view next = output.substr(pos, e - pos);
      while (!next.empty() && next.front() == ' ') next.remove_prefix(1);
      if (next.starts_with("exp:")) {
        f.expected = std::string(next.substr(4));
      } else if (next.starts_with("got:")) {
        f.got = std::string(next.substr(4));
      } else {
        break;
      }
      pos = e + 1;
    }
    if (f.got.empty() && f.expected.empty()) f.got = std::string(line);
    if (out.empty() || out.back().check != n) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace dashlift::verify
