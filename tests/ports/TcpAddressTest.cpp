/*
 * Checks that IsDottedIpv4 and IsHostName sort host texts into dotted IPv4 addresses, host names
 * or neither, and that CheckTcpHost gives an empty message exactly when either one accepts. It
 * also checks that CheckTcpPortNumber returns an empty string for 1 to 65535 and one fixed message
 * otherwise, and that CheckTcpAddress reports the host before the port.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TcpAddress.h"

namespace qtravix {
namespace {

TEST(TcpAddress, AddressesAndHostNames) {
  const std::string label63(63, 'a');
  // Three 63-character labels, three dots and 61 characters make 253 characters; one more byte, as
  // in the last case, makes 254 and is refused.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string text;
    bool address;
    bool name;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false},
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"256.1.1.1", false, false},
      {"999.1.1.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"01.2.3.4", false, false},  // octal elsewhere
      {"1.2.3.4.", false, false},
      {"", false, false},
      {"localhost", false, true},
      {"adapter-7.local", false, true},
      {"3com.example", false, true},  // a label may begin with a digit
      {"example.123", false, false},  // but the last one is not all digits
      {"not a host", false, false},
      {"-a.example", false, false},
      {"a-.example", false, false},
      {"a..example", false, false},
      {"under_score", false, false},
      {label63 + ".example", false, true},
      {label63 + "a.example", false, false},
      {name253, false, true},
      {name253 + "b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDottedIpv4(c.text), c.address) << c.text;
    EXPECT_EQ(IsHostName(c.text), c.name) << c.text;
    // An empty message from CheckTcpHost means the host was accepted, whether as an address or as
    // a name.
    EXPECT_EQ(CheckTcpHost(c.text).empty(), c.address || c.name) << c.text;
  }
}

TEST(TcpAddress, PortNumbers) {
  // A leading zero is accepted in a port number, unlike in an IPv4 octet such as "01".
  for (const char* good : {"1", "35000", "65535", "035000"}) EXPECT_EQ(CheckTcpPortNumber(good), "") << good;
  // Each rejected text gets the same message with the text quoted back; "99999999999" checks that
  // overflowing digits are refused rather than wrapped into range.
  for (const char* bad : {"0", "65536", "70000", "", "abc", "-1", "+5", "1 ", "99999999999"}) {
    EXPECT_EQ(CheckTcpPortNumber(bad), std::string("the TCP port must be a whole number from 1 to 65535, not '") + bad + "'");
  }
  // Both host and port are bad here; rfind(..., 0) == 0 checks that the message starts with the
  // host's complaint.
  EXPECT_EQ(CheckTcpAddress("999.1.1.1", "0").rfind("the address '999.1.1.1'", 0), 0u);  // the host first
}

}  // namespace
}  // namespace qtravix
