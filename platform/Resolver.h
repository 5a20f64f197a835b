#pragma once
#include <netinet/in.h>
#include <string>

// The one place where the programs turn a host text into an IPv4 address:
// a dotted address as it is, anything else looked up as a host name (its
// first IPv4 address). False when the text names nothing.
bool ResolveIPv4(const std::string& host, in_addr& address);
