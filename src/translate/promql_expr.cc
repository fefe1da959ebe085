#include "translate/promql_expr.h"

#include <utility>

#include "base/strings.h"
#include "translate/funcs.h"

namespace dashlift::translate {
namespace {

void printArgs(const std::vector<PromExpr>& args, std::string* out) {
  *out += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) *out += ", ";
    *out += PrintPromQL(args[i]);
  }
  *out += ')';
}

std::string withRange(std::string s, const std::string& range) {
  if (!range.empty()) s += "[" + range + "]";
  return s;
}

}  // namespace

PromExpr PromExpr::Selector(std::string name, std::vector<std::string> matchers) {
  PromExpr e;
  e.kind = Kind::kSelector;
  e.name = std::move(name);
  e.matchers = std::move(matchers);
  return e;
}

PromExpr PromExpr::Raw(std::string text) {
  PromExpr e;
  e.kind = Kind::kRaw;
  e.name = std::move(text);
  return e;
}

PromExpr PromExpr::Number(std::string text) {
  PromExpr e;
  e.kind = Kind::kNumber;
  e.name = std::move(text);
  return e;
}

PromExpr PromExpr::String(std::string quoted) {
  PromExpr e;
  e.kind = Kind::kString;
  e.name = std::move(quoted);
  return e;
}

PromExpr PromExpr::Call(std::string name, std::vector<PromExpr> args) {
  PromExpr e;
  e.kind = Kind::kCall;
  e.name = std::move(name);
  e.args = std::move(args);
  return e;
}

PromExpr PromExpr::Aggregate(std::string name, std::vector<PromExpr> args,
                             std::vector<std::string> grouping) {
  PromExpr e;
  e.kind = Kind::kAggregate;
  e.name = std::move(name);
  e.args = std::move(args);
  e.grouping = std::move(grouping);
  return e;
}

PromExpr PromExpr::Binary(std::string op, PromExpr lhs, PromExpr rhs, std::string modifier) {
  PromExpr e;
  e.kind = Kind::kBinary;
  e.name = std::move(op);
  e.args.push_back(std::move(lhs));
  e.args.push_back(std::move(rhs));
  e.modifier = std::move(modifier);
  return e;
}

PromExpr PromExpr::Paren(PromExpr inner) {
  PromExpr e;
  e.kind = Kind::kParen;
  e.args.push_back(std::move(inner));
  return e;
}

std::string PrintPromQL(const PromExpr& e) {
  switch (e.kind) {
    case PromExpr::Kind::kSelector: {
      std::string out = e.name;
      if (!e.matchers.empty() || e.braces) out += "{" + Join(e.matchers, ", ") + "}";
      out = withRange(std::move(out), e.range);
      if (!e.offset.empty()) out += " offset " + e.offset;
      return out;
    }
    case PromExpr::Kind::kRaw:
      return withRange(e.name, e.range);
    case PromExpr::Kind::kNumber:
    case PromExpr::Kind::kString:
      return e.name;
    case PromExpr::Kind::kCall: {
      std::string out = e.name;
      printArgs(e.args, &out);
      return out;
    }
    case PromExpr::Kind::kAggregate: {
      const std::string by = e.grouping.empty() ? "" : " by (" + Join(e.grouping, ", ") + ")";
      std::string out = e.name;
      if (e.groupingFirst) out += by + " ";
      printArgs(e.args, &out);
      if (!e.groupingFirst) out += by;
      return out;
    }
    case PromExpr::Kind::kBinary: {
      const std::string gap = e.multiline ? "\n  " : " ";
      return PrintPromQL(e.args[0]) + gap + e.name + e.modifier + gap + PrintPromQL(e.args[1]);
    }
    case PromExpr::Kind::kParen:
      return "(" + PrintPromQL(e.args[0]) + ")";
  }
  return "";
}

void AddOffset(PromExpr* e, std::string_view duration) {
  switch (e->kind) {
    case PromExpr::Kind::kSelector:
      if (e->offset.empty()) e->offset = std::string(duration);
      return;
    case PromExpr::Kind::kRaw:
      e->name = injectOffset(PrintPromQL(*e), duration);
      e->range.clear();
      return;
    default:
      for (PromExpr& a : e->args) AddOffset(&a, duration);
  }
}

}  // namespace dashlift::translate
