/*
 * Checks the Action and MessageType enum helpers: String names each named Action and prints any
 * other int32 in decimal, while each name table and value table hold the same pairs both ways and
 * give std::nullopt for anything absent.
 */
#include <gtest/gtest.h>

#include <climits>

#include "internal/msgmodsec/message.h"

namespace msgmodsec {
namespace {

TEST(Action, StringNamesEveryValueAndPrintsTheRestInDecimal) {
  // Gaps between named values (6, 31, 51) and the int32 extremes have no name, so String falls
  // back to their decimal text, minus sign included.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "ALLOW"},           {1, "DENY"},         {2, "DROP"},         {3, "REDIRECT"},
      {4, "ENGINE_OFF"},      {5, "NOTFOUND"},     {10, "WHITE"},       {11, "REMOTE_PROXY"},
      {12, "WHITE_STATIC"},   {20, "BLACK_DENY"},  {21, "COUNTRY_BLACK_DENY"}, {22, "DENY_LOCAL"},
      {30, "GRAYLIST"},       {32, "UNSUPPORTED_TYPE"}, {40, "SPLASH"}, {41, "SPLASH_PASS"},
      {50, "BADREQ"},         {6, "6"},            {31, "31"},          {51, "51"},
      {-1, "-1"},             {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(String(static_cast<Action>(value)), text) << value;
}

TEST(Action, TablesHoldTheSamePairsBothWays) {
  EXPECT_EQ(Action_name.size(), 17u);
  EXPECT_EQ(Action_value.size(), 17u);
  EXPECT_EQ(MessageType_name.size(), 2u);
  EXPECT_EQ(MessageType_value.size(), 2u);
  for (const auto& e : kActionByValue) {
    EXPECT_EQ(Action_name.Find(e.value), e.name);
    // Looking the found name back up must give the same value, so the two tables are inverses for
    // every kActionByValue entry.
    EXPECT_EQ(Action_value.Find(*Action_name.Find(e.value)), e.value);
  }
  EXPECT_EQ(MessageType_value.Find("REQUEST"), REQUEST);
  EXPECT_EQ(MessageType_value.Find("LOG"), LOG);
  EXPECT_EQ(MessageType_name.Find(0), "REQUEST");
  EXPECT_EQ(MessageType_name.Find(1), "LOG");
}

TEST(Action, LookupsReportAbsence) {
  for (std::int32_t v : {6, 9, 13, 19, 23, 29, 31, 33, 39, 42, 49, 51, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(Action_name.Find(v), std::nullopt) << v;
  }
  EXPECT_EQ(MessageType_name.Find(2), std::nullopt);
  // Name lookup is exact: another case, a padding space, a prefix, the empty string and a
  // MessageType name all miss.
  for (const char* name : {"allow", "ALLOW ", " ALLOW", "ALLO", "", "Deny", "REQUEST"}) {
    EXPECT_EQ(Action_value.Find(name), std::nullopt) << '"' << name << '"';
  }
  EXPECT_EQ(MessageType_value.Find("request"), std::nullopt);
}

}  // namespace
}  // namespace msgmodsec
