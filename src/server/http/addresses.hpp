// Peer addresses as the service compares and logs them.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::server {

// An IP address in its canonical text, an IPv4 address mapped into IPv6 written as IPv4;
// empty when the text is not an address.
std::string canonicalAddress(std::string_view text);

// The network of a peer address ("192.0.2.7" -> "192.0.2.0/24"); an IPv4 address mapped
// into IPv6 counts as IPv4. Empty when the text is not an address.
std::string networkOf(std::string_view address, int v4Prefix, int v6Prefix);

}  // namespace pelmora::server
