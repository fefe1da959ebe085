// A small PromQL tree the translator builds its output from, printed with
// the spacing the translated queries have always had. Offsets go on its
// selectors by walking it. Text the translator takes as it is (a mapping
// row's PromQL expression) is a kRaw leaf. Pure.
#ifndef DASHLIFT_TRANSLATE_PROMQL_EXPR_H_
#define DASHLIFT_TRANSLATE_PROMQL_EXPR_H_

#include <string>
#include <string_view>
#include <vector>

namespace dashlift::translate {

struct PromExpr {
  enum class Kind {
    kSelector,   // name{matchers}[range] offset o
    kRaw,        // text[range], as written
    kNumber,     // text
    kString,     // text, with its quotes
    kCall,       // name(args...)
    kAggregate,  // name(args...) by (grouping), or name by (grouping) (args...)
    kBinary,     // args[0] name modifier args[1]
    kParen,      // (args[0])
  };
  Kind kind = Kind::kNumber;
  std::string name;  // metric, function, aggregator, operator; the text of kRaw, kNumber, kString
  std::vector<PromExpr> args;

  // kSelector.
  std::vector<std::string> matchers;  // each as written: label="value"
  bool braces = false;                // "{}" also with no matchers
  std::string offset;
  // kSelector and kRaw.
  std::string range;

  // kAggregate.
  std::vector<std::string> grouping;
  bool groupingFirst = false;  // sum by (le) (x) rather than sum(x) by (le)

  // kBinary.
  std::string modifier;    // " on(instance) group_left(node)", as written after the operator
  bool multiline = false;  // each side on its own line, indented by two

  static PromExpr Selector(std::string name, std::vector<std::string> matchers = {});
  static PromExpr Raw(std::string text);
  static PromExpr Number(std::string text);
  static PromExpr String(std::string quoted);
  static PromExpr Call(std::string name, std::vector<PromExpr> args);
  static PromExpr Aggregate(std::string name, std::vector<PromExpr> args,
                        std::vector<std::string> grouping = {});
  static PromExpr Binary(std::string op, PromExpr lhs, PromExpr rhs, std::string modifier = "");
  static PromExpr Paren(PromExpr inner);

  bool operator==(const PromExpr&) const = default;
};

std::string PrintPromQL(const PromExpr& e);

// Every selector of e without an offset gets " offset <duration>"; a kRaw
// leaf gets it by scanning its text (after the leaf's range).
void AddOffset(PromExpr* e, std::string_view duration);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_PROMQL_EXPR_H_
