/*
 * Reads and authenticates the header that opens a VMess request, in its AEAD or its legacy form,
 * and turns it into a ServerRequest. The first 16 bytes decide the form: they are tried as an AEAD
 * authentication id against the users' keys, then looked up in a table of legacy authentications.
 * Either path decrypts the header in its own way and hands the plain bytes to one shared parser,
 * which checks the layout and checksum and derives the response keys. UserSet holds the users,
 * fixed after construction, and the replay and lookup tables, which a mutex guards because every
 * request may change them.
 */
#include "Harlix/transport/vmessclient/server.h"

#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/transport/vless/server.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::transport::vmessclient {
namespace {

// Seconds allowed on either side of the server's clock; it also sets how long seen ids are kept
// and how far the legacy table reaches.
constexpr std::int64_t kMaxClockSkew = 120;
constexpr size_t kTag = Aead::kTagSize;

std::span<std::byte> AsBytes(std::span<std::uint8_t> b) { return {reinterpret_cast<std::byte*>(b.data()), b.size()}; }

// One shared error for an unknown user, a stale time stamp and a replay, so the caller cannot tell
// these apart.
const Error& ErrInvalidUser() {
  static const Error e = Error::New("invalid user");
  return e;
}

std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The command, destination, padding and checksum of an opened header.
Result<ServerRequest> ParseHeader(std::span<const std::uint8_t> h, bool aead) {
  // version, iv, key, response byte, option, padding|security, reserved, command
  constexpr size_t kFixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;
  const Error short_header = Error::New("vmess: short request header");
  // The fixed part is 38 bytes and the checksum 4, so fewer than 42 cannot be a header. This check
  // makes the fixed offsets up to h[37] readable.
  if (h.size() < kFixed + 4) return Fail(short_header);
  if (h[0] != 1) return Fail(Errorf("vmess: unknown version: %d", static_cast<int>(h[0])));
  ServerRequest req;
  SessionKeys& k = req.session.keys;
  std::memcpy(k.request_iv.data(), h.data() + 1, 16);
  std::memcpy(k.request_key.data(), h.data() + 17, 16);
  k.response_v = h[33];
  req.session.option = h[34];
  // One byte carries two values: 0x53 means 5 bytes of padding and security type 3.
  const size_t padding = h[35] >> 4;
  const std::uint8_t security = h[35] & 0x0f;
  req.session.command = h[37];
  switch (static_cast<Security>(security)) {
    case Security::kAes128Cfb:
    case Security::kAes128Gcm:
    case Security::kChacha20Poly1305:
    case Security::kNone:
      req.session.security = static_cast<Security>(security);
      break;
    default:
      return Fail(Errorf("vmess: unknown security type: %d", static_cast<int>(security)));
  }
  size_t p = kFixed;
  // The multiplexed command has no address in its header, so padding follows the fixed part at
  // once and the destination stays unset.
  if (req.session.command != kCommandMux) {
    if (h.size() < p + 3) return Fail(short_header);
    const std::uint16_t port = static_cast<std::uint16_t>((h[p] << 8) | h[p + 1]);
    const std::uint8_t type = h[p + 2];
    p += 3;
    const char* network = req.session.command == kCommandUDP ? "udp" : "tcp";
    if (type == 1 || type == 3) {
      const size_t n = type == 1 ? 4 : 16;
      if (h.size() < p + n) return Fail(short_header);
      std::array<std::uint8_t, 16> ip{};
      std::memcpy(ip.data(), h.data() + p, n);
      p += n;
      const netip::Addr addr = n == 4 ? netip::Addr::From4({ip[0], ip[1], ip[2], ip[3]}) : netip::Addr::From16(ip);
      req.destination = net::SocketAddr(network, netip::AddrPort(addr, port));
    } else if (type == 2) {
      // The length byte must be known to exist before it is read, hence the two checks in this
      // order.
      if (h.size() < p + 1 || h.size() < p + 1 + h[p]) return Fail(short_header);
      req.destination =
          vless::NamedDestination(network, std::string(h.begin() + p + 1, h.begin() + p + 1 + h[p]), port);
      p += 1 + h[p];
    } else {
      return Fail(Errorf("vmess: unknown address type: %d", static_cast<int>(type)));
    }
  }
  // The size must match exactly, so trailing bytes are refused as well as missing ones. For
  // example.org with 5 bytes of padding it is 38 + 3 + 1 + 11 + 5 + 4 = 62.
  if (h.size() != p + padding + 4) return Fail(short_header);
  // FNV-1a covers everything before the checksum, padding included; the checksum is stored
  // big-endian.
  const std::uint32_t want = Fnv1a32(h.first(p + padding));
  const std::uint8_t* f = h.data() + p + padding;
  if (want != ((std::uint32_t{f[0]} << 24) | (f[1] << 16) | (f[2] << 8) | f[3])) {
    return Fail(Error::New(aead ? "vmess: invalid auth, but this is a AEAD request" : "vmess: invalid auth"));
  }
  // Both sides derive the response key and IV from the request's: the first 16 bytes of SHA-256
  // for AEAD, MD5 for the legacy form.
  if (aead) {
    const Bytes32 key = Sha256(k.request_key);
    const Bytes32 iv = Sha256(k.request_iv);
    std::memcpy(k.response_key.data(), key.data(), 16);
    std::memcpy(k.response_iv.data(), iv.data(), 16);
  } else {
    k.response_key = Md5(k.request_key);
    k.response_iv = Md5(k.request_iv);
    req.session.legacy = true;
  }
  return req;
}

}  // namespace

// Derives each user's keys once, so that a request costs no key derivation to find its user. An
// empty `now` selects the system clock.
UserSet::UserSet(const std::vector<Entry>& users, std::function<std::chrono::system_clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  std::map<common::utils::UUID, size_t> index;
  for (const auto& e : users) {
    User u;
    u.name = e.name;
    u.alter_id = e.alter_id;
    u.id = common::utils::UUIDMap(e.id);
    u.cmd_key = CmdKeyOf(u.id);
    u.auth_key = KDF16(u.cmd_key, {"AES Auth ID Encryption"});
    auto [it, fresh] = index.emplace(u.id, users_.size());
    if (fresh) {
      users_.push_back(std::move(u));
    } else {
      // The replacement takes the earlier entry's place, so the indexes already in `index` stay
      // right.
      users_[it->second] = std::move(u);
    }
  }
}

// Tries each user's key in turn. The right one yields 8 bytes of big-endian time stamp and 4 more
// bytes, followed by the CRC-32 of those 12. The returned pointer stays valid as long as the set,
// since users_ does not change after construction.
const UserSet::User* UserSet::Authenticate(const std::array<std::uint8_t, 16>& auth_id) {
  const std::int64_t now = Seconds(now_());
  for (const User& u : users_) {
    std::array<std::uint8_t, 16> block = auth_id;
    Aes128DecryptBlock(u.auth_key, block);
    const std::uint32_t crc = Crc32(std::span(block).first(12));
    if (crc != ((std::uint32_t{block[12]} << 24) | (block[13] << 16) | (block[14] << 8) | block[15])) continue;
    std::int64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp = (stamp << 8) | block[i];
    // With the clock at 1000, stamps from 880 to 1120 pass. The key has already matched, so no
    // other user is tried.
    if (stamp < now - kMaxClockSkew || stamp > now + kMaxClockSkew) return nullptr;
    std::lock_guard lock(mu_);
    // Forget what is too old to be accepted again anyway.
    std::erase_if(seen_, [now](const auto& e) { return e.second < now - kMaxClockSkew; });
    // Entries age by their own stamp, not by arrival: an id stamped 1120 and accepted at 1000 is
    // kept until the clock passes 1240, which is as long as its stamp could pass.
    if (!seen_.emplace(auth_id, stamp).second) return nullptr;
    return &u;
  }
  return nullptr;
}

// The authentication is a hash and cannot be decrypted, so the hashes of all acceptable times are
// computed ahead and looked up.
std::optional<std::pair<const UserSet::User*, std::int64_t>> UserSet::AuthenticateLegacy(
    const std::array<std::uint8_t, 16>& auth) {
  const std::int64_t now = Seconds(now_());
  std::lock_guard lock(mu_);
  // The table covers the times within 120 s of any clock reading in the
  // 10 s after it was built.
  constexpr std::int64_t kRefresh = 10;
  // A clock set back also forces a rebuild, because the table might not reach the earlier times.
  if (legacy_.empty() || now - legacy_built_ >= kRefresh || now < legacy_built_) {
    legacy_.clear();
    legacy_built_ = now;
    for (size_t i = 0; i < users_.size(); ++i) {
      const User& u = users_[i];
      if (u.alter_id <= 0) continue;
      std::vector<common::utils::UUID> ids = NewAlterIds(u.id, u.alter_id);
      ids.push_back(u.id);
      // This makes 120 + 130 + 1 = 251 times for each id, so a user with 4 derived ids adds up to
      // 5 * 251 = 1255 entries.
      for (std::int64_t t = now - kMaxClockSkew; t <= now + kMaxClockSkew + kRefresh; ++t) {
        std::array<std::uint8_t, 8> tb;
        for (int b = 0; b < 8; ++b) tb[b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> (56 - 8 * b));
        for (const auto& id : ids) legacy_.emplace(HmacMd5(id.bytes, tb), std::pair{i, t});
      }
    }
  }
  auto it = legacy_.find(auth);
  if (it == legacy_.end()) return std::nullopt;
  const std::int64_t t = it->second.second;
  // The table is wider than the window and may be some seconds old, so the stamp is checked again
  // against the present clock.
  if (t < now - kMaxClockSkew || t > now + kMaxClockSkew) return std::nullopt;
  return std::pair{&users_[it->second.first], t};
}

// Records the request key and IV together as one 32-byte entry. A repeat does not renew the stored
// time.
bool UserSet::FreshLegacySession(const SessionKeys& keys) {
  constexpr std::int64_t kSessionMemory = 180;
  const std::int64_t now = Seconds(now_());
  std::array<std::uint8_t, 32> k;
  std::memcpy(k.data(), keys.request_key.data(), 16);
  std::memcpy(k.data() + 16, keys.request_iv.data(), 16);
  std::lock_guard lock(mu_);
  std::erase_if(legacy_sessions_, [now](const auto& e) { return e.second < now - kSessionMemory; });
  return legacy_sessions_.emplace(k, now).second;
}

namespace {

// The legacy header: AES-CFB under the user's key with an IV from the time
// stamp, read field by field since its length shows only as it is read.
Task<Result<ServerRequest>> ReadLegacyRequest(net::NetConn& c, UserSet& users, const UserSet::User& user,
                                              std::int64_t stamp) {
  std::array<std::uint8_t, 32> ts4;
  // The IV is the MD5 of the big-endian stamp written four times over.
  for (int i = 0; i < 32; ++i)
    ts4[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(stamp) >> (56 - 8 * (i % 8)));
  CfbStream cfb(user.cmd_key, Md5(ts4), false);
  std::vector<std::uint8_t> h;
  // Appends n decrypted bytes to `h`. The cipher's state runs on from one call to the next, so the
  // pieces must be taken in stream order, without gaps.
  auto take = [&](size_t n) -> Task<Error> {
    const size_t at = h.size();
    h.resize(at + n);
    if (Error e = co_await net::ReadFull(c, AsBytes(std::span(h).subspan(at)))) co_return e;
    cfb.Apply(std::span(h).subspan(at));
    co_return Error();
  };
  constexpr size_t kFixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;
  if (Error e = co_await take(kFixed)) co_return Fail(e);
  if (h[37] != kCommandMux) {
    if (Error e = co_await take(3)) co_return Fail(e);
    const std::uint8_t type = h.back();
    if (type == 2) {
      if (Error e = co_await take(1)) co_return Fail(e);
    }
    // After the takes above, h.back() is the name's length for type 2. An unknown type takes no
    // address bytes and is refused later by ParseHeader.
    const size_t n = type == 1 ? 4 : type == 3 ? 16 : type == 2 ? h.back() : 0;
    if (n > 0) {
      if (Error e = co_await take(n)) co_return Fail(e);
    }
  }
  if (Error e = co_await take((h[35] >> 4) + 4)) co_return Fail(e);
  auto req = ParseHeader(h, /*aead=*/false);
  if (!req) co_return Fail(req.error());
  if (req->session.security == Security::kAes128Cfb) {
    co_return Fail(Error::New("vmess: aes-128-cfb with the legacy header is not served"));
  }
  // Comes after the checksum and the cipher check, so only headers that passed both are
  // remembered.
  if (!users.FreshLegacySession(req->session.keys)) co_return Fail(ErrInvalidUser());
  req->user = user.name;
  co_return std::move(*req);
}

}  // namespace

Task<Result<ServerRequest>> ReadServerRequest(net::NetConn& c, UserSet& users) {
  std::array<std::uint8_t, 16 + 2 + kTag + 8> head;
  // Only 16 bytes are read at first: in the legacy form the encrypted header starts right after
  // them, and reading further would take bytes that ReadLegacyRequest needs.
  if (Error e = co_await net::ReadFull(c, AsBytes(std::span(head).first(16)))) co_return Fail(e);
  std::array<std::uint8_t, 16> auth_id;
  std::memcpy(auth_id.data(), head.data(), 16);
  const UserSet::User* user = users.Authenticate(auth_id);
  if (!user) {
    auto legacy = users.AuthenticateLegacy(auth_id);
    if (!legacy) co_return Fail(ErrInvalidUser());
    co_return co_await ReadLegacyRequest(c, users, *legacy->first, legacy->second);
  }
  if (Error e = co_await net::ReadFull(c, AsBytes(std::span(head).subspan(16)))) co_return Fail(e);
  // Both views point into local arrays and enter all four derivations below, which ties the keys
  // and nonces to this one request.
  const std::string_view aid(reinterpret_cast<const char*>(auth_id.data()), 16);
  const std::string_view cn(reinterpret_cast<const char*>(head.data() + 16 + 2 + kTag), 8);
  std::uint8_t len[2];
  {
    Aead a(Aead::Kind::kAes128Gcm, KDF16(user->cmd_key, {"VMess Header AEAD Key_Length", aid, cn}));
    const Bytes32 n = KDF(user->cmd_key, {"VMess Header AEAD Nonce_Length", aid, cn});
    if (!a.Open(std::span(n).first<12>(), auth_id, std::span(head).subspan(16, 2 + kTag), len)) {
      co_return Fail(Error::New("vmess: failed to decrypt request header length"));
    }
  }
  // The sealed length counts the plain header only, so the tag is added to what is read.
  std::vector<std::uint8_t> h(((len[0] << 8) | len[1]) + kTag);
  if (Error e = co_await net::ReadFull(c, AsBytes(std::span(h)))) co_return Fail(e);
  Aead a(Aead::Kind::kAes128Gcm, KDF16(user->cmd_key, {"VMess Header AEAD Key", aid, cn}));
  const Bytes32 n = KDF(user->cmd_key, {"VMess Header AEAD Nonce", aid, cn});
  // Decrypts in place; the tag left at the end is cut off next, because ParseHeader demands an
  // exact size.
  if (!a.Open(std::span(n).first<12>(), auth_id, h, h.data())) {
    co_return Fail(Error::New("vmess: failed to decrypt request header"));
  }
  h.resize(h.size() - kTag);
  auto req = ParseHeader(h, /*aead=*/true);
  if (!req) co_return Fail(req.error());
  req->user = user->name;
  co_return std::move(*req);
}

}  // namespace harlix::transport::vmessclient

#pragma GCC diagnostic pop
