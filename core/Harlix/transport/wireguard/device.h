// A user-space WireGuard device: peers with their allowed IPs and endpoints,
// the handshake (initiator and responder, cookie replies), transport data
// with replay protection, and the timers that rekey, retransmit and keep the
// session alive. It owns no socket and no interface: messages leave through
// the `send` callback, decrypted IP packets through `deliver`, and the owner
// feeds it what arrives (Receive), what the interface sends (Send) and the
// passing of time (Tick). Configured with the cross-platform UAPI text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/transport/wireguard/noise.h"

namespace harlix::transport::wireguard {

using Clock = std::chrono::steady_clock;

// The protocol's timing constants.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieLifetime = std::chrono::seconds(120);
inline constexpr std::uint64_t kRekeyAfterMessages = 1ULL << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ULL - (1ULL << 13);

// The obfuscation settings of the AmneziaWG variant: junk datagrams before
// each initiation, random prefixes on the handshake messages and other
// message type numbers.
struct AmneziaSettings {
  int jc = 0, jmin = 0, jmax = 0;
  int s1 = 0, s2 = 0;
  std::uint32_t h[4] = {kTypeInitiation, kTypeResponse, kTypeCookieReply, kTypeTransport};
};

struct DeviceCallbacks {
  // One message for the endpoint; runs without the device's lock.
  std::function<void(std::vector<std::uint8_t> message, const netip::AddrPort& endpoint)> send;
  // One decrypted IP packet from a peer; runs without the device's lock.
  std::function<void(std::span<const std::uint8_t> packet)> deliver;
  // Device messages: `error` ones, else verbose ones.
  std::function<void(bool error, const std::string& text)> log;
  // The clock of the timers; the steady clock when empty.
  std::function<Clock::time_point()> now;
};

class Device {
 public:
  // `amnezia`: the AmneziaWG variant, which takes its keys in IpcSet.
  explicit Device(DeviceCallbacks callbacks, bool amnezia = false);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a UAPI "set" text (key=value lines). On an error the lines
  // before the bad one stay applied.
  Error IpcSet(std::string_view text);
  // The UAPI "get" text of the device's keys, peers and their state.
  std::string IpcGet() const;

  // One datagram that arrived from `from`.
  void Receive(std::span<const std::uint8_t> message, const netip::AddrPort& from);
  // One IP packet the interface sends; routed to a peer by its destination.
  void Send(std::span<const std::uint8_t> packet);
  // Runs the timers that are due. Call it a few times a second.
  void Tick();
  // Drops every peer and key; later calls do nothing.
  void Close();

  // When the last handshake with `peer` completed (tests, UAPI).
  std::optional<Clock::time_point> LastHandshake(const Key& peer) const;

  struct Peer;
  struct Keypair;

 private:
  struct Pending;
  Clock::time_point Now() const;
  Peer* FindPeer(const Key& public_key) const;
  Peer* RoutePeer(std::span<const std::uint8_t> packet) const;
  void BeginHandshake(Peer& p, Clock::time_point now, Pending& out);
  void SendInitiation(Peer& p, Clock::time_point now, Pending& out);
  void SendTransport(Peer& p, std::span<const std::uint8_t> packet, Clock::time_point now, Pending& out);
  void SendKeepalive(Peer& p, Clock::time_point now, Pending& out);
  void Emit(Peer& p, std::vector<std::uint8_t> msg, Pending& out);
  void AddMacs(Peer& p, std::span<std::uint8_t> msg);
  void OnInitiation(std::span<const std::uint8_t> msg, const netip::AddrPort& from, Clock::time_point now,
                    Pending& out);
  void OnResponse(std::span<const std::uint8_t> msg, const netip::AddrPort& from, Clock::time_point now, Pending& out);
  void OnCookieReply(std::span<const std::uint8_t> msg);
  void OnTransport(std::span<const std::uint8_t> msg, const netip::AddrPort& from, Clock::time_point now, Pending& out);
  void Installed(Peer& p, std::shared_ptr<Keypair> kp, Clock::time_point now, Pending& out);
  std::uint32_t NewIndex();
  void DropIndex(std::uint32_t index);
  void RemovePeer(const Key& public_key);
  Error SetDeviceKey(std::string_view key, std::string_view value, std::string_view line);
  void Flush(Pending& out);
  void Log(bool error, const std::string& text) const;
  std::uint32_t TypeOf(std::uint32_t type) const;

  DeviceCallbacks cb_;
  const bool amnezia_;
  mutable std::mutex mu_;
  bool closed_ = false;
  StaticIdentity identity_{};
  bool has_key_ = false;
  Key mac1_key_{};
  Key cookie_key_{};
  Timestamp last_timestamp_{};  // of the last initiation sent
  AmneziaSettings awg_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::pair<std::uint32_t, Peer*>> indices_;  // local index -> peer
};

}  // namespace harlix::transport::wireguard
