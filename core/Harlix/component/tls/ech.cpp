/*
 * Builds and reads the two ClientHellos of Encrypted Client Hello and computes the signal by which
 * a server shows which one it took. On the client, OfferEch prepares an inner and an outer hello,
 * SealOuter encrypts the encoded inner one into the outer, and RetryEch repeats this with the HPKE
 * context kept in the offer. On the server, OpenEch tries the matching keys and rebuilds the inner
 * hello, and OpenEchRetry goes on with the context that succeeded. EncodeInner and DecodeInner
 * mirror each other, so a change to one needs the same change in the other.
 */
#include "Harlix/component/tls/ech.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/ech/hpke.h"
#include "Harlix/component/tls/wire.h"

namespace harlix::component::tls {
namespace {

using wire::Append;
using wire::Reader;

// Appears only inside the sealed encoding: EncodeInner writes it and DecodeInner replaces it with
// the outer hello's extensions, so the rebuilt inner hello names real extensions again.
constexpr std::uint16_t kExtEchOuterExtensions = 0xfd00;
// The first byte of an ECH extension body. An outer body goes on with suite, id, key and payload,
// while an inner body is this one byte alone.
constexpr std::uint8_t kOuter = 0;
constexpr std::uint8_t kInner = 1;
// The server random's last eight bytes, counted from the handshake header.
constexpr std::size_t kConfirmationAt = 4 + 2 + 24;

// Big-endian, as TLS lengths and code points are: 0x0123 becomes 01 23. Bits above the low 16 are
// dropped, so callers have to pass values below 65536.
void Put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The returned reference points into the hello's vector and lasts only until its extensions are
// changed again.
Extension& EchExtension(PreparedHello& h) {
  for (auto& e : h.extensions) {
    if (e.type == kExtEchOuter) return e;
  }
  // A profile without GREASE ECH gets the extension before a
  // pre_shared_key, which has to stay last.
  auto at = std::find_if(h.extensions.begin(), h.extensions.end(),
                         [](const Extension& e) { return e.type == kExtPreSharedKey; });
  // Without a pre_shared_key, `at` is the end and the extension is appended.
  return *h.extensions.insert(at, Extension{kExtEchOuter, {}, {}, {}});
}

// The body of the outer ECH extension.
Bytes OuterExtension(const ech::SymmetricSuite& suite, std::uint8_t config_id, ByteView enc, ByteView payload) {
  // With an empty `enc` the key still has its two length bytes, 00 00, which is the form the
  // second hello sends.
  Bytes b = {kOuter};
  Put16(b, suite.kdf);
  Put16(b, suite.aead);
  b.push_back(config_id);
  Put16(b, enc.size());
  Append(b, enc);
  Put16(b, payload.size());
  Append(b, payload);
  return b;
}

// The fields are views into the parsed buffer, which has to outlive this struct.
struct ParsedHello {
  ByteView version_random;
  ByteView session_id;
  ByteView suites;
  ByteView compression;
  std::vector<std::pair<std::uint16_t, ByteView>> extensions;
  ByteView rest;  // bytes after the hello structure
};

// Reads a ClientHello body; `rest` keeps what follows it.
std::optional<ParsedHello> ParseHelloBody(ByteView body) {
  ParsedHello h;
  Reader r(body);
  // Two bytes of legacy version and 32 of random, kept as one piece because the inner hello is
  // encoded and decoded with both unchanged.
  h.version_random = r.Take(34);
  h.session_id = r.Prefixed(1);
  h.suites = r.Prefixed(2);
  h.compression = r.Prefixed(1);
  Reader exts(r.Prefixed(2));
  while (r.ok && exts.ok && !exts.Empty()) {
    const auto type = static_cast<std::uint16_t>(exts.Int(2));
    ByteView b = exts.Prefixed(2);
    // A repeated extension type makes the whole hello malformed. DecodeInner relies on this: each
    // type it looks up has at most one match in the outer hello.
    for (const auto& [t, unused] : h.extensions) {
      if (t == type) return std::nullopt;
    }
    h.extensions.emplace_back(type, b);
  }
  if (!r.ok || !exts.ok || h.session_id.size() > 32) return std::nullopt;
  // What follows the extensions.
  std::size_t ext_len = 0;
  // Each extension takes two bytes of type and two of length besides its body.
  for (const auto& [t, b] : h.extensions) ext_len += 4 + b.size();
  // The fixed parts with their length prefixes. A 32-byte session id, 6 bytes of suites, 1 of
  // compression and 100 of extensions give 34+33+8+2+2+100 = 179, and the bytes from 179 on are
  // `rest`. In a sealed inner hello that is the padding.
  const std::size_t structure =
      34 + 1 + h.session_id.size() + 2 + h.suites.size() + 1 + h.compression.size() + 2 + ext_len;
  h.rest = body.subspan(structure);
  return h;
}

// The types of the inner hello's extensions that the outer hello (both
// handshake messages) carries with the same body, in the order of both: the
// inner hello names them instead of repeating them. Never the ECH
// extension itself.
std::vector<std::uint16_t> SharedExtensions(ByteView inner, ByteView outer) {
  // Four bytes of handshake header, type and length, come before the body.
  auto in = ParseHelloBody(inner.subspan(4));
  auto out = ParseHelloBody(outer.subspan(4));
  std::vector<std::uint16_t> shared;
  if (!in || !out) return shared;
  // Matching only moves forward in the outer hello, since DecodeInner resolves the names in one
  // forward pass. With inner A, B, C and outer A, C, B, A and B are shared; C stands before B's
  // match and so is left out.
  std::size_t next_outer = 0;
  for (const auto& [type, body] : in->extensions) {
    // The two hellos carry different ECH bodies, and DecodeInner refuses a list that names this
    // type.
    if (type == kExtEchOuter) continue;
    for (std::size_t i = next_outer; i < out->extensions.size(); ++i) {
      if (out->extensions[i].first == type && Equal(out->extensions[i].second, body)) {
        shared.push_back(type);
        next_outer = i + 1;
        break;
      }
    }
  }
  return shared;
}

// Moves the extensions of `types` (in that order) together, to where the
// first of them stands, so that one ech_outer_extensions can stand for them.
void GroupExtensions(PreparedHello& hello, const std::vector<std::uint16_t>& types) {
  // Both the group and the remainder keep the hello's own order, so `types` has to follow that
  // order too, as the result of SharedExtensions does. For a, S1, b, S2 the outcome is a, S1, S2,
  // b.
  auto shared = [&](const Extension& e) { return std::find(types.begin(), types.end(), e.type) != types.end(); };
  std::vector<Extension> group, rest;
  std::size_t at = 0;
  for (auto& e : hello.extensions) {
    if (shared(e)) {
      // The number of unshared extensions seen before the first shared one is the index in `rest`
      // where the group goes back in.
      if (group.empty()) at = rest.size();
      group.push_back(std::move(e));
    } else {
      rest.push_back(std::move(e));
    }
  }
  rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(group.begin()),
              std::make_move_iterator(group.end()));
  hello.extensions = std::move(rest);
}

// The inner hello as it is sealed: without its handshake header and
// session id, the run of extensions `shared` names replaced by one
// ech_outer_extensions when the outer hello `outer` still carries each of
// them alike, padded with zeros so that its length says little about the
// server name.
Bytes EncodeInner(ByteView message, ByteView outer, const std::vector<std::uint16_t>& shared,
                  const std::string& server_name, std::uint8_t maximum_name_length) {
  const ByteView body = message.subspan(4);
  constexpr std::size_t kSessionIdAt = 2 + 32;
  Bytes out(body.begin(), body.begin() + kSessionIdAt);
  // An empty session id: DecodeInner requires it to be empty and puts the outer hello's id in its
  // place.
  out.push_back(0);
  auto inner = ParseHelloBody(body);
  // Compared anew on each call because the hellos of a retry are marshalled from other inputs. If
  // the shared set is no longer exactly the same, the extensions are written out in full.
  bool compress = inner && !shared.empty() && SharedExtensions(message, outer) == shared;
  std::size_t first = 0;
  if (compress) {
    while (first < inner->extensions.size() && inner->extensions[first].first != shared.front()) ++first;
    // One marker can replace only an unbroken run, so the names also have to stand next to each
    // other in the inner hello and in the same order.
    compress = first + shared.size() <= inner->extensions.size();
    for (std::size_t i = 0; compress && i < shared.size(); ++i)
      compress = inner->extensions[first + i].first == shared[i];
  }
  if (!compress) {
    // Skips the session id's length byte and the id itself, then copies everything from the suites
    // on.
    Append(out, body.subspan(kSessionIdAt + 1 + body[kSessionIdAt]));
  } else {
    Put16(out, inner->suites.size());
    Append(out, inner->suites);
    out.push_back(static_cast<std::uint8_t>(inner->compression.size()));
    Append(out, inner->compression);
    Bytes exts;
    for (std::size_t i = 0; i < inner->extensions.size(); ++i) {
      if (i == first) {
        Put16(exts, kExtEchOuterExtensions);
        // The body is one byte of list length and two bytes per type: three shared types give a
        // body of 7 and a list length of 6.
        Put16(exts, 1 + 2 * shared.size());
        exts.push_back(static_cast<std::uint8_t>(2 * shared.size()));
        for (const std::uint16_t t : shared) Put16(exts, t);
        // Together with the loop's own increment this steps over the whole run.
        i += shared.size() - 1;
        continue;
      }
      Put16(exts, inner->extensions[i].first);
      Put16(exts, inner->extensions[i].second.size());
      Append(exts, inner->extensions[i].second);
    }
    Put16(out, exts.size());
    Append(out, exts);
  }
  // Fills the name up to the configuration's maximum: with a maximum of 64 a name of 11 bytes gets
  // 53 and one of 20 gets 44, so both encode to the same length. Without a name, the nine bytes
  // stand for the framing a server_name extension would have added.
  std::size_t pad = server_name.empty()
                        ? std::size_t{maximum_name_length} + 9
                        : std::max<std::size_t>(maximum_name_length, server_name.size()) - server_name.size();
  // Rounds the total up to a multiple of 32, which also blurs names longer than the maximum. For
  // 210 bytes, (210+31) % 32 is 17, so 14 more are added, giving 224.
  pad += 31 - ((out.size() + pad + 31) % 32);
  out.resize(out.size() + pad, 0);
  return out;
}

Error InnerError() { return Error::New("tls: malformed ECH inner hello"); }

// The inner hello from its sealed form and the outer hello: the outer
// session id, and outer extensions where the inner one names them.
Result<Bytes> DecodeInner(ByteView encoded, const ParsedHello& outer) {
  auto inner = ParseHelloBody(encoded);
  if (!inner || !inner->session_id.empty()) return Fail(InnerError());
  if (!std::all_of(inner->rest.begin(), inner->rest.end(), [](std::uint8_t b) { return b == 0; })) {
    return Fail(InnerError());
  }
  Bytes body(inner->version_random.begin(), inner->version_random.end());
  body.push_back(static_cast<std::uint8_t>(outer.session_id.size()));
  Append(body, outer.session_id);
  Put16(body, inner->suites.size());
  Append(body, inner->suites);
  body.push_back(static_cast<std::uint8_t>(inner->compression.size()));
  Append(body, inner->compression);
  Bytes exts;
  bool marked = false;
  // Kept across the whole list and never moved back, so an outer extension is copied at most once
  // and a name that is repeated or out of order finds no match.
  std::size_t next_outer = 0;
  for (const auto& [type, ext] : inner->extensions) {
    if (type == kExtEchOuter) {
      if (ext.size() != 1 || ext[0] != kInner) return Fail(InnerError());
      // Proof that the sender meant this as an inner hello; without the marker the result is
      // refused after the loop.
      marked = true;
    }
    if (type != kExtEchOuterExtensions) {
      Put16(exts, type);
      Put16(exts, ext.size());
      Append(exts, ext);
      continue;
    }
    // Copies of outer extensions, named in the outer hello's order.
    Reader r(ext);
    Reader list(r.Prefixed(1));
    if (!r.ok || !r.Empty() || list.Empty()) return Fail(InnerError());
    while (list.ok && !list.Empty()) {
      const auto wanted = static_cast<std::uint16_t>(list.Int(2));
      if (wanted == kExtEchOuter) return Fail(InnerError());
      while (next_outer < outer.extensions.size() && outer.extensions[next_outer].first != wanted) ++next_outer;
      if (next_outer == outer.extensions.size()) return Fail(InnerError());
      Put16(exts, wanted);
      Put16(exts, outer.extensions[next_outer].second.size());
      Append(exts, outer.extensions[next_outer].second);
      ++next_outer;
    }
    if (!list.ok) return Fail(InnerError());
  }
  if (!marked) return Fail(InnerError());
  Put16(body, exts.size());
  Append(body, exts);
  return wire::HandshakeMessage(1, body);
}

// The outer hello for `in` whose ECH extension carries `offer.inner`
// sealed with the offer's context, over the outer hello with the payload
// as zeros; `enc` is the encapsulated key, empty in a second hello.
Result<Bytes> SealOuter(EchOffer& offer, const HelloInputs& in, ByteView enc) {
  // `in` keeps the protected name, which EncodeInner needs for the padding; only this copy, with
  // the public name, is used to marshal the outer hello.
  HelloInputs outer_in = in;
  outer_in.server_name = offer.public_name;
  constexpr std::size_t kTag = 16;
  PreparedHello& outer = offer.outer_hello;
  // The outer extensions but ECH's own do not depend on the payload.
  outer.ech_grease = OuterExtension(offer.suite, offer.config_id, enc, {});
  const Bytes encoded =
      EncodeInner(offer.inner, Marshal(outer, outer_in), offer.shared, in.server_name, offer.maximum_name_length);
  // The zeros have to be as long as the ciphertext, the encoding plus the 16-byte AEAD tag, so
  // that every length field in the authenticated data already has its final value.
  outer.ech_grease = OuterExtension(offer.suite, offer.config_id, enc, Bytes(encoded.size() + kTag, 0));
  const Bytes zeroed = Marshal(outer, outer_in);
  // The authenticated data is the hello without its handshake header, the same bytes ReadOuter
  // rebuilds in `aad`.
  auto payload = offer.context->Seal(ByteView(zeroed).subspan(4), encoded);
  if (!payload) return Fail(payload.error());
  outer.ech_grease = OuterExtension(offer.suite, offer.config_id, enc, *payload);
  Bytes sealed = Marshal(outer, outer_in);
  // The server zeroes the payload of what it receives. If anything else had moved between the two
  // marshals, its authenticated data would differ and the payload would not open.
  if (sealed.size() != zeroed.size()) return Fail(Error::New("tls: ECH outer hello changed length"));
  return sealed;
}

// The ECH extension of an outer hello.
struct OuterEch {
  ech::SymmetricSuite suite;
  std::uint8_t config_id = 0;
  ByteView enc;
  ByteView payload;
  Bytes aad;  // the hello's body with the payload as zeros
};

// Reads the outer hello message `outer` into `hello` and its ECH extension
// into `ech`; whether it has one. An error for a malformed hello or
// extension.
Result<bool> ReadOuter(ByteView outer, ParsedHello* hello, OuterEch* ech) {
  // The views left in `hello` and `ech` point into `outer`, which has to stay alive while they are
  // used. `ech` is filled in only when the result is true.
  if (outer.size() < 4 || outer[0] != 1) return Fail(wire::Decode("ClientHello"));
  const ByteView body = outer.subspan(4);
  auto parsed = ParseHelloBody(body);
  if (!parsed || !parsed->rest.empty()) return Fail(wire::Decode("ClientHello"));
  *hello = *parsed;
  const auto found = std::find_if(hello->extensions.begin(), hello->extensions.end(),
                                  [](const auto& e) { return e.first == kExtEchOuter; });
  if (found == hello->extensions.end()) return false;
  Reader r(found->second);
  const auto type = r.Int(1);
  ech->suite.kdf = static_cast<std::uint16_t>(r.Int(2));
  ech->suite.aead = static_cast<std::uint16_t>(r.Int(2));
  ech->config_id = static_cast<std::uint8_t>(r.Int(1));
  ech->enc = r.Prefixed(2);
  ech->payload = r.Prefixed(2);
  if (!r.ok || !r.Empty() || type != kOuter || ech->payload.empty()) {
    return Fail(wire::Decode("encrypted_client_hello"));
  }
  ech->aad.assign(body.begin(), body.end());
  // The payload is a view into `body`, so the pointer difference is its offset, and the same
  // offset holds in the copy. The sender sealed over zeros there.
  std::fill_n(ech->aad.begin() + (ech->payload.data() - body.data()), ech->payload.size(), 0);
  return true;
}

}  // namespace

Result<EchOffer> OfferEch(const PreparedHello& hello, const HelloInputs& in, ByteView config_list) {
  auto configs = ech::ParseConfigList(config_list);
  if (!configs) return Fail(configs.error());
  EchOffer offer;
  auto config = ech::SelectConfig(*configs, &offer.suite);
  if (!config) return Fail(config.error());

  offer.public_name = config->public_name;
  offer.config_id = config->config_id;
  offer.maximum_name_length = config->maximum_name_length;
  PreparedHello& inner = offer.inner_hello;
  inner = hello;
  // A random of its own for the inner hello: the acceptance signal is derived from it, and it
  // travels only inside the sealed payload. The outer hello keeps the random of `hello`.
  inner.random = RandomBytes(32);
  // The sealed encoding gets its own padding in EncodeInner.
  std::erase_if(inner.extensions, [](const Extension& e) { return e.type == kExtPadding; });
  for (auto& e : inner.extensions) {
    // 0x0304 is TLS 1.3. GREASE values stay; older versions go, since ECH needs a TLS 1.3
    // handshake.
    if (e.type == kExtSupportedVersions)
      std::erase_if(e.values, [](std::uint16_t v) { return !IsGrease(v) && v != 0x0304; });
  }
  EchExtension(inner);
  inner.ech_grease = {kInner};
  offer.inner_random = inner.random;
  offer.outer_hello = hello;
  EchExtension(offer.outer_hello);
  // The extensions both hellos carry alike go once, in the outer hello; in
  // the inner one they stand together (only the server sees its order).
  HelloInputs outer_in = in;
  outer_in.server_name = config->public_name;
  // The order matters here: the shared set comes from the ungrouped hello, then the extensions are
  // grouped, and only then is `offer.inner` marshalled. The transcript therefore has the same
  // order as the server's rebuilt hello.
  offer.shared = SharedExtensions(Marshal(inner, in), Marshal(offer.outer_hello, outer_in));
  GroupExtensions(inner, offer.shared);
  offer.inner = Marshal(inner, in);

  auto sender = ech::SetupBaseS(offer.suite.kdf, offer.suite.aead, config->public_key, EchHpkeInfo(*config));
  if (!sender) return Fail(sender.error());
  // Kept for RetryEch: the context moves on with each message it seals, so the second hello has to
  // be the next one sealed with it.
  offer.context = std::make_shared<ech::Context>(std::move(sender->context));
  auto outer = SealOuter(offer, in, sender->enc);
  if (!outer) return Fail(outer.error());
  offer.outer = std::move(*outer);
  return offer;
}

Error RetryEch(EchOffer& offer, const HelloInputs& in) {
  // SealOuter encodes `offer.inner`, so the new inner hello has to be in place first. The inner
  // random and the shared list stay those of the first offer.
  offer.inner = Marshal(offer.inner_hello, in);
  auto outer = SealOuter(offer, in, {});
  if (!outer) return outer.error();
  offer.outer = std::move(*outer);
  return {};
}

Bytes EchHpkeInfo(const ech::Config& config) {
  // The explicit length keeps the zero byte; built from the literal alone, the view would end
  // after seven characters.
  static constexpr std::string_view kLabel("tls ech\0", 8);
  Bytes info(kLabel.size() + config.raw.size());
  std::copy(kLabel.begin(), kLabel.end(), info.begin());
  std::copy(config.raw.begin(), config.raw.end(), info.begin() + static_cast<std::ptrdiff_t>(kLabel.size()));
  return info;
}

Bytes EchConfirmation(const Hash& hash, ByteView inner_random, ByteView inner_hello, ByteView server_hello) {
  Bytes transcript(inner_hello.begin(), inner_hello.end());
  // After an inner hello of 200 bytes the signal's place is 230 to 237: the server cannot hash a
  // value that depends on the hash, so both sides count it as zeros.
  const std::size_t at = transcript.size() + kConfirmationAt;
  Append(transcript, server_hello);
  if (transcript.size() >= at + 8) std::fill_n(transcript.begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
  const Bytes secret = hash.Extract({}, inner_random);
  return hash.ExpandLabel(secret, "ech accept confirmation", hash.Digest(transcript), 8);
}

bool EchAccepted(const Hash& hash, ByteView inner_random, ByteView inner_hello, ByteView server_hello) {
  // The signal ends at byte 38 of the message; anything shorter cannot carry it, and the subspan
  // below would run past the end.
  if (server_hello.size() < kConfirmationAt + 8) return false;
  return Equal(EchConfirmation(hash, inner_random, inner_hello, server_hello),
               server_hello.subspan(kConfirmationAt, 8));
}

// Skips header, version and random, then session id, suite and compression method. With a 32-byte
// session id the first extension's body is at 38+33+3+2+4 = 80. An extension body can never stand
// at 0, which leaves 0 free to mean none.
std::size_t EchExtensionAt(ByteView server_hello) {
  Reader r(server_hello);
  r.Take(4 + 2 + 32);
  r.Prefixed(1);
  r.Take(2 + 1);
  Reader exts(r.Prefixed(2));
  while (r.ok && exts.ok && !exts.Empty()) {
    const auto type = exts.Int(2);
    ByteView b = exts.Prefixed(2);
    if (exts.ok && type == kExtEchOuter) return static_cast<std::size_t>(b.data() - server_hello.data());
  }
  return 0;
}

Bytes EchRetryConfirmation(const Hash& hash, ByteView inner_random, ByteView inner_hello, ByteView retry_request) {
  const std::size_t at = EchExtensionAt(retry_request);
  // The two bytes before the body are the extension's length. Testing for 0 first keeps `at - 2`
  // from wrapping around.
  if (at == 0 || ((std::size_t{retry_request[at - 2]} << 8) | retry_request[at - 1]) != 8) return {};
  Bytes zeroed(retry_request.begin(), retry_request.end());
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
  const Bytes secret = hash.Extract({}, inner_random);
  return hash.ExpandLabel(secret, "hrr ech accept confirmation",
                          hash.Digest(wire::RetryTranscript(hash, inner_hello, zeroed)), 8);
}

bool EchRetryAccepted(const Hash& hash, ByteView inner_random, ByteView inner_hello, ByteView retry_request) {
  const Bytes expected = EchRetryConfirmation(hash, inner_random, inner_hello, retry_request);
  // The test for an empty value comes first, because without the extension there are no eight
  // bytes at that offset to compare.
  return !expected.empty() && Equal(expected, retry_request.subspan(EchExtensionAt(retry_request), 8));
}

Result<std::vector<EchKey>> EchKeysOf(const std::vector<ech::ServerKey>& keys) {
  std::vector<EchKey> out;
  for (const auto& k : keys) {
    auto c = ech::ParseConfig(k.config);
    if (!c) return Fail(c.error());
    // The public key is derived from the private one and compared with the configuration's, so a
    // mismatched pair fails here and not as offers that never open. One bad key refuses the whole
    // list.
    auto pub = ech::PublicKeyOf(k.private_key);
    if (c->kem_id != ech::kKemX25519HkdfSha256 || !pub || !Equal(*pub, c->public_key)) {
      return Fail(Error::New("ech: a private key does not belong to its configuration"));
    }
    out.push_back(EchKey{std::move(*c), k.private_key, k.send_as_retry});
  }
  return out;
}

Bytes EchRetryConfigs(const std::vector<EchKey>& keys) {
  std::vector<Bytes> configs;
  for (const auto& k : keys) {
    if (k.send_as_retry) configs.push_back(k.config.raw);
  }
  // With no key marked, the result is no bytes at all instead of an encoded list without entries,
  // so callers can test it with empty().
  return configs.empty() ? Bytes{} : ech::MarshalConfigList(configs);
}

Result<EchOpened> OpenEch(ByteView outer, const std::vector<EchKey>& keys) {
  EchOpened out;
  ParsedHello hello;
  OuterEch ext;
  auto offered = ReadOuter(outer, &hello, &ext);
  if (!offered) return Fail(offered.error());
  out.offered = *offered;
  if (!out.offered) return out;
  for (const auto& key : keys) {
    // The id is a single byte and several keys may share it, so a key that does not fit, or does
    // not open the payload, passes the turn to the next one.
    if (key.config.config_id != ext.config_id) continue;
    const bool listed = std::any_of(key.config.suites.begin(), key.config.suites.end(),
                                    [&](const auto& s) { return s.kdf == ext.suite.kdf && s.aead == ext.suite.aead; });
    if (!listed) continue;
    auto ctx = ech::SetupBaseR(ext.suite.kdf, ext.suite.aead, ext.enc, key.private_key, EchHpkeInfo(key.config));
    if (!ctx) continue;
    auto encoded = ctx->Open(ext.aad, ext.payload);
    if (!encoded) continue;
    auto inner = DecodeInner(*encoded, hello);
    // DecodeInner has copied what it needs. Wiping before its result is checked clears the
    // plaintext on the error path as well.
    OPENSSL_cleanse(encoded->data(), encoded->size());
    // The payload did open, so this was the right key and trying others would not help.
    if (!inner) return Fail(inner.error());
    out.inner = std::move(*inner);
    out.context = std::make_shared<ech::Context>(std::move(*ctx));
    out.config_id = ext.config_id;
    out.suite = ext.suite;
    return out;
  }
  return out;
}

// `first` has to come from an OpenEch call that opened an inner hello, because otherwise its
// context is null. Although `first` is const, the context behind its pointer still advances, so
// this is meant for the one second hello of a connection.
Result<Bytes> OpenEchRetry(ByteView outer, const EchOpened& first) {
  ParsedHello hello;
  OuterEch ext;
  auto offered = ReadOuter(outer, &hello, &ext);
  if (!offered) return Fail(offered.error());
  if (!*offered) return Fail(Error::New("tls: second hello without the ECH extension"));
  if (ext.config_id != first.config_id || ext.suite.kdf != first.suite.kdf || ext.suite.aead != first.suite.aead ||
      !ext.enc.empty()) {
    return Fail(Error::New("tls: second hello's ECH extension differs from the first"));
  }
  auto encoded = first.context->Open(ext.aad, ext.payload);
  if (!encoded) return Fail(Error::New("tls: second ECH payload does not open"));
  // Names in the second inner hello are resolved against the second outer hello, not the first.
  auto inner = DecodeInner(*encoded, hello);
  OPENSSL_cleanse(encoded->data(), encoded->size());
  return inner;
}

}  // namespace harlix::component::tls
