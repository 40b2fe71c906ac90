/*
 * Maps a method name and password to a Method that wraps streams and datagrams for client and
 * server. CreateMethod() checks the name against fixed lists, then builds from the 2022 cipher,
 * the local AEAD table or core::PickCipher(). For streams, the destination is queued as a write
 * prefix, which leaves with the first data or through Flush(). For datagrams, a DatagramCodec
 * states the room it needs before and after the plaintext and seals in that one buffer, while
 * DatagramConn adds and strips the address. The older methods use one stateless codec for both
 * directions, whereas the 2022 methods keep sessions and so have separate codecs for client,
 * server and replies.
 */
#include "Harlix/transport/shadowsocks/method/method.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/transport/shadowsocks/shadowaead/conn.h"
#include "Harlix/transport/shadowsocks/shadowaead/lea_gcm.h"
#include "Harlix/transport/shadowsocks/shadowaead/more_aead.h"
#include "Harlix/transport/shadowsocks/shadowaead/packet.h"
#include "Harlix/transport/shadowsocks/shadowaead_2022/conn.h"
#include "Harlix/transport/shadowsocks/shadowaead_2022/packet.h"
#include "Harlix/transport/shadowsocks/shadowstream/conn.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::shadowsocks::method {
namespace {

namespace pool = common::pool;

// Listing a name only lets it past the check in CreateMethod(); it also needs a row in kOwnAead or
// in the core cipher table. The array size must equal the number of names: a larger one leaves
// empty entries at the end, and an empty name would then count as a method.
constexpr std::array<std::string_view, 22> kAead = {"aes-128-gcm",
                                                    "aes-192-gcm",
                                                    "aes-256-gcm",
                                                    "chacha20-ietf-poly1305",
                                                    "xchacha20-ietf-poly1305",
                                                    "chacha8-ietf-poly1305",
                                                    "xchacha8-ietf-poly1305",
                                                    "rabbit128-poly1305",
                                                    "aes-128-ccm",
                                                    "aes-192-ccm",
                                                    "aes-256-ccm",
                                                    "aes-128-gcm-siv",
                                                    "aes-256-gcm-siv",
                                                    "aegis-128l",
                                                    "aegis-256",
                                                    "aez-384",
                                                    "deoxys-ii-256-128",
                                                    "lea-128-gcm",
                                                    "lea-192-gcm",
                                                    "lea-256-gcm",
                                                    "ascon128",
                                                    "ascon128a"};
constexpr std::array<std::string_view, 6> k2022 = {"2022-blake3-aes-128-gcm",       "2022-blake3-aes-256-gcm",
                                                   "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
                                                   "2022-blake3-aes-128-ccm",       "2022-blake3-aes-256-ccm"};
// These are built by core::PickCipher(), which upper-cases them to find its stream rows.
constexpr std::array<std::string_view, 10> kStream = {"aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
                                                      "aes-192-cfb", "aes-256-cfb", "rc4-md5",     "chacha20-ietf",
                                                      "xchacha20",   "chacha20"};

// Adapts a maker of the AeadWithAdPtr kind to one that returns AeadPtr, as the rows of kOwnAead
// need. Make is a template argument, so each instance is a plain function that can stand in a
// constexpr table.
template <Result<shadowaead::AeadWithAdPtr> (*Make)(std::span<const std::uint8_t>)>
Result<shadowaead::AeadPtr> AsAead(std::span<const std::uint8_t> key) {
  auto a = Make(key);
  if (!a.has_value()) return Fail(a.error());
  return shadowaead::AeadPtr(std::move(*a));
}

// AEADs of the method list outside the name-insensitive cipher table: the
// same framing and password-derived key, with the key size of the name.
struct OwnAead {
  std::string_view name;
  // Bytes that CreateMethod() asks of Kdf(); it must be a size that make accepts.
  size_t key_size;
  shadowaead::MakeAead make;
};
constexpr OwnAead kOwnAead[] = {
    {"lea-128-gcm", 16, shadowaead::NewLEAGCM},
    {"lea-192-gcm", 24, shadowaead::NewLEAGCM},
    {"lea-256-gcm", 32, shadowaead::NewLEAGCM},
    {"aes-128-gcm-siv", 16, AsAead<shadowaead::NewAESGCMSIV>},
    {"aes-256-gcm-siv", 32, AsAead<shadowaead::NewAESGCMSIV>},
    {"aegis-128l", 16, AsAead<shadowaead::NewAEGIS128L>},
    {"aegis-256", 32, AsAead<shadowaead::NewAEGIS256>},
    {"aez-384", 48, AsAead<shadowaead::NewAEZ384>},
    {"deoxys-ii-256-128", 32, AsAead<shadowaead::NewDeoxysII256>},
    {"ascon128", 16, AsAead<shadowaead::NewAscon128>},
    {"ascon128a", 16, AsAead<shadowaead::NewAscon128a>},
    {"rabbit128-poly1305", 16, AsAead<shadowaead::NewRabbitPoly1305>},
};

// Exact, case-sensitive comparison, unlike the name lookup in core::PickCipher().
template <size_t N>
bool In(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Unencrypted: a stream that puts the request in front of the first write.
class PrefixConn final : public net::NetConn {
 public:
  PrefixConn(net::NetConnPtr c, std::vector<std::byte> prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override { return c_->Read(buf); }
  // The first non-empty write sends prefix and data together but reports just the caller's bytes:
  // a 7-byte prefix with 100 bytes of data sends 107 and returns 100. Later writes go straight
  // through.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (prefix_.empty()) co_return co_await c_->Write(buf);
    // An empty write leaves the prefix pending for the next write or for Flush().
    if (buf.empty()) co_return 0;
    std::vector<std::byte> all = std::move(prefix_);
    // A moved-from vector has no guaranteed content, and an empty prefix_ is the mark that it was
    // taken. Clearing before the co_await keeps a Write() or Flush() that runs meanwhile from
    // sending it twice.
    prefix_.clear();
    all.insert(all.end(), buf.begin(), buf.end());
    if (Error e = co_await net::WriteAll(*c_, all)) co_return Fail(e);
    co_return buf.size();
  }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  net::SocketAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  // Sends the prefix without waiting for data. With nothing pending it succeeds at once, so
  // calling it again does no harm.
  Task<Error> Flush() {
    if (prefix_.empty()) co_return Error();
    std::vector<std::byte> p = std::move(prefix_);
    prefix_.clear();
    co_return co_await net::WriteAll(*c_, p);
  }

 private:
  net::NetConnPtr c_;
  std::vector<std::byte> prefix_;
};

class NoneCodec final : public DatagramCodec {
 public:
  size_t Front() const override { return 0; }
  size_t Rear() const override { return 0; }
  // Front() is 0, so the plaintext already lies where the packet begins.
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, size_t len) const override { return dst.first(len); }
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override { return pkt; }
};

class AeadCodec final : public DatagramCodec {
 public:
  explicit AeadCodec(shadowaead::CipherPtr c) : c_(std::move(c)) {}
  size_t Front() const override { return c_->SaltSize(); }
  size_t Rear() const override { return shadowaead::kTagSize; }
  // The caller has put len bytes of plaintext at dst + Front(), leaving space for the salt before
  // it and the tag after it. With a 16-byte salt the plaintext starts at offset 16.
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, size_t len) const override {
    return shadowaead::Pack(dst, std::span<const std::byte>(dst.data() + Front(), len), *c_);
  }
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override {
    const size_t salt = c_->SaltSize();
    // The output begins behind the salt, so decryption happens inside pkt and the result is a view
    // into it. A packet no longer than the salt gets an empty output, because subspan() past the
    // end is undefined.
    return shadowaead::Unpack(pkt.size() > salt ? pkt.subspan(salt) : std::span<std::byte>(), pkt, *c_);
  }

 private:
  shadowaead::CipherPtr c_;
};

class StreamCodec final : public DatagramCodec {
 public:
  explicit StreamCodec(shadowstream::CipherPtr c) : c_(std::move(c)) {}
  size_t Front() const override { return c_->IVSize(); }
  size_t Rear() const override { return 0; }
  // Same layout as AeadCodec, with the IV in front and no tag behind.
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, size_t len) const override {
    return shadowstream::Pack(dst, std::span<const std::byte>(dst.data() + Front(), len), *c_);
  }
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override {
    return shadowstream::UnpackInplace(pkt, *c_);
  }

 private:
  shadowstream::CipherPtr c_;
};

class NoneMethod final : public Method {
 public:
  NoneMethod() : Method("none") {}
  net::NetConnPtr DialEarlyConn(net::NetConnPtr c, std::vector<std::byte> dest) const override {
    // The destination goes out in the clear as the prefix; with an empty one the wrapper just
    // forwards.
    return std::make_shared<PrefixConn>(std::move(c), std::move(dest));
  }
  // There is no salt to check and nothing to decode, so the connection itself is returned.
  net::NetConnPtr ServerConn(net::NetConnPtr c, const shadowaead::SaltCheck&) const override { return c; }
  const DatagramCodec& Codec() const override { return codec_; }

 private:
  NoneCodec codec_;
};

class AeadMethod final : public Method {
 public:
  // c is copied twice, so c_ and codec_ share one cipher; moving it into c_ would leave codec_
  // with null.
  AeadMethod(std::string name, shadowaead::CipherPtr c) : Method(std::move(name)), c_(c), codec_(c) {}
  net::NetConnPtr DialEarlyConn(net::NetConnPtr c, std::vector<std::byte> dest) const override {
    // The salt, the request and the first data leave in one segment.
    auto conn = std::make_shared<shadowaead::Conn>(std::move(c), c_, /*salt_own_write=*/false);
    // Must be set before the connection is handed out, so that the request precedes the caller's
    // data.
    conn->SetWritePrefix(std::move(dest));
    return conn;
  }
  net::NetConnPtr ServerConn(net::NetConnPtr c, const shadowaead::SaltCheck& salt_check) const override {
    auto conn = std::make_shared<shadowaead::Conn>(std::move(c), c_, /*salt_own_write=*/false);
    // An empty function is not installed, so a server without a check leaves the connection's
    // default in place.
    if (salt_check) conn->SetSaltCheck(salt_check);
    return conn;
  }
  const DatagramCodec& Codec() const override { return codec_; }

 private:
  shadowaead::CipherPtr c_;
  AeadCodec codec_;
};

class StreamMethod final : public Method {
 public:
  StreamMethod(std::string name, shadowstream::CipherPtr c) : Method(std::move(name)), c_(c), codec_(c) {}
  net::NetConnPtr DialEarlyConn(net::NetConnPtr c, std::vector<std::byte> dest) const override {
    auto conn = std::make_shared<shadowstream::Conn>(std::move(c), c_, /*iv_own_write=*/false);
    conn->SetWritePrefix(std::move(dest));
    return conn;
  }
  // The salt check is ignored here: this family sends an IV and its connection gets no such hook.
  net::NetConnPtr ServerConn(net::NetConnPtr c, const shadowaead::SaltCheck&) const override {
    return std::make_shared<shadowstream::Conn>(std::move(c), c_, /*iv_own_write=*/false);
  }
  const DatagramCodec& Codec() const override { return codec_; }

 private:
  shadowstream::CipherPtr c_;
  StreamCodec codec_;
};

// The 2022 client's datagrams: its own session, sealed and opened by it.
class Client2022Codec final : public DatagramCodec {
 public:
  explicit Client2022Codec(shadowaead_2022::CipherPtr c) : session_(std::move(c)) {}
  size_t Front() const override { return session_.Front(); }
  size_t Rear() const override { return session_.Rear(); }
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, size_t len) const override {
    return session_.Seal(dst, len);
  }
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override { return session_.Open(pkt); }

 private:
  // Locked inside; the codec is shared by the connection's tasks.
  mutable shadowaead_2022::ClientSession session_;
};

// Replies of the 2022 server to one client association.
class Reply2022Codec final : public DatagramCodec {
 public:
  // Shares ownership of the session, so replies can still be sealed after the datagram that opened
  // it is gone.
  explicit Reply2022Codec(std::shared_ptr<shadowaead_2022::ServerSession> s) : session_(std::move(s)) {}
  size_t Front() const override { return session_->Front(); }
  size_t Rear() const override { return session_->Rear(); }
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, size_t len) const override {
    return session_->Seal(dst, len);
  }
  Result<std::span<std::byte>> Open(std::span<std::byte>) const override {
    return Fail(Error::New("replies are not opened by the server", ErrorKind::kUnsupported));
  }

 private:
  std::shared_ptr<shadowaead_2022::ServerSession> session_;
};

// The 2022 server's opening of client datagrams, sessions and all.
class Server2022Codec final : public DatagramCodec {
 public:
  explicit Server2022Codec(shadowaead_2022::CipherPtr c) : sessions_(std::move(c)) {}
  size_t Front() const override { return 0; }
  size_t Rear() const override { return 0; }
  // Codec() of a 2022 method returns this object, which does not know the client a reply is meant
  // for. Replies must go through the codec returned by OpenWithReply().
  Result<std::span<std::byte>> Seal(std::span<std::byte>, size_t) const override {
    return Fail(Error::New("2022 replies need the client's session", ErrorKind::kUnsupported));
  }
  // Gives the plaintext alone and lets go of the session, so a caller that wants to answer needs
  // OpenWithReply().
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override {
    auto o = sessions_.Open(pkt);
    if (!o.has_value()) return Fail(o.error());
    return o->plain;
  }
  Result<ServerDatagram> OpenWithReply(std::span<std::byte> pkt) const {
    auto o = sessions_.Open(pkt);
    if (!o.has_value()) return Fail(o.error());
    // The session found for this client goes into the reply codec, which ties the answer to the
    // right association.
    return ServerDatagram{o->plain, std::make_shared<Reply2022Codec>(std::move(o->session))};
  }

 private:
  // Locked inside; shared by every datagram of the server.
  mutable shadowaead_2022::ServerSessions sessions_;
};

class Method2022 final : public Method {
 public:
  // The name comes from the cipher, and c is copied rather than moved because both members need
  // it.
  explicit Method2022(shadowaead_2022::CipherPtr c) : Method(c->Method()), c_(c), server_codec_(c) {}
  net::NetConnPtr DialEarlyConn(net::NetConnPtr c, std::vector<std::byte> dest) const override {
    return shadowaead_2022::Conn::Client(std::move(c), c_, std::move(dest));
  }
  net::NetConnPtr ServerConn(net::NetConnPtr c, const shadowaead::SaltCheck& salt_check) const override {
    return shadowaead_2022::Conn::Server(std::move(c), c_, salt_check);
  }
  // The base version would hand out Codec() for replies, whose Seal() fails for this family.
  Result<ServerDatagram> OpenServerDatagram(std::span<std::byte> pkt) const override {
    return server_codec_.OpenWithReply(pkt);
  }
  const DatagramCodec& Codec() const override { return server_codec_; }

 protected:
  // A new codec per call gives each dialed packet connection its own client session. The base
  // version would share one codec between them.
  std::shared_ptr<const DatagramCodec> ClientCodec() const override { return std::make_shared<Client2022Codec>(c_); }

 private:
  shadowaead_2022::CipherPtr c_;
  Server2022Codec server_codec_;
};

// Client datagrams: [front][address][payload][rear] sealed per datagram.
class DatagramConn final : public net::packet::EnhancePacketConn {
 public:
  // raw_ is declared before pc_ and so copies pc before it is moved away. Swapping the two members
  // would leave raw_ null.
  DatagramConn(net::NetPacketConnPtr pc, net::SocketAddr server, std::shared_ptr<const DatagramCodec> codec)
      : raw_(pc),
        pc_(net::packet::NewEnhancePacketConn(std::move(pc))),
        server_(std::move(server)),
        codec_(std::move(codec)) {}

  // Builds the datagram in one pooled block so that it can be sealed in place. With a Front() of
  // 16, an IPv4 address of 7 bytes (type, 4 address, 2 port) and 100 bytes of payload, the address
  // lies at 16, the payload at 23, and len is 107.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    const auto dest = socks5::ParseAddrToSocksAddr(addr);
    if (dest.empty()) co_return Fail(Error::New("address is invalid"));
    const DatagramCodec& codec = *codec_;
    const size_t len = dest.size() + buf.size();
    // Checked before the copies below, which rely on front, plaintext and rear fitting in the
    // block.
    if (codec.Front() + len + codec.Rear() > pool::kMaxBlock) co_return Fail(shadowaead::ErrShortBuffer());
    pool::Bytes block = pool::Get(pool::kMaxBlock);
    std::memcpy(block.data() + codec.Front(), dest.data(), dest.size());
    // An empty span may hold a null pointer, which memcpy() must not get even for zero bytes.
    if (!buf.empty()) std::memcpy(block.data() + codec.Front() + dest.size(), buf.data(), buf.size());
    auto pkt = codec.Seal(block.block(), len);
    Result<size_t> w = pkt.has_value() ? co_await pc_->WriteTo(*pkt, server_) : Fail(pkt.error());
    // pkt points into the block, so the block may go back to the pool only after the send has
    // finished. Both outcomes pass here, so a failed seal or send returns it too.
    pool::Put(std::move(block));
    if (!w.has_value()) co_return Fail(w.error());
    // Counts the caller's payload, without address, front or rear.
    co_return buf.size();
  }

  // Waits until a datagram opens and starts with a valid address, skipping others. The data
  // returned is a view into the receive buffer, so the caller must finish with it before calling
  // put, if one is set.
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    while (true) {
      auto r = co_await pc_->WaitReadFrom();
      // A datagram that came together with an error is still delivered.
      if (r.data.empty()) co_return r;
      auto plain = codec_->Open(r.data);
      std::span<const std::uint8_t> view;
      if (plain.has_value()) view = {reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()};
      // If opening failed, view is empty and so is the address; the test below covers both
      // failures.
      const auto addr = socks5::SplitAddr(view);
      if (!plain.has_value() || addr.empty()) {
        // Not ours or damaged: dropped like noise on the socket.
        if (r.put) r.put();
        // The buffer has just been given back, so neither data nor put may travel with the error.
        // Looping on instead would lose the error.
        if (r.err) co_return net::packet::WaitReadResult{{}, nullptr, std::move(r.addr), r.err};
        continue;
      }
      // Replaces the sender of the raw datagram, which is the proxy server, by the source address
      // carried in the plaintext.
      r.addr = SourceOf(addr);
      // Cuts off the address: 107 bytes of plaintext with a 7-byte address leave 100.
      r.data = plain->subspan(addr.size());
      co_return r;
    }
  }

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await WaitReadFrom();
    // An error counts only when there is no data; data that came with an error is delivered
    // without it.
    if (r.data.empty() && r.err) co_return Fail(r.err);
    // A datagram longer than buf is cut, and its remainder is lost once put runs.
    const size_t n = std::min(buf.size(), r.data.size());
    if (n) std::memcpy(buf.data(), r.data.data(), n);
    // Must follow the copy, because the data lies in the buffer given back here.
    if (r.put) r.put();
    co_return std::pair{n, std::move(r.addr)};
  }

  Error Close() override { return pc_->Close(); }
  net::SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  // IP addresses convert directly. A domain name goes through text: "example.com:53" gives host
  // "example.com" and port 53, split at the last colon.
  static net::SocketAddr SourceOf(std::span<const std::uint8_t> addr) {
    if (auto ip = socks5::UDPAddr(addr)) return *ip;
    const std::string text = socks5::AddrString(addr);
    const auto colon = text.rfind(':');
    return net::SocketAddr("udp", text.substr(0, colon), std::uint16_t(std::stoi(text.substr(colon + 1))));
  }

  net::NetPacketConnPtr raw_;
  net::packet::EnhancePacketConnPtr pc_;
  net::SocketAddr server_;
  std::shared_ptr<const DatagramCodec> codec_;
};

}  // namespace

bool IsNone(std::string_view name) { return name == "none"; }
bool IsAeadMethod(std::string_view name) { return In(kAead, name); }
bool Is2022Method(std::string_view name) { return In(k2022, name); }
bool IsStreamMethod(std::string_view name) { return In(kStream, name); }

// NetConn has no Flush() of its own, so the concrete type is looked up here. Another type counts
// as having nothing pending and succeeds; a new early connection class needs its own line, or its
// request would stay unsent in DialConn().
Task<Error> Method::Flush(net::NetConn& early) {
  if (auto* a = dynamic_cast<shadowaead::Conn*>(&early)) co_return co_await a->Flush();
  if (auto* s = dynamic_cast<shadowstream::Conn*>(&early)) co_return co_await s->Flush();
  if (auto* n = dynamic_cast<shadowaead_2022::Conn*>(&early)) co_return co_await n->Flush();
  if (auto* p = dynamic_cast<PrefixConn*>(&early)) co_return co_await p->Flush();
  co_return Error();
}

// Sends the request at once instead of waiting for the first write, which suits protocols where
// the server speaks first. If that fails, the caller gets the error and no connection.
Task<Result<net::NetConnPtr>> Method::DialConn(net::NetConnPtr c, std::vector<std::byte> destination) const {
  net::NetConnPtr conn = DialEarlyConn(std::move(c), std::move(destination));
  if (Error e = co_await Flush(*conn)) co_return Fail(e);
  co_return conn;
}

// The server address is fixed here; the address given to each WriteTo() travels inside the sealed
// datagram.
net::packet::EnhancePacketConnPtr Method::DialPacketConn(net::NetPacketConnPtr pc, net::SocketAddr server) const {
  return std::make_shared<DatagramConn>(std::move(pc), std::move(server), ClientCodec());
}

std::shared_ptr<const DatagramCodec> Method::ClientCodec() const {
  // Stateless: the method's own codec, kept alive by the method.
  return std::shared_ptr<const DatagramCodec>(shared_from_this(), &Codec());
}

// Default for methods without sessions: the codec that opened the request also seals the reply,
// and the returned pointer keeps the method alive meanwhile.
Result<ServerDatagram> Method::OpenServerDatagram(std::span<std::byte> pkt) const {
  auto plain = Codec().Open(pkt);
  if (!plain.has_value()) return Fail(plain.error());
  return ServerDatagram{*plain, std::shared_ptr<const DatagramCodec>(shared_from_this(), &Codec())};
}

// Names must match in lower case. "AES-128-GCM" and "dummy" are refused here although
// core::PickCipher() would take them.
Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password) {
  if (IsNone(name)) return MethodPtr(std::make_shared<NoneMethod>());
  if (!IsAeadMethod(name) && !Is2022Method(name) && !IsStreamMethod(name)) {
    return Fail(Error::New("unknown method: " + std::string(name)));
  }
  if (Is2022Method(name)) {
    // The password is passed on as it is; Kdf() plays no part for this family.
    auto c = shadowaead_2022::Cipher::New(name, password);
    if (!c.has_value()) return Fail(c.error());
    return MethodPtr(std::make_shared<Method2022>(std::move(*c)));
  }
  // Must come before PickCipher(), which has no rows for these names. For "aez-384", Kdf() yields
  // 48 bytes, three MD5 rounds.
  for (const auto& own : kOwnAead) {
    if (name != own.name) continue;
    auto cipher = std::make_shared<const shadowaead::MetaCipher>(core::Kdf(password, own.key_size), own.make);
    return MethodPtr(std::make_shared<AeadMethod>(std::string(name), std::move(cipher)));
  }
  auto picked = core::PickCipher(name, {}, password);
  if (!picked.has_value()) {
    // A listed name that the cipher table can't build is reported as unsupported, which callers
    // can tell from an unknown name by the error kind.
    if (picked.error() == core::ErrCipherNotSupported()) {
      return Fail(Error::New("unsupported method: " + std::string(name), ErrorKind::kUnsupported));
    }
    return Fail(picked.error());
  }
  return MethodFromCipher(std::string(name), *picked);
}

// The class of the cipher decides the method, and name is just a label. A dummy cipher gives the
// method called "none" whatever name says. A null cipher fails all three casts and ends in the
// error.
Result<MethodPtr> MethodFromCipher(std::string name, const core::CipherPtr& cipher) {
  if (auto* a = dynamic_cast<const core::AeadCipher*>(cipher.get())) {
    // Takes the inner cipher, already keyed, so the method shares it and derives nothing again.
    return MethodPtr(std::make_shared<AeadMethod>(std::move(name), a->Family()));
  }
  if (auto* s = dynamic_cast<const core::StreamCipher*>(cipher.get())) {
    return MethodPtr(std::make_shared<StreamMethod>(std::move(name), s->Family()));
  }
  if (dynamic_cast<const core::DummyCipher*>(cipher.get())) return MethodPtr(std::make_shared<NoneMethod>());
  return Fail(Error::New("unknown method: " + name));
}

}  // namespace harlix::transport::shadowsocks::method
