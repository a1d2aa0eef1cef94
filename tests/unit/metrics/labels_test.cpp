/*
 * Checks how metrics::MethodIndex and metrics::RouteIndex turn free text into a position in a
 * fixed table of label values. Each test looks the index up again with at(), which also throws if
 * the index is outside the table.
 */
#include "metrics/labels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The value is a std::string so that a row can hold a NUL byte: "GET\0X" with length 5 must not be
// taken for "GET".
struct LabelCase {
  const char* name;
  std::string value;
  const char* want;
};

// A client picks the method; only the listed ones become labels of their own.
TEST(MethodIndex, FoldsEveryUnlistedMethod) {
  for (const LabelCase& c : {
           LabelCase{"Get", "GET", "GET"},
           LabelCase{"Propfind", "PROPFIND", "PROPFIND"},
           LabelCase{"Mkcalendar", "MKCALENDAR", "MKCALENDAR"},
           LabelCase{"LowerCase", "get", "other"},
           LabelCase{"Invented", "BREW", "other"},
           LabelCase{"Long", std::string(5000, 'X'), "other"},
           LabelCase{"PrefixOfKnown", "PROP", "other"},
           LabelCase{"NulInside", std::string("GET\0X", 5), "other"},
           LabelCase{"NoHead", "", "none"},
           LabelCase{"LiteralOther", "other", "other"},
           LabelCase{"LiteralNone", "none", "other"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metrics::kMethods.at(metrics::MethodIndex(c.value)), c.want);
  }
}

// The label "none" belongs to the empty string alone, and an unknown route such as "admin" becomes
// "other".
TEST(RouteIndex, KeepsTheRoutersLabelsAndFoldsTheRest) {
  for (const LabelCase& c : {
           LabelCase{"Caldav", "caldav", "caldav"},
           LabelCase{"WellKnown", "well-known", "well-known"},
           LabelCase{"Other", "other", "other"},
           LabelCase{"Unknown", "admin", "other"},
           LabelCase{"NoRouter", "", "none"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metrics::kRoutes.at(metrics::RouteIndex(c.value)), c.want);
  }
}

}  // namespace
