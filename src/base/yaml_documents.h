// Every document of a YAML text, without the hang of yaml-cpp's LoadAll.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace dashlift {

// The documents of text, as YAML::LoadAll gives them. yaml-cpp 0.7 starts
// new documents for ever at a token that begins no node (",a"): the text is
// walked first, and a document that starts where the one before it started
// is a YAML::ParserException at that mark. Throws what YAML::LoadAll throws
// otherwise; never loops.
std::vector<YAML::Node> LoadYamlDocuments(const std::string& text);

}  // namespace dashlift
