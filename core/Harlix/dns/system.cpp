/*
 * Keeps a set of UDP clients in step with the nameserver lines of a resolv.conf-style file and
 * sends questions to them. ExchangeContext obtains the clients from getDnsClients, which reads the
 * file through Refresh on the blocking pool when a read is due, and then asks them together with
 * batchExchange. Entries and the time of the last useful read are shared under mu_, and the
 * methods ending in Locked expect the caller to hold it. An entry is in use only while its
 * disableTimes is zero; others linger so that a returning address gets its old client back.
 */
#include "Harlix/dns/system.h"

#include <fstream>
#include <set>
#include <sstream>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/util.h"
#include "Harlix/log/log.h"

namespace harlix::dns {

namespace {

constexpr auto kFlushInterval = std::chrono::seconds(300);
// An entry whose address was missing from more reads in a row than this goes.
constexpr std::uint32_t kMaxDisableTimes = 12;
// A longer line ends the reading; addresses found before it are still returned.
constexpr size_t kMaxLine = 64 * 1024;

std::string JoinAddresses(const std::vector<dnsClientPtr>& clients) {
  std::string out;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i) out += ',';
    out += clients[i]->Address();
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> dnsReadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("failed to read %s: %w", path, Error::FromErrno(errno)));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    if (!line.empty() && (line[0] == ';' || line[0] == '#')) continue;
    // Splitting on blanks accepts indented lines and drops what follows the address, such as a
    // trailing comment.
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key) || key != "nameserver" || !(fields >> value)) continue;
    auto ip = netip::Addr::Parse(value);
    if (!ip) continue;
    // The canonical text serves as the map key in Refresh, so two spellings of one IPv6 address
    // share one client.
    out.push_back(ip->String());
  }
  return out;
}

systemClient::systemClient(std::vector<dnsClientPtr> default_ns, Options options)
    : defaultNS_(std::move(default_ns)), options_(std::move(options)) {}

std::shared_ptr<systemClient> newSystemClient(std::vector<dnsClientPtr> default_ns, systemClient::Options options) {
  return std::make_shared<systemClient>(std::move(default_ns), std::move(options));
}

bool systemClient::DueLocked() const {
  // A default lastFlush_ means no useful read yet. Exactly 300 s after one, the file is still not
  // due.
  return lastFlush_ == TimePoint{} || options_.now() - lastFlush_ > kFlushInterval;
}

std::vector<dnsClientPtr> systemClient::InUseLocked() const {
  std::vector<dnsClientPtr> out;
  for (const auto& [addr, entry] : dnsClients_) {
    if (entry.disableTimes == 0) out.push_back(entry.client);
  }
  return out;
}

std::pair<std::vector<dnsClientPtr>, Error> systemClient::Refresh() {
  std::lock_guard lk(mu_);
  Error read_error;
  // Checked again under this lock, since another caller may have finished a refresh after
  // getDnsClients looked.
  if (DueLocked()) {
    auto listed = dnsReadConfig(options_.path);
    if (!listed) {
      // Entries and lastFlush_ stay as they were, so known clients go on answering and the next
      // call tries the file again.
      read_error = listed.error();
    } else {
      log::Debugln("[DNS] system dns update to %s", *listed);
      const std::set<std::string> in_file(listed->begin(), listed->end());
      for (const auto& addr : *listed) {
        if (dnsClients_.contains(addr) || component::resolver::IsSystemDnsBlacklisted({addr})) continue;
        NameServer ns;
        ns.Net = "udp";
        ns.Addr = netip::JoinHostPort(addr, "53");
        dnsClients_[addr] = systemDnsClient{0, transform({ns}, nullptr).front()};
      }
      bool available = false;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        if (in_file.contains(it->first)) {
          it->second.disableTimes = 0;
          available = true;
        } else if (it->second.disableTimes > kMaxDisableTimes) {
          it = dnsClients_.erase(it);
          continue;
        } else {
          ++it->second.disableTimes;
        }
        ++it;
      }
      // The interval starts only when a listed address has an entry. After an empty file, the next
      // call reads again.
      if (available) lastFlush_ = options_.now();
    }
  }
  auto clients = InUseLocked();
  if (!clients.empty()) return {std::move(clients), Error{}};
  return {{}, read_error};
}

Task<std::pair<std::vector<dnsClientPtr>, Error>> systemClient::getDnsClients() {
  {
    // The lock ends with this block: Refresh takes mu_ itself, on another thread.
    std::lock_guard lk(mu_);
    if (!DueLocked()) co_return std::pair{InUseLocked(), Error{}};
  }
  auto refresh = [this] { return Refresh(); };
  co_return co_await RunBlocking(std::move(refresh));
}

std::pair<std::vector<dnsClientPtr>, std::string> systemClient::ClientsForAddress() const {
  std::lock_guard lk(mu_);
  auto clients = InUseLocked();
  if (clients.empty() && !defaultNS_.empty()) return {defaultNS_, "[defaultNS]"};
  return {std::move(clients), ""};
}

std::string systemClient::Address() const {
  auto [clients, marker] = ClientsForAddress();
  return "system" + marker + "(" + JoinAddresses(clients) + ")";
}

Task<Result<MsgPtr>> systemClient::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  auto [clients, err] = co_await getDnsClients();
  if (clients.empty() && !defaultNS_.empty()) {
    clients = defaultNS_;
    // With defaults to ask, a failed read no longer matters.
    err = Error{};
  }
  if (err) co_return Fail(err);
  auto result = co_await batchExchange(tasks_, std::move(ctx), clients, std::move(m));
  co_return std::move(result.answer);
}

}  // namespace harlix::dns
