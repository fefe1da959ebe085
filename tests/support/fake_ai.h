// A fake of the three language-model services on 127.0.0.1, speaking each
// vendor's wire format, for tests of the providers, the repair driver and
// the commands (reached through ANTHROPIC_BASE_URL, OPENAI_BASE_URL,
// GEMINI_BASE_URL).
#ifndef DASHLIFT_TESTS_SUPPORT_FAKE_AI_H_
#define DASHLIFT_TESTS_SUPPORT_FAKE_AI_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dashlift::testing {

enum class Vendor { kAnthropic, kOpenAI, kGemini };

// One request as the fake received it.
struct SeenRequest {
  Vendor vendor = Vendor::kAnthropic;
  std::string path;                            // without the query
  std::map<std::string, std::string> params;   // query parameters
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // raw bytes
  std::string user_message;  // the user turn of the conversation, if found
  std::string todo;          // the expression: user_message after its empty line
};

struct FakeReply {
  int status = 200;
  std::string body;  // sent as is
};

class FakeAI {
 public:
  FakeAI();  // starts listening on a free port
  ~FakeAI();
  FakeAI(const FakeAI&) = delete;
  FakeAI& operator=(const FakeAI&) = delete;

  // http://127.0.0.1:<port>
  std::string URL() const;

  // Each answer is wrapped in the vendor's response format. A TODO without
  // an answer is sent back unchanged, as the prompt tells a model to do.
  void SetAnswers(std::map<std::string, std::string> todo_to_answer);
  // Full control over the reply (replaces the answer table).
  void SetHandler(std::function<FakeReply(const SeenRequest&)> handler);
  // Every call waits this long before replying.
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<SeenRequest> Requests() const;
  // The largest number of requests being handled at the same moment.
  int MaxInFlight() const;

  // A 200 body of the vendor's format carrying answer.
  static std::string Wrap(Vendor vendor, const std::string& answer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dashlift::testing

#endif  // DASHLIFT_TESTS_SUPPORT_FAKE_AI_H_
