// The records of the GeoSite and GeoIP list files (generated from
// geodata.proto into this namespace) and their decoding.
#pragma once

#include <string_view>

#include "Harlix/component/geodata/router/geodata.pb.h"

namespace harlix::component::geodata::router {

using DomainAttribute = Domain_Attribute;
using DomainType = Domain_Type;

// Decodes `bytes` into `message`; false when they are not one. The protobuf
// library's own complaints (such as text fields that are not UTF-8) go to
// the engine's log at debug level instead of standard error.
bool Parse(google::protobuf::MessageLite& message, std::string_view bytes);

}  // namespace harlix::component::geodata::router
