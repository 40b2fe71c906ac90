// Fuzz target of the readers of outside text about hosts: the system hosts
// file (written to a temporary file and looked up) and the usage figures of a
// subscription's "subscription-userinfo" header.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Harlix/adapter/provider/subscription_info.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/resolver/hosts/hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const std::string path = [] {
    char tmpl[] = "/tmp/hosts_fuzz_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    component::resolver::hosts::StaticHosts hosts(path);
    for (const char* name : {"localhost", "a.example", "a.example.", "x"}) {
      for (const auto& addr : hosts.Lookup(name)) {
        // Only well-formed addresses come out of the table.
        if (!netip::Addr::Parse(addr)) std::abort();
      }
    }
  }

  (void)adapter::provider::NewSubscriptionInfo(text);
  return 0;
}
