// Start-up of the DNS package: installs the engine's system resolver, whose
// only upstream is the system client with two public resolvers as fallback.
#pragma once

namespace harlix::dns {

// Replaces the resolver front's interim system resolver; call once at start.
void InstallSystemResolver();

}  // namespace harlix::dns
