// Peer addresses as the service compares and logs them.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::server {

// An IP address in its canonical text, an IPv4 address mapped into IPv6 written as IPv4;
// empty when the text is not an address.
std::string canonicalAddress(std::string_view text);

}  // namespace pelmora::server
