#include "app/startup/ProductServices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kelo {
namespace {

std::map<std::string, std::string> asMap(const ProductServices::Table& table) {
  return {table.begin(), table.end()};
}

TEST(ProductServicesTable, RowsTakeTheirFixedForms) {
  auto table = asMap(ProductServices::environmentFor(
      {"relay.example.test", "0123456789abcdef0123456789abcdef", "signal.example.test", "web.example.test"}));
  EXPECT_EQ(table, (std::map<std::string, std::string>{
                       {"KELO_LINK_RELAYS", "https://relay.example.test/?token=0123456789abcdef0123456789abcdef"},
                       {"KELO_LINK_STUN", "relay.example.test:3478"},
                       {"KELO_SIGNAL_URL", "wss://signal.example.test"},
                       {"KELO_WEBAPP_URL", "https://web.example.test/app/"},
                   }));
}

TEST(ProductServicesTable, MissingSettingsLeaveTheirRowsEmpty) {
  struct Case {
    ProductServices::Settings settings;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {{}, {{"KELO_LINK_RELAYS", ""}, {"KELO_LINK_STUN", ""}, {"KELO_SIGNAL_URL", ""}, {"KELO_WEBAPP_URL", ""}}},
      // A relay without its token cannot be used, but its STUN service can.
      {{"relay.example.test", "", "", ""},
       {{"KELO_LINK_RELAYS", ""}, {"KELO_LINK_STUN", "relay.example.test:3478"}, {"KELO_SIGNAL_URL", ""},
        {"KELO_WEBAPP_URL", ""}}},
      {{"", "0123456789abcdef0123456789abcdef", "", ""},
       {{"KELO_LINK_RELAYS", ""}, {"KELO_LINK_STUN", ""}, {"KELO_SIGNAL_URL", ""}, {"KELO_WEBAPP_URL", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asMap(ProductServices::environmentFor(c.settings)), c.expected) << c.settings.relayHost;
  }
}

// Sets or unsets one variable for the length of a test and puts the old state back.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ProductServicesApply, SetsOnlyAbsentVariablesWithADefault) {
  ScopedVariable absent("KELO_TEST_ABSENT", std::nullopt);
  ScopedVariable empty("KELO_TEST_EMPTY", "");
  ScopedVariable set("KELO_TEST_SET", "mine");
  ScopedVariable noDefault("KELO_TEST_NO_DEFAULT", std::nullopt);

  ProductServices::apply({{"KELO_TEST_ABSENT", "default-a"},
                          {"KELO_TEST_EMPTY", "default-e"},
                          {"KELO_TEST_SET", "default-s"},
                          {"KELO_TEST_NO_DEFAULT", ""}});

  EXPECT_EQ(variable("KELO_TEST_ABSENT"), "default-a");
  EXPECT_EQ(variable("KELO_TEST_EMPTY"), "");
  EXPECT_EQ(variable("KELO_TEST_SET"), "mine");
  EXPECT_EQ(variable("KELO_TEST_NO_DEFAULT"), std::nullopt);
}

TEST(ProductServicesAccount, EnvironmentFirstThenTheBuildsHost) {
  EXPECT_EQ(ProductServices::account({{"KELO_ACCOUNT_URL", "http://127.0.0.1:9"}}, "acct.example.test"),
            "http://127.0.0.1:9");
  EXPECT_EQ(ProductServices::account({{"KELO_ACCOUNT_URL", ""}}, "acct.example.test"), "");
  EXPECT_EQ(ProductServices::account({}, "acct.example.test"), "https://acct.example.test");
  EXPECT_EQ(ProductServices::account({}, ""), std::nullopt);
}

TEST(ProductServicesJoinLink, BaseGainsASlashAndTheCodeLosesItsDashes) {
  const ProductServices::Table table = {{"KELO_WEBAPP_URL", "https://web.example.test/app/"}};
  struct Case {
    Environment environment;
    ProductServices::Table table;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{}, table, "https://web.example.test/app/join#ABCDEFGH"},
      {{{"KELO_WEBAPP_URL", "http://127.0.0.1:8/w"}}, table, "http://127.0.0.1:8/w/join#ABCDEFGH"},
      {{{"KELO_WEBAPP_URL", "http://127.0.0.1:8/w/"}}, {}, "http://127.0.0.1:8/w/join#ABCDEFGH"},
      {{}, {{"KELO_WEBAPP_URL", ""}}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProductServices::joinLink("ABCD-EFGH", c.environment, c.table), c.link);
  }
}

}  // namespace
}  // namespace kelo
