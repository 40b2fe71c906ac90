// Test doubles of the sniffer tests: a UDP flow's datagram and a sender that
// records what passes through it.
#pragma once

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/constant/adapters_packet.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::component::sniffer::sniffertest {

// A datagram that owns its bytes. The view returned by Data is valid only as long as the packet
// lives.
class BytesPacket final : public constant::UDPPacket {
 public:
  explicit BytesPacket(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
  std::span<const std::byte> Data() const override {
    return {reinterpret_cast<const std::byte*>(b_.data()), b_.size()};
  }
  void Drop() override {}
  net::SocketAddr LocalAddr() const override { return {}; }
  // Claims that all bytes were written, without sending them anywhere.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr&) override { co_return b.size(); }

 private:
  std::vector<std::uint8_t> b_;
};

// Wraps the bytes the way Send expects them; the QUIC tests pass null for the metadata.
inline constant::PacketAdapterPtr Packet(std::vector<std::uint8_t> b, constant::MetadataPtr m) {
  return constant::NewPacketAdapter(std::make_shared<BytesPacket>(std::move(b)), std::move(m));
}

// Stands in for the wrapped sender: it keeps a copy of each packet and notes Close and DoSniff
// calls, so a test can see what got through.
class RecordingSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::MetadataPtr&, const constant::MetadataPtr&) override {}
  void Close() override { closed = true; }
  Task<Error> DoSniff(const constant::MetadataPtr&) override {
    ++sniffs;
    co_return Error();
  }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  net::SocketAddr RestoreReadFrom(const net::SocketAddr& a) const override { return a; }
  void Send(constant::PacketAdapterPtr packet) override {
    std::lock_guard lk(mu);
    const auto d = packet->Data();
    // The bytes are copied because the packet, and the view with it, may be gone when the test
    // looks.
    sent.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()),
                      reinterpret_cast<const std::uint8_t*>(d.data()) + d.size());
  }
  // Guards sent during Send only; the tests read the fields directly after their calls have
  // returned.
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> sent;
  bool closed = false;
  int sniffs = 0;
};

// A fixture of testdata/ (one packet in hex).
inline std::vector<std::uint8_t> Fixture(const std::string& name) {
  // Without the variable the path starts at the working directory. A file that cannot be opened
  // gives an empty packet, not an error, and the hex must be unbroken, as reading stops at
  // whitespace.
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/core/Harlix/component/sniffer/testdata/" + name);
  std::string hex;
  in >> hex;
  std::vector<std::uint8_t> out;
  // Two digits make one byte, so "c0ff" gives 0xc0 and 0xff; an odd last digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace harlix::component::sniffer::sniffertest
