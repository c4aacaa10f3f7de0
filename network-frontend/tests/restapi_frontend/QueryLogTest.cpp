// The query as the request log shows it: secrets blanked, the rest as sent.
#include <restapi_frontend/server/HttpRequestIntake.hpp>

#include <gtest/gtest.h>

#include <string>

namespace
{
  TEST(QueryLog, blanksTokenAndPasswordValuesWhateverTheirSpelling)
  {
    const struct
    {
      std::string query;
      std::string logged;
    } cases[] = {
      {"token=secret&x=1", "token=&x=1"},
      {"x=1&password=pw", "x=1&password="},
      {"Password=pw&TOKEN=t", "Password=&TOKEN="},
      {"%74oken=t&pass%77ord=p&y=2", "%74oken=&pass%77ord=&y=2"},
      // Names that only contain the words keep their values; a name without
      // a value stays as it is.
      {"tokens=a&my_password=b&token", "tokens=a&my_password=b&token"},
      {"", ""},
      {"a=1&&b=2", "a=1&&b=2"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(restapi_frontend::blankSecrets(c.query), c.logged) << c.query;
  }
}
