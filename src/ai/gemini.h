// The Gemini provider. generateContent API: key in the query, masked in every error text.
#ifndef DASHLIFT_AI_GEMINI_H_
#define DASHLIFT_AI_GEMINI_H_

#include <string>

#include "ai/ai.h"
#include "ai/provider.h"

namespace dashlift::ai {

class geminiProvider final : public Provider {
 public:
  geminiProvider(std::string apiKey, Endpoint endpoint)
      : apiKey_(std::move(apiKey)), endpoint_(std::move(endpoint)) {}

  StatusOr<std::string> FixQuery(const Context& ctx, const FixRequest& req) const override;
  std::string Name() const override { return "gemini"; }

  // The exact request body sent for req.
  static std::string Body(const FixRequest& req);

 private:
  const std::string apiKey_;
  const Endpoint endpoint_;
};

}  // namespace dashlift::ai

#endif  // DASHLIFT_AI_GEMINI_H_
