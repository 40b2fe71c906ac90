// auth_chain_a and auth_chain_b: every frame's tag keys the next frame's
// length mask, padding length and data position (through xorshift128+
// seeded with it), and the data is enciphered again with RC4 under a key
// derived from the first tag. The two differ only in the padding length.
#include "Harlix/transport/shadowsocksr/protocol/auth_chain.h"

#include <algorithm>

#include "Harlix/transport/shadowsocks/core/cipher.h"
#include "Harlix/transport/shadowsocksr/protocol/shared.h"

namespace harlix::transport::shadowsocksr::protocol {

namespace tl = shadowsocksr::tools;

namespace {

// Frames this long get no padding under either rule, so a full one stays below the 4096 bytes at
// which Decode gives up.
constexpr size_t kChainMaxFrame = 2800;

const Error& ErrChainLength() {
  static const Error e = Error::New("auth_chain decode data wrong length", ErrorKind::kInvalid);
  return e;
}
const Error& ErrChainChecksum() {
  static const Error e = Error::New("auth_chain decode data wrong checksum", ErrorKind::kInvalid);
  return e;
}

Bytes ChainCounterKey(View user_key, std::uint32_t n) {
  Bytes k(user_key.begin(), user_key.end());
  tl::PutLE32(k, n);
  return k;
}

// Every call returns a cipher at the start of its key stream. Two ciphers made from the same tag
// therefore begin alike but advance separately.
tl::RC4 ChainRC4(View user_key, View tag) {
  tl::RC4 rc4;
  const std::vector<std::uint8_t> key = shadowsocks::core::Kdf(tl::Base64(user_key) + tl::Base64(tag), 16);
  rc4.SetKey(key);
  return rc4;
}

// Gives 0 to 126. The generator is seeded from the tag first, so the receiver finds the same
// length from the same tag.
int ChainUdpPadLength(View tag, tl::XorShift128Plus& g) {
  g.InitFromBin(tag);
  return static_cast<int>(g.Next() % 127);
}

// Smaller data gets a wider range. The limits are exclusive: 900 bytes fall under 521, 901 under
// 127.
int TailMod(int size, tl::XorShift128Plus& g) {
  if (size > 1300) return static_cast<int>(g.Next() % 31);
  if (size > 900) return static_cast<int>(g.Next() % 127);
  if (size > 400) return static_cast<int>(g.Next() % 521);
  return static_cast<int>(g.Next() % 1021);
}

struct ChainShared {
  std::shared_ptr<const Base> base;
  std::string salt;
  UserData user;
  bool b = false;
};

}  // namespace

// Gives 0 to r - 1. It continues from the generator's present state, so it must follow the padding
// draw on both sides; without padding nothing is drawn.
int RandStartPos(int r, tl::XorShift128Plus& g) {
  if (r <= 0) return 0;
  return static_cast<int>(g.Next() % 8589934609ull % static_cast<std::uint64_t>(r));
}

// Exactly 1440 bytes still get up to 30 bytes of padding here, while ChainBPadLength gives none at
// that size.
int ChainAPadLength(int size, View tag, tl::XorShift128Plus& g) {
  if (size > 1440) return 0;
  g.InitFromBinAndLength(tag, size);
  return TailMod(size, g);
}

int ChainBPadLength(int size, View tag, tl::XorShift128Plus& g, const ChainSizes& sizes, int overhead) {
  if (size >= 1440) return 0;
  g.InitFromBinAndLength(tag, size);
  // `p` is the first listed size that can hold the data and overhead, and the draw steps on from
  // there, perhaps past the end. With sizes 100, 500, 900 and 1300 and a need of 600, p is 2; a
  // step of 1 picks 1300 and pads by 700, a step of 2 misses.
  const auto pick = [&](const std::vector<int>& list, int& p, std::uint64_t& f) {
    p = static_cast<int>(std::lower_bound(list.begin(), list.end(), size + overhead) - list.begin());
    f = static_cast<std::uint64_t>(p) + g.Next() % list.size();
  };
  int p = 0;
  std::uint64_t f = 0;
  pick(sizes.first, p, f);
  // Never negative, because the list is ascending and f is not below p.
  if (f < sizes.first.size()) return sizes.first[f] - size - overhead;
  // The second draw is made only after the first missed. Both ends must make the same number of
  // draws, or their later positions differ.
  pick(sizes.second, p, f);
  if (f < sizes.second.size()) return sizes.second[f] - size - overhead;
  // Only the highest possible draw gets past this line. With 8 sizes and p = 3, f values 8 and 9
  // give no padding and 10 goes on to TailMod.
  if (f < static_cast<std::uint64_t>(p) + sizes.second.size() - 1) return 0;
  return TailMod(size, g);
}

ChainSizes ChainDataSizes(View key) {
  ChainSizes s;
  tl::XorShift128Plus g;
  g.InitFromBin(key);
  const auto fill = [&](std::vector<int>& list, std::uint64_t base, std::uint64_t spread) {
    // The first list gets 4 to 11 sizes and the second 8 to 23, each size from 0 to 1439. One
    // generator seeded with the key fills both, so the order of the calls matters.
    const std::uint64_t n = base + g.Next() % spread;
    for (std::uint64_t i = 0; i < n; ++i) list.push_back(static_cast<int>(g.Next() % 2340 % 2040 % 1440));
    // Sorted because the lookup in ChainBPadLength is a binary search.
    std::sort(list.begin(), list.end());
  };
  fill(s.first, 4, 8);
  fill(s.second, 8, 16);
  return s;
}

namespace {

class AuthChainStream final : public Protocol {
 public:
  AuthChainStream(std::shared_ptr<const ChainShared> s, AuthIds ids, View iv)
      : s_(std::move(s)), ids_(ids), iv_(iv.begin(), iv.end()) {
    if (s_->b) sizes_ = ChainDataSizes(s_->base->Key);
  }

  Error Encode(Bytes& out, View data) override {
    if (!has_sent_header_) {
      // An empty first write still yields the header and one frame without data, and the keys that
      // Decode waits for are set.
      const size_t n = FirstPacketLength(data);
      if (Error e = PackAuthData(out, data.first(n))) return e;
      data = data.subspan(n);
      has_sent_header_ = true;
    }
    while (data.size() > kChainMaxFrame) {
      PackData(out, data.first(kChainMaxFrame));
      data = data.subspan(kChainMaxFrame);
    }
    if (!data.empty()) PackData(out, data);
    return Error();
  }

  Error Decode(Bytes& out, Bytes& in) override {
    if (failed_) return failed_;
    // Nothing can be checked before the first packet set the keys.
    if (!has_sent_header_) return Error();
    size_t at = 0;
    while (in.size() - at > 4) {
      const std::uint8_t* p = in.data() + at;
      // The length is masked with the last two bytes of the previous 16-byte tag, so frames can
      // only be read in order.
      const int d = tl::LE16(p) ^ tl::LE16(last_server_hash_.data() + 14);
      // Must run before the tag is replaced below. If the frame is not yet whole, the next call
      // repeats this with the same tag and gets the same length.
      const int r = PadLength(d, last_server_hash_, random_server_);
      const size_t len = static_cast<size_t>(d) + static_cast<size_t>(r);
      if (len >= 4096) return Failed(ErrChainLength(), in);
      // The 4 extra bytes are the masked length in front and the 2-byte tag behind.
      if (in.size() - at < len + 4) break;
      const Bytes key = ChainCounterKey(s_->user.user_key, recv_id_);
      Bytes mac = tl::HmacMD5(key, View(p, len + 2));
      if (mac[0] != p[len + 2] || mac[1] != p[len + 3]) return Failed(ErrChainChecksum(), in);
      // Replaced only once the frame has passed; the full tag, not just the two bytes sent,
      // unlocks the next frame.
      last_server_hash_ = std::move(mac);
      // Data sits at a random place only when there is both data and padding; otherwise it follows
      // the length directly. This mirrors the cases in PackData.
      const size_t start = 2 + (d > 0 && r > 0 ? static_cast<size_t>(RandStartPos(r, random_server_)) : 0);
      Bytes plain(p + start, p + start + d);
      // The key stream runs on from frame to frame, and padding does not advance it.
      decrypter_.XOR(plain.data(), plain);
      // The server's first frame starts with two bytes that carry no data.
      const size_t skip = std::min(skip_, plain.size());
      // If the first frame holds a single byte, one more is dropped from the next.
      skip_ -= skip;
      out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(skip), plain.end());
      ++recv_id_;
      at += len + 4;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    return Error();
  }

  Error EncodePacket(Bytes& out, View data) override {
    const Bytes a = tl::RandBytes(3);
    // The datagram ends in 8 bytes: these 3 random ones, the masked user id and one check byte.
    // The tag made from the 3 gives padding length, cipher key and id mask.
    const Bytes tag = tl::HmacMD5(s_->base->Key, a);
    const int r = ChainUdpPadLength(tag, random_client_);
    const size_t begin = out.size();
    tl::Append(out, data);
    tl::RC4 rc4 = ChainRC4(s_->user.user_key, tag);
    rc4.XOR(out.data() + begin, View(out.data() + begin, data.size()));
    tl::Append(out, tl::RandBytes(static_cast<size_t>(r)));
    tl::Append(out, a);
    tl::PutLE32(out, tl::LE32(s_->user.user_id) ^ tl::LE32(tag.data()));
    const Bytes mac = tl::HmacMD5(s_->user.user_key, View(out.data() + begin, out.size() - begin));
    out.push_back(mac[0]);
    return Error();
  }

  Result<std::span<std::uint8_t>> DecodePacket(std::span<std::uint8_t> pkt) override {
    if (pkt.size() < 9) return Fail(ErrChainLength());
    const Bytes mac = tl::HmacMD5(s_->user.user_key, pkt.first(pkt.size() - 1));
    if (mac[0] != pkt.back()) return Fail(ErrChainChecksum());
    // For replies the tag comes from the 7 bytes before the check byte, not from 3 as on sending.
    const Bytes tag = tl::HmacMD5(s_->base->Key, pkt.subspan(pkt.size() - 8, 7));
    const size_t r = static_cast<size_t>(ChainUdpPadLength(tag, random_server_));
    // The padding and the 8-byte tail must fit in the datagram.
    if (pkt.size() < 8 + r) return Fail(ErrChainLength());
    const std::span<std::uint8_t> payload = pkt.first(pkt.size() - 8 - r);
    tl::RC4 rc4 = ChainRC4(s_->user.user_key, tag);
    // Deciphers in place, so the caller's buffer changes and the result points into it.
    rc4.XOR(payload.data(), payload);
    return payload;
  }

 private:
  Error Failed(const Error& e, Bytes& in) {
    in.clear();
    failed_ = e;
    return e;
  }

  int PadLength(int size, View tag, tl::XorShift128Plus& g) const {
    return s_->b ? ChainBPadLength(size, tag, g, sizes_, s_->base->Overhead) : ChainAPadLength(size, tag, g);
  }

  Error PackAuthData(Bytes& out, View data) {
    Bytes mac_key = iv_;
    tl::Append(mac_key, s_->base->Key);
    const Bytes c = tl::RandBytes(4);
    last_client_hash_ = tl::HmacMD5(mac_key, c);
    // Both directions start from the same key but keep separate ciphers, since each advances with
    // its own data.
    encrypter_ = ChainRC4(s_->user.user_key, last_client_hash_);
    decrypter_ = ChainRC4(s_->user.user_key, last_client_hash_);
    const size_t begin = out.size();
    tl::Append(out, c);
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 8);
    tl::PutLE32(out, tl::LE32(s_->user.user_id) ^ tl::LE32(last_client_hash_.data() + 8));
    if (Error e = PutEncryptedData(out, s_->user.user_key, s_->salt, ids_,
                                   static_cast<std::uint16_t>(s_->base->Overhead), 0)) {
      out.resize(begin);
      return e;
    }
    // Skips the 4 random and 8 tag bytes and covers the 20 after them. The result is the starting
    // tag for Decode.
    last_server_hash_ = tl::HmacMD5(s_->user.user_key, View(out.data() + begin + 12, 20));
    out.insert(out.end(), last_server_hash_.begin(), last_server_hash_.begin() + 4);
    // Goes out with the header and is masked by the tag just made, so the hash must be set before
    // this call.
    PackData(out, data);
    return Error();
  }

  void PackData(Bytes& out, View data) {
    Bytes enc(data.begin(), data.end());
    encrypter_.XOR(enc.data(), enc);
    const Bytes key = ChainCounterKey(s_->user.user_key, pack_id_++);
    const size_t begin = out.size();
    // With 300 bytes (0x012C) and a tag ending that reads as 0x0F0F, the field holds 0x0E23.
    tl::PutLE16(out, static_cast<std::uint16_t>(data.size() ^ tl::LE16(last_client_hash_.data() + 14)));
    const int r = PadLength(static_cast<int>(data.size()), last_client_hash_, random_client_);
    if (data.empty()) {
      tl::Append(out, tl::RandBytes(static_cast<size_t>(r)));
    } else if (r == 0) {
      tl::Append(out, enc);
    } else {
      // Splits the padding around the data: r = 50 and p = 20 put 20 bytes before and 30 after.
      const int p = RandStartPos(r, random_client_);
      tl::Append(out, tl::RandBytes(static_cast<size_t>(p)));
      tl::Append(out, enc);
      tl::Append(out, tl::RandBytes(static_cast<size_t>(r - p)));
    }
    // All 16 bytes are kept for the next frame although only 2 are sent.
    last_client_hash_ = tl::HmacMD5(key, View(out.data() + begin, out.size() - begin));
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 2);
  }

  std::shared_ptr<const ChainShared> s_;
  AuthIds ids_;
  Bytes iv_;
  ChainSizes sizes_;
  bool has_sent_header_ = false;
  Bytes last_client_hash_, last_server_hash_;
  tl::RC4 encrypter_, decrypter_;
  tl::XorShift128Plus random_client_, random_server_;
  std::uint32_t pack_id_ = 1;
  std::uint32_t recv_id_ = 1;
  // Counts down across frames and stays at 0 once the two leading bytes are gone.
  size_t skip_ = 2;
  Error failed_;
};

class AuthChain final : public Plugin {
 public:
  AuthChain(Base base, bool b) : Plugin(std::move(base)) {
    ChainShared s;
    s.base = base_;
    s.salt = b ? "auth_chain_b" : "auth_chain_a";
    s.user = ParseUser(*base_, s.salt, nullptr);
    s.b = b;
    shared_ = std::make_shared<const ChainShared>(std::move(s));
  }
  std::unique_ptr<Protocol> NewStream(View iv) const override {
    // Each stream takes its own ids from `auth_`, which is mutable because this method is const.
    return std::make_unique<AuthChainStream>(shared_, auth_.Next(), iv);
  }
  std::unique_ptr<Protocol> NewPacket() const override {
    return std::make_unique<AuthChainStream>(shared_, AuthIds{}, View{});
  }

 private:
  std::shared_ptr<const ChainShared> shared_;
  mutable AuthData auth_;
};

}  // namespace

PluginPtr NewAuthChain(Base base, bool b) { return std::make_shared<AuthChain>(std::move(base), b); }

}  // namespace harlix::transport::shadowsocksr::protocol
