/*
 * Picks a plug-in by name and wraps cipher connections so that traffic passes through its
 * Protocol. PickProtocol looks the name up in a fixed table, adds the entry's overhead and builds
 * the plug-in; StreamConn and PacketConn then ask it for a fresh Protocol and hand back the bare
 * connection when there is none. On a stream, Write encodes and sends one burst, while Read
 * gathers raw bytes in under_decoded_ until Decode yields payload, which is then handed out from
 * decoded_ at offset at_.
 */
#include "Harlix/transport/shadowsocksr/protocol/protocol.h"

#include <cstring>
#include <functional>
#include <map>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/transport/shadowsocksr/protocol/shared.h"

namespace harlix::transport::shadowsocksr::protocol {
namespace {

namespace pool = common::pool;

constexpr size_t kReadChunk = 32768;

std::span<std::uint8_t> Mutable(std::span<std::byte> b) {
  return {reinterpret_cast<std::uint8_t*>(b.data()), b.size()};
}

// Both factories return null, which makes StreamConn and PacketConn return the connection they
// were given.
class Origin final : public Plugin {
 public:
  explicit Origin(Base base) : Plugin(std::move(base)) {}
  std::unique_ptr<Protocol> NewStream(View) const override { return nullptr; }
  std::unique_ptr<Protocol> NewPacket() const override { return nullptr; }
};

struct Entry {
  int overhead;
  PluginPtr (*make)(Base);
};

// The transparent comparator lets a string_view be looked up without building a string. The origin
// lambda spells out its return type because make_shared gives a pointer to Origin, and the
// function pointer needs PluginPtr.
const std::map<std::string, Entry, std::less<>>& Registry() {
  static const std::map<std::string, Entry, std::less<>> table = {
      {"origin", {0, [](Base b) -> PluginPtr { return std::make_shared<Origin>(std::move(b)); }}},
      {"auth_sha1_v4", {7, [](Base b) { return NewAuthSHA1V4(std::move(b)); }}},
      {"auth_aes128_md5", {9, [](Base b) { return NewAuthAES128(std::move(b), false); }}},
      {"auth_aes128_sha1", {9, [](Base b) { return NewAuthAES128(std::move(b), true); }}},
      {"auth_chain_a", {4, [](Base b) { return NewAuthChain(std::move(b), false); }}},
      {"auth_chain_b", {4, [](Base b) { return NewAuthChain(std::move(b), true); }}},
  };
  return table;
}

}  // namespace

Result<PluginPtr> PickProtocol(std::string_view name, Base base) {
  const auto it = Registry().find(name);
  if (it == Registry().end()) return Fail(Errorf("protocol %s not supported", std::string(name)));
  // This must come before make, because the plug-in stores its Base as const. With 5 from the
  // caller, auth_sha1_v4 ends up at 12.
  base.Overhead += it->second.overhead;
  return it->second.make(std::move(base));
}

net::NetConnPtr Plugin::StreamConn(net::NetConnPtr c, View iv) const {
  auto p = NewStream(iv);
  if (!p) return c;
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

net::packet::EnhancePacketConnPtr Plugin::PacketConn(net::packet::EnhancePacketConnPtr pc) const {
  auto p = NewPacket();
  if (!p) return pc;
  // The qualifier is needed: inside Plugin, the plain name PacketConn means this method.
  return std::make_shared<protocol::PacketConn>(std::move(pc), std::move(p));
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  // An empty first write would use up the first packet without the
  // destination in it.
  if (buf.empty()) co_return 0;
  Bytes out;
  // Encoding advances the protocol's state even if the send below fails, so repeating a failed
  // write would not produce the same bytes.
  if (Error e = protocol_->Encode(out, tools::AsView(buf))) co_return Fail(e);
  if (Error e = co_await net::WriteAll(*conn_, std::as_bytes(std::span(out)))) co_return Fail(e);
  // Reports the plaintext size, not the longer framed size that went out.
  co_return buf.size();
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  // The carrier is read only once the decoded payload is used up. 8100 decoded bytes read through
  // a 4096-byte buffer come out as 4096 and then 4004.
  if (decoded_.size() == at_) {
    pool::Bytes chunk = pool::Get(kReadChunk);
    // A frame may come in several reads: reading goes on until one is
    // whole, so a read never reports 0 bytes.
    while (decoded_.size() == at_ && !failed_) {
      auto n = co_await conn_->Read(chunk.span());
      if (!n.has_value()) {
        pool::Put(std::move(chunk));
        // A carrier error is not kept in failed_, and a partial frame stays in under_decoded_, so
        // a later Read can go on from there.
        co_return n;
      }
      tools::Append(under_decoded_, tools::AsView(chunk.span().first(*n)));
      decoded_.clear();
      at_ = 0;
      if (Error e = protocol_->Decode(decoded_, under_decoded_)) {
        failed_ = e;
        under_decoded_.clear();
      }
    }
    pool::Put(std::move(chunk));
    // Payload decoded before the failure is still delivered.
    if (decoded_.size() == at_) co_return Fail(failed_);
  }
  const size_t n = std::min(buf.size(), decoded_.size() - at_);
  std::memcpy(buf.data(), decoded_.data() + at_, n);
  at_ += n;
  co_return n;
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  Bytes out;
  if (Error e = protocol_->EncodePacket(out, tools::AsView(buf))) co_return Fail(e);
  auto w = co_await pc_->WriteTo(std::as_bytes(std::span(out)), addr);
  if (!w.has_value()) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<std::pair<size_t, net::SocketAddr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r.has_value()) co_return r;
  auto payload = protocol_->DecodePacket(Mutable(buf.first(r->first)));
  if (!payload.has_value()) co_return Fail(payload.error());
  // The payload may overlap the front of the same buffer, which rules out memcpy.
  std::memmove(buf.data(), payload->data(), payload->size());
  co_return std::pair{payload->size(), std::move(r->second)};
}

Task<net::packet::WaitReadResult> PacketConn::WaitReadFrom() {
  auto r = co_await pc_->WaitReadFrom();
  // A result without data, whether an error or an empty datagram, goes to the caller as it is.
  if (r.data.empty()) co_return r;
  auto payload = protocol_->DecodePacket(Mutable(r.data));
  if (!payload.has_value()) {
    // The result returned here carries no put function, so the lent buffer has to be given back
    // now.
    if (r.put) r.put();
    co_return net::packet::WaitReadResult{{}, nullptr, std::move(r.addr), payload.error()};
  }
  // Decoding may have deciphered in place; the payload is a view into the
  // lent buffer either way.
  const size_t off = static_cast<size_t>(payload->data() - reinterpret_cast<const std::uint8_t*>(r.data.data()));
  r.data = r.data.subspan(off, payload->size());
  co_return r;
}

}  // namespace harlix::transport::shadowsocksr::protocol
