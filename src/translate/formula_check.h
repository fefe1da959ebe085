// The shape a formula must have before its text is used to build PromQL:
// query names, numbers, the operators + - * / % ^ and comparisons,
// parentheses, and calls of the formula functions this converter knows, with
// quoted texts and { * } allowed as call arguments. Anything else would be
// copied into the expression as written, so it is refused instead. Pure.
#ifndef DASHLIFT_TRANSLATE_FORMULA_CHECK_H_
#define DASHLIFT_TRANSLATE_FORMULA_CHECK_H_

#include <string>
#include <string_view>

#include "translate/formula.h"

namespace dashlift::translate {

// Empty when formula has that shape over the names of qMap; otherwise what is
// wrong, naming the fragment and its byte offset ("unknown name \"up\" at
// 24"). Never fails; nesting deeper than a fixed limit is refused.
std::string CheckFormula(std::string_view formula, const QueryMap& qMap);

// Whether name is a formula function the converter knows (rewritten into
// PromQL, or kept as written).
bool IsFormulaFunction(std::string_view name);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_FORMULA_CHECK_H_
