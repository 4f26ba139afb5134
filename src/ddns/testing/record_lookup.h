// Test programs only: the servers that stand in for the host's resolver
// when record lookups look for a zone's authoritative servers.
#pragma once

#include <string>

namespace tarnwick::ddns {

// A c-ares server list ("IP:port,..."); empty restores the host's resolver.
void SetHostResolverForTest(std::string servers);

}  // namespace tarnwick::ddns
