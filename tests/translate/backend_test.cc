/*
 * Pins how a query's data source and the logs mapping choose a backend, how the backends of
 * several queries combine into one, and which query language follows from the result.
 */
#include "translate/backend.h"

#include <gtest/gtest.h>

namespace dashlift::translate {
namespace {

TEST(BackendTest, DecidedFromDataSourceAndMapping) {
  struct Case {
    const char* dataSource;
    bool logsMapped;
    Backend want;
  } cases[] = {
      {"metrics", false, Backend::kPrometheus}, {"metrics", true, Backend::kPrometheus},
      {"", false, Backend::kPrometheus},        {"", true, Backend::kPrometheus},
      // Logs need the mapping's logs section; without it they stay TODOs on
      // Prometheus.
      {"logs", true, Backend::kLoki},           {"logs", false, Backend::kPrometheus},
      {"events", false, Backend::kLoki},        {"events", true, Backend::kLoki},
      {"rum", true, Backend::kPrometheus},      {"Logs", true, Backend::kPrometheus},
  };
  // The flag changes the answer for "logs" only. The match is case-sensitive, so "Logs" falls to
  // Prometheus like any unknown source.
  for (const Case& c : cases) {
    EXPECT_EQ(BackendOf(c.dataSource, c.logsMapped), c.want)
        << c.dataSource << " logsMapped=" << c.logsMapped;
  }
}

TEST(BackendTest, CommonAndLanguage) {
  // No backends at all count as Prometheus, equal ones keep their value, and differing ones give
  // kMixed, whose language is PromQL.
  EXPECT_EQ(Common({}), Backend::kPrometheus);
  EXPECT_EQ(Common({Backend::kLoki, Backend::kLoki}), Backend::kLoki);
  EXPECT_EQ(Common({Backend::kPrometheus, Backend::kLoki}), Backend::kMixed);
  EXPECT_EQ(LanguageOf(Backend::kLoki), QueryLanguage::kLogQL);
  EXPECT_EQ(LanguageOf(Backend::kPrometheus), QueryLanguage::kPromQL);
  EXPECT_EQ(LanguageOf(Backend::kMixed), QueryLanguage::kPromQL);
}

}  // namespace
}  // namespace dashlift::translate
