// auth_sha1_v4: frames with a big-endian length checked by CRC-32 and a
// body checked by Adler-32; the first packet carries the ids in clear and a
// 10-byte HMAC-SHA1 keyed with the IV and the key. Datagrams pass unchanged.
#include "Harlix/transport/shadowsocksr/protocol/shared.h"

namespace harlix::transport::shadowsocksr::protocol {
namespace {

namespace tl = shadowsocksr::tools;

// Largest payload of one frame. Payloads over 1200 bytes get no padding, so a full frame is 8100 +
// 9 = 8109 bytes, within the 8191 that Decode accepts.
constexpr size_t kMaxFrame = 8100;

const Error& ErrSha1Crc() {
  static const Error e = Error::New("auth_sha1_v4 decode data wrong crc32", ErrorKind::kInvalid);
  return e;
}
const Error& ErrSha1Length() {
  static const Error e = Error::New("auth_sha1_v4 decode data wrong length", ErrorKind::kInvalid);
  return e;
}
const Error& ErrSha1Adler() {
  static const Error e = Error::New("auth_sha1_v4 decode data wrong adler32", ErrorKind::kInvalid);
  return e;
}

int Sha1PadLength(size_t size) {
  if (size > 1200) return 0;
  if (size > 400) return static_cast<int>(tl::Uniform(0, 255));
  return static_cast<int>(tl::Uniform(0, 511));
}

class AuthSHA1V4Stream final : public Protocol {
 public:
  AuthSHA1V4Stream(std::shared_ptr<const Base> base, AuthIds ids, View iv)
      : base_(std::move(base)), ids_(ids), iv_(iv.begin(), iv.end()) {}

  Error Encode(Bytes& out, View data) override {
    // The ids go out once per stream. If the first packet takes all of the data, no data frame
    // follows it.
    if (!has_sent_header_) {
      const size_t n = FirstPacketLength(data);
      PackAuthData(out, data.first(n));
      data = data.subspan(n);
      has_sent_header_ = true;
    }
    // The comparison is strict, so exactly 8100 bytes leave as the single last frame, while 8101
    // become frames of 8100 and 1.
    while (data.size() > kMaxFrame) {
      PackData(out, data.first(kMaxFrame));
      data = data.subspan(kMaxFrame);
    }
    if (!data.empty()) PackData(out, data);
    return Error();
  }

  Error Decode(Bytes& out, Bytes& in) override {
    if (failed_) return failed_;
    size_t at = 0;
    // Five bytes are the least to start on: two of length, two of CRC and the first padding byte,
    // p[4].
    while (in.size() - at > 4) {
      const std::uint8_t* p = in.data() + at;
      if (tl::LE16(p + 2) != static_cast<std::uint16_t>(tl::Crc32(View(p, 2)))) return Failed(ErrSha1Crc(), in);
      const size_t len = tl::BE16(p);
      // The lower bound of 7 keeps p[5] and p[6], read below for long padding, inside the frame.
      if (len < 7 || len > 8191) return Failed(ErrSha1Length(), in);
      if (in.size() - at < len) break;
      if (tl::LE32(p + len - 4) != tl::Adler32(View(p, len - 4))) return Failed(ErrSha1Adler(), in);
      // The padding count includes its own header: 10 bytes of padding are stored as 11, so the
      // payload starts at 4 + 11 = 15.
      const size_t start = p[4] == 0xFF ? 4 + tl::BE16(p + 5) : 4 + p[4];
      if (start > len - 4) return Failed(ErrSha1Length(), in);
      out.insert(out.end(), p + start, p + len - 4);
      at += len;
    }
    // Whole frames are removed in one go after the loop, since p points into this buffer while
    // frames are parsed.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    return Error();
  }

 private:
  // Payload already appended to out by earlier frames of the same call is left there for the
  // caller.
  Error Failed(const Error& e, Bytes& in) {
    in.clear();
    failed_ = e;
    return e;
  }

  void PackData(Bytes& out, View data) {
    const int r = Sha1PadLength(data.size());
    const size_t begin = out.size();
    // The 9 is length 2, CRC 2, padding header 1 and Adler-32 4. From 128 bytes of padding on the
    // header takes 3 bytes, which gives 11.
    const auto total = static_cast<std::uint16_t>(data.size() + static_cast<size_t>(r) + (r < 128 ? 9 : 11));
    tl::PutBE16(out, total);
    tl::PutLE16(out, static_cast<std::uint16_t>(tl::Crc32(View(out.data() + begin, 2))));
    PackRandData(out, r, true);
    tl::Append(out, data);
    tl::PutLE32(out, tl::Adler32(View(out.data() + begin, out.size() - begin)));
  }

  void PackAuthData(Bytes& out, View data) {
    const int r = Sha1PadLength(data.size() + 12);
    const size_t begin = out.size();
    // The 29 is length 2, CRC 4, padding header 1, ids 12 and HMAC 10; long padding adds 2.
    const auto total = static_cast<std::uint16_t>(data.size() + static_cast<size_t>(r) + (r < 128 ? 29 : 31));
    tl::PutBE16(out, total);
    Bytes crc_in(out.begin() + static_cast<std::ptrdiff_t>(begin), out.end());
    tl::Append(crc_in, tl::AsView(std::string_view("auth_sha1_v4")));
    tl::Append(crc_in, base_->Key);
    tl::PutLE32(out, tl::Crc32(crc_in));
    PackRandData(out, r, true);
    PutAuthData(out, ids_);
    tl::Append(out, data);
    // The order matters for the HMAC key: IV first, then the cipher key.
    Bytes key = iv_;
    tl::Append(key, base_->Key);
    const Bytes mac = tl::HmacSHA1(key, View(out.data() + begin, out.size() - begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  std::shared_ptr<const Base> base_;
  AuthIds ids_;
  Bytes iv_;
  bool has_sent_header_ = false;
  Error failed_;
};

class AuthSHA1V4 final : public Plugin {
 public:
  explicit AuthSHA1V4(Base base) : Plugin(std::move(base)) {}
  std::unique_ptr<Protocol> NewStream(View iv) const override {
    return std::make_unique<AuthSHA1V4Stream>(base_, auth_.Next(), iv);
  }
  std::unique_ptr<Protocol> NewPacket() const override { return nullptr; }

 private:
  // Mutable because the const NewStream draws the next ids from it for each stream.
  mutable AuthData auth_;
};

}  // namespace

PluginPtr NewAuthSHA1V4(Base base) { return std::make_shared<AuthSHA1V4>(std::move(base)); }

}  // namespace harlix::transport::shadowsocksr::protocol
