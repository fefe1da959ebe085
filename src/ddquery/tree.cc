#include "ddquery/tree.h"

#include "base/strings.h"

namespace dashlift::ddquery {
namespace {

void printArgs(const std::vector<Node>& args, std::string* out) {
  *out += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) *out += ", ";
    *out += Print(args[i]);
  }
  *out += ')';
}

void queries(const Node& n, std::vector<const Node*>* out) {
  if (n.kind == Node::Kind::kQuery) out->push_back(&n);
  for (const Node& c : n.children) queries(c, out);
}

void callNames(const Node& n, std::vector<std::string>* out) {
  if (n.kind == Node::Kind::kCall) out->push_back(n.text);
  if (n.kind == Node::Kind::kQuery) {
    // A method's arguments hold no calls of their own worth naming.
    return;
  }
  for (const Node& c : n.children) callNames(c, out);
}

}  // namespace

Term ReadTerm(std::string_view text) {
  Term t;
  if (!text.empty() && (text.front() == '!' || text.front() == '-')) {
    t.negated = true;
    text.remove_prefix(1);
  }
  if (text == "*") {
    t.all = true;
    return t;
  }
  if (!text.empty() && text.front() == '$') {
    t.variable = true;
    text.remove_prefix(1);
    t.value = std::string(text);
    return t;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    t.key = std::string(text);
    return t;
  }
  t.key = std::string(text.substr(0, colon));
  std::string_view value = text.substr(colon + 1);
  if (!value.empty() && value.front() == '$') {
    t.variable = true;
    value.remove_prefix(1);
    if (value.ends_with(".value")) value.remove_suffix(6);
  }
  t.value = std::string(value);
  return t;
}

std::string PrintFilter(const Filter& f) {
  switch (f.kind) {
    case Filter::Kind::kList: {
      std::vector<std::string> parts;
      for (const Filter& c : f.children) parts.push_back(PrintFilter(c));
      return Join(parts, ",");
    }
    case Filter::Kind::kTerm: return f.text;
    case Filter::Kind::kAnd:
    case Filter::Kind::kOr:
      return PrintFilter(f.children[0]) + " " + f.op + " " + PrintFilter(f.children[1]);
    case Filter::Kind::kNot: return f.op + " " + PrintFilter(f.children[0]);
    case Filter::Kind::kIn: return f.key + " " + f.op + " (" + Join(f.values, ",") + ")";
    case Filter::Kind::kGroup: return "(" + PrintFilter(f.children[0]) + ")";
  }
  return "";
}

std::string Print(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNumber:
    case Node::Kind::kString:
    case Node::Kind::kName: return n.text;
    case Node::Kind::kNamedArg: return n.text + "=" + Print(n.children[0]);
    case Node::Kind::kCall: {
      std::string out = n.text;
      printArgs(n.children, &out);
      return out;
    }
    case Node::Kind::kBinary:
      return Print(n.children[0]) + " " + n.text + " " + Print(n.children[1]);
    case Node::Kind::kNegate: return "-" + Print(n.children[0]);
    case Node::Kind::kParen: return "(" + Print(n.children[0]) + ")";
    case Node::Kind::kBraces: return "{" + PrintFilter(n.filter) + "}";
    case Node::Kind::kList: {
      std::vector<std::string> parts;
      for (const Node& c : n.children) parts.push_back(Print(c));
      return Join(parts, ", ");
    }
    case Node::Kind::kQuery: {
      std::string out;
      if (!n.aggregator.empty()) {
        out += n.aggregator;
        if (n.hasAggregatorArg) out += "(" + n.aggregatorArg + ")";
        out += ":";
      }
      out += n.text + "{" + PrintFilter(n.filter) + "}";
      for (size_t i = 0; i <= n.children.size(); ++i) {
        if (n.hasBy && n.byAt == i) out += " by {" + Join(n.by, ",") + "}";
        if (i == n.children.size()) break;
        out += "." + n.children[i].text;
        printArgs(n.children[i].children, &out);
      }
      return out;
    }
  }
  return "";
}

std::string PrintMonitor(const Monitor& m) {
  std::string out;
  if (!m.change.empty()) {
    out = m.change + "(" + m.timeAgg + "(" + m.window + ")," + m.shift + "):";
  } else {
    out = m.timeAgg + "(" + m.window + "):";
  }
  out += Print(m.query);
  if (!m.comparator.empty()) out += " " + m.comparator + " " + m.threshold;
  if (m.hasTrailingBy) out += " by {" + Join(m.trailingBy, ",") + "}";
  return out;
}

std::vector<const Node*> Queries(const Node& n) {
  std::vector<const Node*> out;
  queries(n, &out);
  return out;
}

std::vector<std::string> CallNames(const Node& n) {
  std::vector<std::string> out;
  callNames(n, &out);
  return out;
}

}  // namespace dashlift::ddquery
