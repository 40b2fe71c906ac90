#include "Harlix/component/tls/hello.h"

#include <algorithm>
#include <random>

#include "Harlix/common/netip/addr.h"

namespace harlix::component::tls {
namespace {

// Slots of the drawn GREASE values.
enum { kGreaseCipher, kGreaseGroup, kGreaseExt1, kGreaseExt2, kGreaseVersion, kGreaseSlots };

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void U8(std::uint64_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void U16(std::uint64_t v) {
    U8(v >> 8);
    U8(v);
  }
  void Raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Raw(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // Opens a length prefix of `width` bytes; Close fills it in.
  std::size_t Open(int width) {
    const std::size_t at = out_.size();
    out_.insert(out_.end(), static_cast<std::size_t>(width), 0);
    return at;
  }
  void Close(std::size_t at, int width) {
    std::size_t len = out_.size() - at - static_cast<std::size_t>(width);
    for (int i = width - 1; i >= 0; --i) {
      out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len);
      len >>= 8;
    }
  }

 private:
  Bytes& out_;
};

std::uint16_t GreaseValue(std::uint8_t seed) {
  const std::uint16_t b = static_cast<std::uint16_t>((seed & 0xf0) | 0x0a);
  return static_cast<std::uint16_t>(b << 8 | b);
}

void WriteProtocols(Writer& w, const std::vector<std::string>& protocols) {
  const auto list = w.Open(2);
  for (const auto& p : protocols) {
    w.U8(p.size());
    w.Raw(p);
  }
  w.Close(list, 2);
}

// Writes one extension's body; false when the extension is left out.
// `padding` is the padding extension's length, or -1 for none.
bool WriteBody(Writer& w, const Extension& e, const PreparedHello& hello, const HelloInputs& in, long padding) {
  switch (e.type) {
    case kExtServerName: {
      if (in.server_name.empty() || netip::Addr::Parse(in.server_name)) return false;
      const auto list = w.Open(2);
      w.U8(0);
      w.U16(in.server_name.size());
      w.Raw(in.server_name);
      w.Close(list, 2);
      return true;
    }
    case kExtStatusRequest:
      w.U8(1);
      w.U16(0);
      w.U16(0);
      return true;
    case kExtSupportedGroups:
    case kExtSignatureAlgorithms:
    case kExtDelegatedCredentials: {
      const auto list = w.Open(2);
      for (auto v : e.values) w.U16(v);
      w.Close(list, 2);
      return true;
    }
    case kExtSupportedVersions:
    case kExtCompressCertificate: {
      const auto list = w.Open(1);
      for (auto v : e.values) w.U16(v);
      w.Close(list, 1);
      return true;
    }
    case kExtEcPointFormats:
    case kExtPskKeyExchangeModes: {
      const auto list = w.Open(1);
      for (auto v : e.values) w.U8(v);
      w.Close(list, 1);
      return true;
    }
    case kExtRecordSizeLimit:
      w.U16(e.values.empty() ? 0x4001 : e.values[0]);
      return true;
    case kExtAlpn:
    case kExtAlpsOld:
    case kExtAlpsNew:
      WriteProtocols(w, e.protocols);
      return true;
    case kExtRenegotiationInfo:
      w.U8(0);
      return true;
    case kExtEchOuter:
      w.Raw(hello.ech_grease);
      return true;
    case kExtCookie: {
      if (in.cookie.empty()) return false;
      const auto c = w.Open(2);
      w.Raw(in.cookie);
      w.Close(c, 2);
      return true;
    }
    case kExtKeyShare: {
      const auto list = w.Open(2);
      // A retried hello carries only the share the server asked for.
      const bool retry = in.retry;
      for (auto g : e.values) {
        if (!IsGrease(g) || retry) continue;
        w.U16(g);
        w.U16(1);
        w.U8(0);
      }
      if (in.shares != nullptr) {
        for (const auto& s : *in.shares) {
          w.U16(s->Group());
          w.U16(s->Public().size());
          w.Raw(s->Public());
        }
      }
      w.Close(list, 2);
      return true;
    }
    case kExtPadding:
      if (padding < 0) return false;
      for (long i = 0; i < padding; ++i) w.U8(0);
      return true;
    case kExtPreSharedKey: {
      if (in.psk_ticket.empty()) return false;  // sent only with a cached session
      const auto identities = w.Open(2);
      const auto ticket = w.Open(2);
      w.Raw(in.psk_ticket);
      w.Close(ticket, 2);
      w.U16(in.psk_age >> 16);
      w.U16(in.psk_age & 0xffff);
      w.Close(identities, 2);
      const auto binders = w.Open(2);
      const auto binder = w.Open(1);
      for (std::size_t i = 0; i < in.psk_binder_length; ++i) w.U8(0);
      w.Close(binder, 1);
      w.Close(binders, 2);
      return true;
    }
    default:
      w.Raw(e.body);
      if (IsGrease(e.type)) {
        for (std::uint16_t i = 0; i < (e.length.empty() ? 0 : e.length[0]); ++i) w.U8(0);
      }
      // Otherwise a flag with no body: extended master secret, session
      // ticket, certificate timestamps.
      return true;
  }
}

}  // namespace

bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

PreparedHello Prepare(const HelloProfile& profile) {
  PreparedHello h;
  const Bytes seed = RandomBytes(kGreaseSlots);
  std::uint16_t grease[kGreaseSlots];
  for (int i = 0; i < kGreaseSlots; ++i) grease[i] = GreaseValue(seed[static_cast<std::size_t>(i)]);
  if (grease[kGreaseExt2] == grease[kGreaseExt1]) grease[kGreaseExt2] ^= 0x1010;

  for (auto c : profile.cipher_suites) h.cipher_suites.push_back(c == kGrease ? grease[kGreaseCipher] : c);
  int grease_exts = 0;
  for (Extension e : profile.extensions) {
    if (e.type == kGrease) e.type = grease[grease_exts++ == 0 ? kGreaseExt1 : kGreaseExt2];
    const std::uint16_t slot = e.type == kExtSupportedVersions ? grease[kGreaseVersion] : grease[kGreaseGroup];
    for (auto& v : e.values) {
      if (v == kGrease) v = slot;
    }
    if (e.type == kExtKeyShare || e.type == kExtSupportedGroups) {
      // Post-quantum hybrids are not offered while the engine cannot make
      // their shares: a server could otherwise ask for one by retry.
      std::erase_if(e.values, [](std::uint16_t g) {
        return (g == kX25519MLKEM768 || g == kX25519Kyber768Draft00) && !CanGenerate(g);
      });
    }
    h.extensions.push_back(std::move(e));
  }
  if (profile.shuffle_extensions) {
    // Everything but GREASE, padding and pre_shared_key changes place.
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < h.extensions.size(); ++i) {
      const auto t = h.extensions[i].type;
      if (!IsGrease(t) && t != kExtPadding && t != kExtPreSharedKey) movable.push_back(i);
    }
    std::vector<Extension> picked;
    for (auto i : movable) picked.push_back(h.extensions[i]);
    std::random_device rd;
    std::mt19937_64 rng((std::uint64_t{rd()} << 32) | rd());
    std::shuffle(picked.begin(), picked.end(), rng);
    for (std::size_t k = 0; k < movable.size(); ++k) h.extensions[movable[k]] = std::move(picked[k]);
  }
  h.random = RandomBytes(32);
  h.session_id = RandomBytes(32);
  if (const Extension* ech = Find(h, kExtEchOuter)) {
    // An outer ECH extension for a configuration nobody has: HKDF-SHA256,
    // AES-128-GCM, a random configuration id, a random X25519 key and a
    // random payload of one of the profile's lengths.
    Writer w(h.ech_grease);
    w.U8(0);
    w.U16(1);
    w.U16(1);
    w.U8(RandomBytes(1)[0]);
    w.U16(32);
    w.Raw(RandomBytes(32));
    std::uint16_t len = 144;
    if (!ech->length.empty()) len = ech->length[RandomBytes(1)[0] % ech->length.size()];
    w.U16(len);
    w.Raw(RandomBytes(len));
  }
  return h;
}

namespace {

Bytes MarshalPadded(const PreparedHello& hello, const HelloInputs& in, long padding) {
  Bytes msg;
  Writer w(msg);
  w.U8(1);  // client_hello
  const auto body = w.Open(3);
  w.U16(kHelloVersion);
  w.Raw(hello.random);
  w.U8(hello.session_id.size());
  w.Raw(hello.session_id);
  const auto suites = w.Open(2);
  for (auto c : hello.cipher_suites) w.U16(c);
  w.Close(suites, 2);
  w.U8(1);
  w.U8(0);
  const auto exts = w.Open(2);
  for (const auto& e : hello.extensions) {
    const std::size_t mark = msg.size();
    w.U16(e.type);
    const auto len = w.Open(2);
    if (!WriteBody(w, e, hello, in, padding)) {
      msg.resize(mark);
      continue;
    }
    w.Close(len, 2);
  }
  w.Close(exts, 2);
  w.Close(body, 3);
  return msg;
}

}  // namespace

Bytes Marshal(const PreparedHello& hello, const HelloInputs& in) {
  Bytes msg = MarshalPadded(hello, in, -1);
  if (in.retry || Find(hello, kExtPadding) == nullptr) return msg;
  // Hellos between 256 and 511 bytes long are padded to 512, which some
  // middleboxes need; the extension's own four bytes count.
  const std::size_t unpadded = msg.size();
  if (unpadded <= 0xff || unpadded >= 0x200) return msg;
  const std::size_t pad = 0x200 - unpadded;
  return MarshalPadded(hello, in, static_cast<long>(pad >= 5 ? pad - 4 : 1));
}

const Extension* Find(const PreparedHello& hello, std::uint16_t type) {
  for (const auto& e : hello.extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

std::vector<std::uint16_t> KeyShareGroups(const PreparedHello& hello) {
  std::vector<std::uint16_t> out;
  if (const Extension* e = Find(hello, kExtKeyShare)) {
    for (auto g : e->values) {
      if (!IsGrease(g)) out.push_back(g);
    }
  }
  return out;
}

std::vector<std::string> OfferedProtocols(const PreparedHello& hello) {
  const Extension* e = Find(hello, kExtAlpn);
  return e ? e->protocols : std::vector<std::string>{};
}

void SetProtocols(PreparedHello& hello, const std::vector<std::string>& protocols) {
  for (auto& e : hello.extensions) {
    if (e.type == kExtAlpn) {
      e.protocols = protocols;
      return;
    }
  }
  hello.extensions.push_back(Extension{kExtAlpn, {}, protocols, {}});
}

bool OffersVersion(const PreparedHello& hello, std::uint16_t version) {
  const Extension* e = Find(hello, kExtSupportedVersions);
  if (e == nullptr) return version == 0x0303;
  return std::find(e->values.begin(), e->values.end(), version) != e->values.end();
}

}  // namespace harlix::component::tls
