// The wrapper the engine holds every outbound in: the adapter plus whether it
// is alive and its recent delay results, overall and per test URL; it runs
// the delay test (a timed HEAD request through the outbound).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Harlix/common/queue/queue.h"
#include "Harlix/common/xsync/map.h"
#include "Harlix/component/http/url.h"
#include "Harlix/constant/adapter_forwarder.h"
#include "Harlix/constant/adapters.h"

namespace harlix::component::http {
class ClientConn;
}

namespace harlix::adapter::adapter {

// When true, a delay test times a second request on the already open
// connection, leaving out the dial and the handshakes.

// The figure LastDelayForTestUrl gives when there is no usable delay.
inline constexpr std::uint16_t kNoUsableDelay = 0xffff;
// Results kept per history.
inline constexpr size_t kMaxHistory = 10;

class Proxy final : public constant::AdapterForwarder<constant::Proxy> {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  // The wrapped adapter's operations, unchanged.
  Error Close() override { return adapter_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  // The URL's own result when it was ever tested, else the latest overall.
  bool AliveForTestUrl(const std::string& url) const override;
  // Every latest result, whatever its URL, oldest first.
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  // The URL's newest delay when its state is alive and that delay is not 0;
  // kNoUsableDelay otherwise.
  std::uint16_t LastDelayForTestUrl(const std::string& url) const override;
  // A test whose status is outside `expected` still returns its delay and no
  // error, but leaves the URL's state not alive.
  Task<Result<std::uint16_t>> URLTest(ContextPtr ctx, const std::string& url,
                                      const constant::StatusRanges& expected) override;
  // The adapter's own JSON object with the health state and the adapter's
  // flags added.
  Result<std::string> MarshalJSON() const override;

 private:
  struct State {
    std::atomic<bool> alive{true};
    common::queue::Queue<constant::DelayHistory> history{kMaxHistory};
  };
  struct Outcome {
    Error err;
    std::uint16_t delay = 0;
    bool satisfied = false;
  };

  Task<Outcome> RunTest(ContextPtr ctx, const std::string& url, const constant::StatusRanges& expected) const;
  // Sends the HEAD request (twice with `unified`) and fills `out`.
  Task<Error> Exchange(ContextPtr ctx, const std::string& url, const component::http::URL& target,
                       component::http::ClientConn& client, bool unified, TimePoint start,
                       const constant::StatusRanges& expected, Outcome& out) const;
  void Record(const std::string& url, const Outcome& outcome);

  std::atomic<bool> alive_{true};
  common::queue::Queue<constant::DelayHistory> history_{kMaxHistory};
  common::xsync::Map<std::string, std::shared_ptr<State>> extra_;
};

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

// The RFC 3339 text of `t` in local time with nanoseconds (trailing zeros
// dropped) and the zone offset ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace harlix::adapter::adapter
