// The Anthropic provider. Messages API: key in "x-api-key", system prompt top-level.
#ifndef DASHLIFT_AI_ANTHROPIC_H_
#define DASHLIFT_AI_ANTHROPIC_H_

#include <string>

#include "ai/ai.h"
#include "ai/provider.h"

namespace dashlift::ai {

class anthropicProvider final : public Provider {
 public:
  anthropicProvider(std::string apiKey, Endpoint endpoint)
      : apiKey_(std::move(apiKey)), endpoint_(std::move(endpoint)) {}

  StatusOr<std::string> FixQuery(const Context& ctx, const FixRequest& req) const override;
  std::string Name() const override { return "anthropic"; }

  // The exact request body sent for req.
  static std::string Body(const FixRequest& req);

 private:
  const std::string apiKey_;
  const Endpoint endpoint_;
};

}  // namespace dashlift::ai

#endif  // DASHLIFT_AI_ANTHROPIC_H_
