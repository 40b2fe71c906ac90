// Start-up of the DNS package: the engine's system resolver, whose only
// upstream is the system client with two public resolvers as fallback.
#pragma once

#include <memory>

namespace harlix::component::resolver {
class Resolver;
}

namespace harlix::dns {

// A new system resolver; the engine puts it in its services record.
std::shared_ptr<component::resolver::Resolver> NewEngineSystemResolver();

}  // namespace harlix::dns
