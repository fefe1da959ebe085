#include "base/yaml_documents.h"

#include <sstream>

#include <yaml-cpp/eventhandler.h>

namespace dashlift {
namespace {

// Remembers where each document's first node starts.
class FirstMarks : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override { seen_ = false; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { note(m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { note(m); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                const std::string&) override {
    note(m);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    note(m);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    note(m);
  }
  void OnMapEnd() override {}

  bool seen() const { return seen_; }
  const YAML::Mark& first() const { return first_; }

 private:
  void note(const YAML::Mark& m) {
    if (seen_) return;
    seen_ = true;
    first_ = m;
  }
  bool seen_ = false;
  YAML::Mark first_;
};

}  // namespace

std::vector<YAML::Node> LoadYamlDocuments(const std::string& text) {
  {
    std::istringstream in(text);
    YAML::Parser parser(in);
    FirstMarks marks;
    bool havePrevious = false;
    int previous = -1;
    while (parser.HandleNextDocument(marks)) {
      if (!marks.seen()) continue;
      if (havePrevious && marks.first().pos == previous) {
        throw YAML::ParserException(marks.first(), "unexpected text that starts no YAML node");
      }
      havePrevious = true;
      previous = marks.first().pos;
    }
  }
  // The same parser ended on this text, so LoadAll ends too.
  return YAML::LoadAll(text);
}

}  // namespace dashlift
