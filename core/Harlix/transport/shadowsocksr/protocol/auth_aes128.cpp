// auth_aes128_md5 and auth_aes128_sha1: frames with a little-endian length
// and body each checked by an HMAC keyed with the user key and the frame
// counter; the first packet carries the ids enciphered with AES-128-CBC.
// Datagrams carry the user id and a 4-byte tag.
#include "Harlix/transport/shadowsocksr/protocol/shared.h"

namespace harlix::transport::shadowsocksr::protocol {
namespace {

namespace tl = shadowsocksr::tools;

// A full frame stays under the 8191 bytes that Decode accepts: 8100 bytes of data get at most 31
// of padding and 9 of framing, 8140 together.
constexpr size_t kAesMaxFrame = 8100;

const Error& ErrAesMac() {
  static const Error e = Error::New("auth_aes128 decode data wrong mac", ErrorKind::kInvalid);
  return e;
}
const Error& ErrAesLength() {
  static const Error e = Error::New("auth_aes128 decode data wrong length", ErrorKind::kInvalid);
  return e;
}
const Error& ErrAesChecksum() {
  static const Error e = Error::New("auth_aes128 decode data wrong checksum", ErrorKind::kInvalid);
  return e;
}

// The member's name, HMAC and digest.
struct AesFunction {
  // Serves both as the method's name and as an input to ParseUser and PutEncryptedData.
  std::string salt;
  Bytes (*hmac)(View, View);
  Bytes (*digest)(View);
};

struct AesShared {
  std::shared_ptr<const Base> base;
  AesFunction fn;
  UserData user;
};

// The counter is appended in little-endian order, so n = 1 adds 01 00 00 00. As each frame has its
// own key, a repeated, lost or reordered frame fails its check.
Bytes CounterKey(View user_key, std::uint32_t n) {
  Bytes k(user_key.begin(), user_key.end());
  tl::PutLE32(k, n);
  return k;
}

class AuthAES128Stream final : public Protocol {
 public:
  AuthAES128Stream(std::shared_ptr<const AesShared> s, AuthIds ids, View iv)
      : s_(std::move(s)), ids_(ids), iv_(iv.begin(), iv.end()) {}

  Error Encode(Bytes& out, View data) override {
    // Taken before anything is split off, because the padding rule looks at the size of the whole
    // write, not only at the single frame.
    const size_t full = data.size();
    if (!has_sent_header_) {
      const size_t n = FirstPacketLength(data);
      // On failure the header still counts as unsent, and `out` has been cut back to what it held
      // before.
      if (Error e = PackAuthData(out, data.first(n))) return e;
      data = data.subspan(n);
      has_sent_header_ = true;
    }
    // A remainder of 20000 bytes becomes frames of 8100, 8100 and 3800. Exactly 8100 is left to
    // the last step as one frame.
    while (data.size() > kAesMaxFrame) {
      PackData(out, data.first(kAesMaxFrame), full);
      data = data.subspan(kAesMaxFrame);
    }
    if (!data.empty()) PackData(out, data, full);
    return Error();
  }

  Error Decode(Bytes& out, Bytes& in) override {
    if (failed_) return failed_;
    const auto& h = s_->fn.hmac;
    size_t at = 0;
    while (in.size() - at > 4) {
      const std::uint8_t* p = in.data() + at;
      // The counter moves only after a whole frame has passed, so a frame that arrives in pieces
      // is checked with the same key each time.
      const Bytes key = CounterKey(s_->user.user_key, recv_id_);
      const Bytes mac = h(key, View(p, 2));
      // The length has its own 2-byte tag, checked first, so a damaged length is refused at once
      // instead of making the stream wait for bytes that may not come.
      if (mac[0] != p[2] || mac[1] != p[3]) return Failed(ErrAesMac(), in);
      const size_t len = tl::LE16(p);
      // At least 7 bytes also keeps the read of the 2-byte padding length at offset 5 inside the
      // frame.
      if (len < 7 || len > 8191) return Failed(ErrAesLength(), in);
      if (in.size() - at < len) break;
      const Bytes check = h(key, View(p, len - 4));
      if (!std::equal(check.begin(), check.begin() + 4, p + len - 4)) return Failed(ErrAesChecksum(), in);
      // The padding field counts itself, starting at offset 4. A byte of 10 puts the data at 14;
      // 0xFF followed by 300 puts it at 304.
      const size_t start = p[4] == 0xFF ? 4 + tl::LE16(p + 5) : 4 + p[4];
      // Equality is allowed and means a frame with padding but no data.
      if (start > len - 4) return Failed(ErrAesLength(), in);
      ++recv_id_;
      out.insert(out.end(), p + start, p + len - 4);
      at += len;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    return Error();
  }

  Error EncodePacket(Bytes& out, View data) override {
    const size_t begin = out.size();
    tl::Append(out, data);
    out.insert(out.end(), s_->user.user_id, s_->user.user_id + 4);
    // Only the bytes from `begin` on are tagged, as `out` may already hold others. The key is the
    // user key, while DecodePacket checks replies with the cipher key.
    const Bytes mac = s_->fn.hmac(s_->user.user_key, View(out.data() + begin, out.size() - begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
    return Error();
  }

  Result<std::span<std::uint8_t>> DecodePacket(std::span<std::uint8_t> pkt) override {
    if (pkt.size() < 4) return Fail(ErrAesLength());
    const Bytes mac = s_->fn.hmac(s_->base->Key, pkt.first(pkt.size() - 4));
    if (!std::equal(mac.begin(), mac.begin() + 4, pkt.end() - 4)) return Fail(ErrAesChecksum());
    // The result is a view into the caller's buffer, so it lives no longer than that buffer.
    return pkt.first(pkt.size() - 4);
  }

 private:
  Error Failed(const Error& e, Bytes& in) {
    in.clear();
    failed_ = e;
    return e;
  }

  // Large writes and frames of exactly 1451 bytes get no padding. Otherwise 500 bytes draw from a
  // range of 951, 1000 bytes from 0 to 450, 2000 bytes from a range of 911, and 2911 or more from
  // 0 to 31.
  int PadLength(size_t size, size_t full) const {
    if (full >= static_cast<size_t>(32768 - s_->base->Overhead) || size == 1451) return 0;
    const int s = static_cast<int>(size);
    const int rest = 1451 - s;
    if (rest < 0) {
      if (rest > -1460) return TrapezoidRandom(2911 - s, -0.3);
      return static_cast<int>(tl::Uniform(0, 31));
    }
    if (s > 900) return static_cast<int>(tl::Uniform(0, rest - 1));
    return TrapezoidRandom(rest, -0.3);
  }

  void PackData(Bytes& out, View data, size_t full) {
    const int r = PadLength(data.size(), full);
    const Bytes key = CounterKey(s_->user.user_key, pack_id_++);
    const size_t begin = out.size();
    // Framing is 2 bytes of length, 2 of its tag, 1 of padding length and 4 of frame tag, or 2
    // more when the padding length needs its long form. 100 bytes of data with r = 20 make 129;
    // with r = 200 they make 311.
    const auto total = static_cast<std::uint16_t>(data.size() + static_cast<size_t>(r) + (r < 128 ? 9 : 11));
    tl::PutLE16(out, total);
    const Bytes len_mac = s_->fn.hmac(key, View(out.data() + begin, 2));
    out.insert(out.end(), len_mac.begin(), len_mac.begin() + 2);
    PackRandData(out, r, false);
    tl::Append(out, data);
    const Bytes mac = s_->fn.hmac(key, View(out.data() + begin, out.size() - begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  Error PackAuthData(Bytes& out, View data) {
    if (data.empty()) return Error();
    const int r = static_cast<int>(data.size() > 400 ? tl::Uniform(0, 511) : tl::Uniform(0, 1023));
    // The head and the enciphered part are tagged with the IV and cipher key; the tag that closes
    // the packet uses the user key alone.
    Bytes mac_key = iv_;
    tl::Append(mac_key, s_->base->Key);
    const size_t begin = out.size();
    const auto check_head = static_cast<std::uint8_t>(tl::Uniform(0, 255));
    out.push_back(check_head);
    const Bytes head_mac = s_->fn.hmac(mac_key, View(&check_head, 1));
    out.insert(out.end(), head_mac.begin(), head_mac.begin() + 6);
    Bytes encrypted(s_->user.user_id, s_->user.user_id + 4);
    // The size passed on is that of the whole packet. Its fixed 35 bytes include 7 of head, 4 of
    // user id and two 4-byte tags.
    if (Error e = PutEncryptedData(encrypted, s_->user.user_key, s_->fn.salt, ids_,
                                   static_cast<std::uint16_t>(data.size() + static_cast<size_t>(r) + 35),
                                   static_cast<std::uint16_t>(r))) {
      out.resize(begin);
      return e;
    }
    tl::Append(out, encrypted);
    const Bytes enc_mac = s_->fn.hmac(mac_key, encrypted);
    out.insert(out.end(), enc_mac.begin(), enc_mac.begin() + 4);
    tl::Append(out, tl::RandBytes(static_cast<size_t>(r)));
    tl::Append(out, data);
    const Bytes mac = s_->fn.hmac(s_->user.user_key, View(out.data() + begin, out.size() - begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
    return Error();
  }

  std::shared_ptr<const AesShared> s_;
  AuthIds ids_;
  Bytes iv_;
  bool has_sent_header_ = false;
  // Each direction counts its own frames from 1; the first packet uses no number.
  std::uint32_t pack_id_ = 1;
  std::uint32_t recv_id_ = 1;
  Error failed_;
};

class AuthAES128 final : public Plugin {
 public:
  AuthAES128(Base base, bool sha1) : Plugin(std::move(base)) {
    AesShared s;
    s.base = base_;
    s.fn = sha1 ? AesFunction{"auth_aes128_sha1", tl::HmacSHA1, tl::SHA1Sum}
                : AesFunction{"auth_aes128_md5", tl::HmacMD5, tl::MD5Sum};
    // Must come after `fn` is chosen, since the user key may depend on its name and digest.
    s.user = ParseUser(*base_, s.fn.salt, s.fn.digest);
    shared_ = std::make_shared<const AesShared>(std::move(s));
  }
  std::unique_ptr<Protocol> NewStream(View iv) const override {
    return std::make_unique<AuthAES128Stream>(shared_, auth_.Next(), iv);
  }
  std::unique_ptr<Protocol> NewPacket() const override {
    // The datagram methods use neither ids nor IV, so none are drawn from `auth_`.
    return std::make_unique<AuthAES128Stream>(shared_, AuthIds{}, View{});
  }

 private:
  std::shared_ptr<const AesShared> shared_;
  mutable AuthData auth_;
};

}  // namespace

PluginPtr NewAuthAES128(Base base, bool sha1) { return std::make_shared<AuthAES128>(std::move(base), sha1); }

}  // namespace harlix::transport::shadowsocksr::protocol
