/*
 * Runs http::SplitHostPort over a table of addresses: rows with a host expect a split, the others
 * an exact error text, and both kinds share one test body.
 */
#include "http/address.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

struct AddressCase {
  const char* name;
  const char* address;
  const char* host;  // nullptr when an error is expected
  // A port left empty, as in "localhost:", gives 0. Error rows also hold 0 here, but it is not
  // compared.
  int port;
  const char* error;
};

class SplitHostPortTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SplitHostPortTest, SplitsOrNamesTheFault) {
  const auto& tc = GetParam();
  auto r = SplitHostPort(tc.address);
  // Tests the pointer and not the text, because an empty host is a valid result: ":8080" splits
  // into "" and 8080.
  if (tc.host != nullptr) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->host, tc.host);
    EXPECT_EQ(r->port, tc.port);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.error);
  }
}

// An IPv6 host needs brackets, which are stripped: "[::1]:0" gives "::1", while "::1:80" has too
// many colons. The port limit is pinned from both sides by 65535 and 65536.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitHostPortTest,
    ::testing::Values(
        AddressCase{"AllInterfaces", ":8080", "", 8080, ""},
        AddressCase{"Ipv4", "127.0.0.1:8080", "127.0.0.1", 8080, ""},
        AddressCase{"Name", "localhost:0", "localhost", 0, ""},
        AddressCase{"Ipv6", "[::1]:0", "::1", 0, ""},
        AddressCase{"Ipv6Any", "[::]:443", "::", 443, ""},
        AddressCase{"EmptyPort", "localhost:", "localhost", 0, ""},
        AddressCase{"HighestPort", ":65535", "", 65535, ""},
        AddressCase{"NoPort", "localhost", nullptr, 0, "missing port in address"},
        AddressCase{"Empty", "", nullptr, 0, "missing port in address"},
        AddressCase{"BareIpv6", "::1:80", nullptr, 0, "too many colons in address"},
        AddressCase{"UnclosedBracket", "[::1:80", nullptr, 0, "missing ']' in address"},
        AddressCase{"ColonAfterBracket", "[::1]x:80", nullptr, 0, "too many colons in address"},
        AddressCase{"StrayOpen", "a[b:80", nullptr, 0, "unexpected '[' in address"},
        AddressCase{"StrayClose", "ab]:80", nullptr, 0, "unexpected ']' in address"},
        AddressCase{"NamedPort", "localhost:http", nullptr, 0, "unknown port"},
        AddressCase{"NegativePort", "localhost:-1", nullptr, 0, "unknown port"},
        AddressCase{"PortTooLarge", ":65536", nullptr, 0, "invalid port"}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace http
