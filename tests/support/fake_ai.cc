#include "support/fake_ai.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <thread>

namespace dashlift::testing {

struct FakeAI::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  std::map<std::string, std::string> answers;
  std::function<FakeReply(const SeenRequest&)> handler;
  std::chrono::milliseconds delay{0};
  int in_flight = 0;
  int max_in_flight = 0;

  void Handle(Vendor vendor, const httplib::Request& r, httplib::Response& w);
};

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The user turn of each vendor's request body; empty when not found.
std::string UserMessage(Vendor vendor, const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return "";
  try {
    switch (vendor) {
      case Vendor::kAnthropic:
        return doc.at("messages").at(0).at("content").get<std::string>();
      case Vendor::kOpenAI:
        return doc.at("messages").at(1).at("content").get<std::string>();
      case Vendor::kGemini:
        return doc.at("contents").at(0).at("parts").at(0).at("text").get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

}  // namespace

void FakeAI::Impl::Handle(Vendor vendor, const httplib::Request& r, httplib::Response& w) {
  SeenRequest req;
  req.vendor = vendor;
  req.path = r.path;
  for (const auto& [k, v] : r.params) req.params[k] = v;
  for (const auto& [k, v] : r.headers) req.headers[Lower(k)] = v;
  req.body = r.body;
  req.user_message = UserMessage(vendor, r.body);
  const size_t blank = req.user_message.find("\n\n");
  if (blank != std::string::npos) req.todo = req.user_message.substr(blank + 2);

  std::chrono::milliseconds delay;
  std::function<FakeReply(const SeenRequest&)> h;
  std::string answer = req.todo;
  {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    delay = this->delay;
    h = handler;
    if (auto it = answers.find(req.todo); it != answers.end()) answer = it->second;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  FakeReply reply = h ? h(req) : FakeReply{200, Wrap(vendor, answer)};
  {
    std::lock_guard<std::mutex> lock(mu);
    --in_flight;
  }
  w.status = reply.status;
  w.set_content(reply.body, "application/json");
}

FakeAI::FakeAI() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // More handler threads than the repair ever runs at once, so the fake
  // never limits concurrency itself.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  impl->server.Post("/v1/messages", [impl](const httplib::Request& r, httplib::Response& w) {
    impl->Handle(Vendor::kAnthropic, r, w);
  });
  impl->server.Post("/v1/chat/completions",
                    [impl](const httplib::Request& r, httplib::Response& w) {
                      impl->Handle(Vendor::kOpenAI, r, w);
                    });
  impl->server.Post(R"(/v1beta/models/[^/]+)",
                    [impl](const httplib::Request& r, httplib::Response& w) {
                      impl->Handle(Vendor::kGemini, r, w);
                    });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAI::~FakeAI() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeAI::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeAI::SetAnswers(std::map<std::string, std::string> todo_to_answer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answers = std::move(todo_to_answer);
  impl_->handler = nullptr;
}

void FakeAI::SetHandler(std::function<FakeReply(const SeenRequest&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void FakeAI::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->delay = delay;
}

std::vector<SeenRequest> FakeAI::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

int FakeAI::MaxInFlight() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->max_in_flight;
}

std::string FakeAI::Wrap(Vendor vendor, const std::string& answer) {
  nlohmann::json body;
  switch (vendor) {
    case Vendor::kAnthropic:
      body = {{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", {{{"type", "text"}, {"text", answer}}}},
              {"stop_reason", "end_turn"}};
      break;
    case Vendor::kOpenAI:
      body = {{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"choices",
               {{{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", answer}}},
                 {"finish_reason", "stop"}}}}};
      break;
    case Vendor::kGemini:
      body = {{"candidates",
               {{{"content", {{"role", "model"}, {"parts", {{{"text", answer}}}}}},
                 {"finishReason", "STOP"}}}}};
      break;
  }
  return body.dump();
}

}  // namespace dashlift::testing
