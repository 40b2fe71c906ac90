// The upstream that asks the operating system's nameservers, as listed in
// /etc/resolv.conf: one plain UDP client per listed address, the file
// re-read at most every 300 s, vanished addresses kept for a while, and the
// system-DNS exclusion set (the TUN's own DNS addresses) never asked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/common/runtime/task_group.h"
#include "Harlix/dns/client.h"

namespace harlix::dns {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";

class systemClient final : public dnsClient {
 public:
  struct Options {
    std::string path = kResolvConf;
    std::function<TimePoint()> now = [] { return Clock::now(); };
  };
  // `default_ns` answers when the file lists no usable address.
  explicit systemClient(std::vector<dnsClientPtr> default_ns, Options options);

  // "system(udp://192.0.2.53:53)", or "system[defaultNS](...)" on the
  // fallback. Lists the clients in use without reading the file.
  std::string Address() const override;
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  void ResetConnection() override {}

  // The clients in use, reading the file first when it is due (on the
  // blocking pool); the read error when none is in use.
  Task<std::pair<std::vector<dnsClientPtr>, Error>> getDnsClients();

 private:
  struct systemDnsClient {
    std::uint32_t disableTimes = 0;
    dnsClientPtr client;
  };
  bool DueLocked() const;
  std::vector<dnsClientPtr> InUseLocked() const;
  // Reads the file and updates the entries (blocking; runs on the pool).
  std::pair<std::vector<dnsClientPtr>, Error> Refresh();
  std::pair<std::vector<dnsClientPtr>, std::string> ClientsForAddress() const;

  mutable std::mutex mu_;
  std::map<std::string, systemDnsClient> dnsClients_;
  TimePoint lastFlush_{};
  std::vector<dnsClientPtr> defaultNS_;
  Options options_;
  // The questions in flight; stopped with the client.
  TaskGroup tasks_;
};

std::shared_ptr<systemClient> newSystemClient(std::vector<dnsClientPtr> default_ns, systemClient::Options options = {});

// The nameserver addresses of a resolv.conf-style file, canonical text.
// "failed to read %s: %w" when it cannot be opened.
Result<std::vector<std::string>> dnsReadConfig(const std::string& path);

}  // namespace harlix::dns
