// The standard list loader: reads a whole list file and decodes the whole
// list, then returns the first entry with the wanted code. Simple, and holds
// the whole file and list during one load.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/component/geodata/router/loader_implementation.h"

namespace harlix::component::geodata::standard {

// The whole content of a file, or the open or read error.
Result<std::string> ReadFile(const std::string& path);
// ReadFile of the home folder joined with `name`.
Result<std::string> ReadAsset(std::string_view name);

// The text of a list that does not decode.
const Error& ErrDecodeList();

// Decode a whole list and return the entries' lists for the first entry
// whose code equals `code` ignoring letter case ("list %s not found",
// "country %s not found" otherwise).
Result<std::vector<router::Domain>> LoadSite(std::span<const std::uint8_t> bytes, std::string_view code);
Result<std::vector<router::CIDR>> LoadIP(std::span<const std::uint8_t> bytes, std::string_view code);

std::unique_ptr<router::LoaderImplementation> NewStandardLoader();

}  // namespace harlix::component::geodata::standard
