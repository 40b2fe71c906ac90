// The interim system resolver: asks the operating system (getaddrinfo) on the
// blocking pool until the engine's own system DNS client takes its place.
#pragma once

#include "Harlix/component/resolver/contracts.h"

namespace harlix::component::resolver {

std::shared_ptr<Resolver> NewSystemResolver();

}  // namespace harlix::component::resolver
