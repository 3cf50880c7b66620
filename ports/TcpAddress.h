#pragma once
#include <string>
#include <string_view>

namespace qtravix {

// The checks in front of a TCP port, for every front end: the port's own
// reading of "HOST:PORT" takes any text (atoi, low 16 bits) and would
// connect "999.1.1.1" to 255.255.255.255 and port 70000 to 4464.

// A dotted IPv4 address: four decimal parts of 0 to 255, no leading zeros
// (they would read as octal elsewhere).
bool IsDottedIpv4(std::string_view text);

// A host name by RFC 1123: dot-separated labels of 1 to 63 letters, digits
// and hyphens, no hyphen at either end of a label, at most 253 characters,
// and a last label that is not all digits (that text is an address).
bool IsHostName(std::string_view text);

// Why `host` is neither a dotted IPv4 address nor a host name; empty when
// it is one.
std::string CheckTcpHost(std::string_view host);

// Why `port` is not a TCP port number from 1 to 65535 in decimal; empty
// when it is one.
std::string CheckTcpPortNumber(std::string_view port);

// Both, the host first.
std::string CheckTcpAddress(std::string_view host, std::string_view port);

// The IPv4 address of `host` in dotted form: a dotted address as it is,
// a host name as the system resolves it. False with the system's error
// (a resolver code) when it does not resolve. Platform code.
bool ResolveIpv4(const std::string& host, std::string& dotted, int& error);

}  // namespace qtravix
