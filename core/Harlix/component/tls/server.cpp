/*
 * Runs the server side of a TLS 1.3 handshake over a connection or over QUIC, then carries
 * application data in sealed records. The client's first hello is collected and parsed by free
 * functions before ServerConn::Handshake gets it, so a caller can look at it first. Run then
 * answers it, asking for a second hello when no usable key share came, and keeps one running
 * transcript from which secrets, signature and Finished values are derived; the order of its
 * appends and derivations is therefore fixed by the protocol. Put, Flush and QuicSecret hide which
 * transport is in use. Read and Write work with the ciphers Run leaves installed.
 */
#include "Harlix/component/tls/server.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "Harlix/component/ca/ossl.h"
#include "Harlix/component/tls/ech.h"
#include "Harlix/component/tls/hello.h"
#include "Harlix/component/tls/wire.h"

namespace harlix::component::tls {
namespace {

using namespace wire;  // NOLINT

enum ContentType : std::uint8_t { kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23 };
enum HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateVerify = 15,
  kFinished = 20
};
// The most a record's length field may say: 16384 bytes of plaintext plus 256 for the inner type,
// padding and tag, 16640 in all.
constexpr std::size_t kMaxCiphertext = 16384 + 256;
constexpr std::size_t kMaxHello = 1 << 16;

// Returning no error lets the reader go on to the next record; the body is dropped unread.
Task<Error> SkipRecord(std::uint8_t, ByteView) { co_return Error{}; }

// The suite the server takes: the client's first that the engine runs in
// TLS 1.3.
std::uint16_t ChooseSuite(const std::vector<std::uint16_t>& offered) {
  for (auto s : offered) {
    SuiteInfo info{};
    if (LookupSuite(s, &info) && info.tls13) return s;
  }
  // 0 is the answer for no match, and Run ends the handshake on it.
  return 0;
}

// A signature with the scheme code that CertificateVerify must name beside it.
struct Signature {
  std::uint16_t scheme;
  Bytes bytes;
};

// Signs with the scheme the key's type gives: Ed25519, ECDSA with the hash
// of its curve, or RSA-PSS with SHA-256.
Result<Signature> Sign(EVP_PKEY* key, ByteView data) {
  std::uint16_t scheme = 0;
  // The digest stays null for Ed25519, which hashes internally and which OpenSSL refuses to
  // combine with one.
  const EVP_MD* md = nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      scheme = 0x0807;
      break;
    case EVP_PKEY_EC:
      // TLS 1.3 ties each ECDSA scheme to one curve, so the key's size picks the hash. An EC key
      // of another size leaves the scheme 0 and is refused below.
      switch (EVP_PKEY_get_bits(key)) {
        case 256:
          scheme = 0x0403, md = EVP_sha256();
          break;
        case 384:
          scheme = 0x0503, md = EVP_sha384();
          break;
        case 521:
          scheme = 0x0603, md = EVP_sha512();
          break;
      }
      break;
    case EVP_PKEY_RSA:
      scheme = 0x0804, md = EVP_sha256();
      break;
  }
  if (scheme == 0) return Fail(Error::New("tls: the server's key cannot sign a TLS 1.3 handshake"));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t len = 0;
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  // TLS 1.3 does not allow PKCS#1 v1.5 in CertificateVerify, so PSS padding is set, with a salt as
  // long as the digest (32 bytes for SHA-256). The key context belongs to ctx and goes with it.
  if (ok && scheme == 0x0804) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // Without an output buffer this call only gives the largest length a signature can have. An
  // ECDSA signature is DER and may come out shorter, so the second call updates the length and the
  // result is cut to it.
  ok = ok && EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
  Bytes sig(len);
  ok = ok && EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(Error::New("tls: signing failed"));
  sig.resize(len);
  return Signature{scheme, std::move(sig)};
}

// The server's protocol: its first that the client offers, or without a
// list of its own, as a web server chooses, the client's first of HTTP/2
// and HTTP/1.1.
std::string ChooseProtocol(const std::vector<std::string>& offered, const std::vector<std::string>& ours) {
  // If the client offers "http/1.1" then "h2", an empty list here yields "http/1.1", while a list
  // of "h2", "http/1.1" yields "h2". An empty result means no protocol was agreed, which Run
  // accepts except under QUIC.
  if (ours.empty()) {
    for (const auto& p : offered) {
      if (p == "h2" || p == "http/1.1") return p;
    }
    return {};
  }
  for (const auto& p : ours) {
    if (std::find(offered.begin(), offered.end(), p) != offered.end()) return p;
  }
  return {};
}

// The group the server takes from `groups` (the client's shares or the
// groups it names): the post-quantum hybrid before X25519; 0 for neither.
std::uint16_t ChooseGroup(const std::vector<std::uint16_t>& groups) {
  // The outer loop runs over the server's preference, so the client's order has no influence.
  for (std::uint16_t g : {kX25519MLKEM768, kX25519}) {
    if (std::find(groups.begin(), groups.end(), g) != groups.end()) return g;
  }
  return 0;
}

// A HelloRetryRequest asking for a share of `group`; under ECH with an
// extension of eight zeros for the acceptance signal.
Bytes RetryRequest(ByteView session_id, std::uint16_t suite, std::uint16_t group, bool ech) {
  // The body has the layout of a ServerHello; a client knows it for a retry request by the fixed
  // random value. The session id is echoed, and the key_share extension holds just the two-byte
  // group, without a key.
  Bytes b;
  Put16(b, 0x0303);
  Append(b, ByteView(kRetryRandom));
  b.push_back(static_cast<std::uint8_t>(session_id.size()));
  Append(b, session_id);
  Put16(b, suite);
  b.push_back(0);
  Bytes exts;
  Put16(exts, kExtSupportedVersions);
  Put16(exts, 2);
  Put16(exts, 0x0304);
  Put16(exts, kExtKeyShare);
  Put16(exts, 2);
  Put16(exts, group);
  // The zeros stay in place while the confirmation is computed over the message; Run then writes
  // the confirmation over them.
  if (ech) {
    Put16(exts, kExtEchOuter);
    Put16(exts, 8);
    exts.resize(exts.size() + 8, 0);
  }
  Put16(b, exts.size());
  Append(b, exts);
  return HandshakeMessage(kServerHello, b);
}

}  // namespace

// Takes one whole handshake message, with its four-byte header, and copies what the handshake
// needs, so the result does not depend on the caller's bytes. A length that does not add up is an
// error; an absent extension just leaves its field unset.
Result<ClientHelloInfo> ParseClientHello(ByteView message) {
  ClientHelloInfo out;
  Reader m(message);
  if (m.Int(1) != kClientHello) return Fail(Decode("ClientHello"));
  Reader r(m.Prefixed(3));
  if (!m.ok || !m.Empty()) return Fail(Decode("ClientHello"));
  r.Int(2);  // legacy version
  ByteView random = r.Take(32);
  ByteView session_id = r.Prefixed(1);
  Reader suites(r.Prefixed(2));
  r.Prefixed(1);  // compression methods
  Extensions exts;
  // A session id is limited to 32 bytes by the protocol, and it is sent back in the server's hello
  // with a one-byte length.
  if (!ParseExtensions(r, &exts) || !r.ok || !r.Empty() || session_id.size() > 32) {
    return Fail(Decode("ClientHello"));
  }
  while (suites.ok && !suites.Empty()) out.cipher_suites.push_back(static_cast<std::uint16_t>(suites.Int(2)));
  if (!suites.ok) return Fail(Decode("ClientHello"));
  // The message is kept with its header because the transcript starts with exactly these bytes.
  out.raw.assign(message.begin(), message.end());
  out.random.assign(random.begin(), random.end());
  out.session_id.assign(session_id.begin(), session_id.end());
  if (const ByteView* sni = exts.Get(kExtServerName)) {
    Reader sr(*sni);
    Reader list(sr.Prefixed(2));
    while (list.ok && !list.Empty()) {
      const auto type = list.Int(1);
      ByteView name = list.Prefixed(2);
      // Type 0 is a host name; the first one that is not empty counts and later ones are ignored.
      if (type == 0 && out.server_name.empty()) out.server_name.assign(name.begin(), name.end());
    }
    if (!sr.ok || !list.ok) return Fail(Decode("server_name"));
  }
  if (const ByteView* versions = exts.Get(kExtSupportedVersions)) {
    // The hello's own version field stays frozen at an older value in TLS 1.3, so support is read
    // from this list, where one entry of 0x0304 is enough.
    Reader vr(*versions);
    Reader list(vr.Prefixed(1));
    while (list.ok && !list.Empty()) out.tls13 |= list.Int(2) == 0x0304;
    if (!vr.ok || !list.ok) return Fail(Decode("supported_versions"));
  }
  if (const ByteView* alpn = exts.Get(kExtAlpn)) {
    Reader ar(*alpn);
    Reader list(ar.Prefixed(2));
    while (list.ok && !list.Empty()) {
      ByteView p = list.Prefixed(1);
      out.protocols.emplace_back(p.begin(), p.end());
    }
    if (!ar.ok || !list.ok) return Fail(Decode("ALPN"));
  }
  if (const ByteView* groups = exts.Get(kExtSupportedGroups)) {
    Reader gr(*groups);
    Reader list(gr.Prefixed(2));
    while (list.ok && !list.Empty()) out.groups.push_back(static_cast<std::uint16_t>(list.Int(2)));
    if (!gr.ok || !list.ok) return Fail(Decode("supported_groups"));
  }
  if (const ByteView* shares = exts.Get(kExtKeyShare)) {
    Reader kr(*shares);
    Reader list(kr.Prefixed(2));
    while (list.ok && !list.Empty()) {
      const auto group = list.Int(2);
      ByteView key = list.Prefixed(2);
      // The groups are listed apart from the keys so that ChooseGroup can run on them. Of repeated
      // shares for one group, the first that is not empty is kept.
      if (list.ok) out.shared.push_back(static_cast<std::uint16_t>(group));
      if (group == kX25519 && out.x25519_share.empty()) out.x25519_share.assign(key.begin(), key.end());
      if (group == kX25519MLKEM768 && out.hybrid_share.empty()) out.hybrid_share.assign(key.begin(), key.end());
    }
    if (!kr.ok || !list.ok) return Fail(Decode("key_share"));
  }
  if (const ByteView* parameters = exts.Get(kExtQuicTransportParameters)) {
    // An extension that is present but empty still sets the optional, so Run can tell it from a
    // missing one.
    out.quic_parameters.emplace(parameters->begin(), parameters->end());
  }
  return out;
}

// Tells in advance whether Run would find a group, by a share already sent or by a retry. It does
// not look at the cipher suites.
bool KeyExchangeTaken(const ClientHelloInfo& hello) {
  return hello.tls13 && (ChooseGroup(hello.shared) != 0 || ChooseGroup(hello.groups) != 0);
}

// Joins the handshake fragments of cleartext records into one ClientHello. Returns how many bytes
// of `records` it took, 0 while more are needed, or an error once the bytes cannot be a hello.
// With 0, `message` may hold an incomplete part.
Result<std::size_t> ClientHelloFromRecords(ByteView records, Bytes* message) {
  message->clear();
  std::size_t at = 0;
  // `at` never passes the end, since a record is stepped over only after it was found complete, so
  // the subtraction cannot wrap.
  while (records.size() - at >= 5) {
    const std::size_t len = std::size_t{records[at + 3]} << 8 | records[at + 4];
    if (records[at] != kHandshake || records[at + 1] != 3 || len == 0 || len > kMaxCiphertext) {
      return Fail(Decode("ClientHello record"));
    }
    if (records.size() - at - 5 < len) return std::size_t{0};
    Append(*message, records.subspan(at + 5, len));
    at += 5 + len;
    if (message->size() >= 4) {
      // The length is a 24-bit big-endian number after the type: 01 00 02 00 gives 4 + 512 = 516
      // bytes. It is checked as soon as four bytes are there, before the rest has been gathered.
      const std::size_t want = 4 + (std::size_t{(*message)[1]} << 16 | std::size_t{(*message)[2]} << 8 | (*message)[3]);
      if ((*message)[0] != kClientHello || want > kMaxHello) return Fail(Decode("ClientHello"));
      if (message->size() == want) return at;
      if (message->size() > want) return Fail(Decode("ClientHello"));  // another message in the same flight
    }
  }
  return std::size_t{0};
}

// Appends what it reads to `consumed`, which may start with bytes already received and may end
// with bytes beyond the hello. Only a failed read is an error: bytes that are no hello, or too
// many of them, also end it without one, so the caller has to judge the content itself.
Task<Error> ReadClientHello(net::NetConn& conn, Bytes* consumed, Bytes* message) {
  // 66560 bytes: the largest hello plus 1024 for record headers. The limit is tested before each
  // read, so `consumed` can exceed it by up to one read of 16384.
  constexpr std::size_t kMaxHelloBytes = (1 << 16) + 1024;
  std::vector<std::byte> buf(16384);
  for (;;) {
    // Parsing starts over from the first byte after each read, and `message` is rebuilt each time.
    auto whole = ClientHelloFromRecords(*consumed, message);
    if (!whole || *whole != 0 || consumed->size() > kMaxHelloBytes) co_return Error{};
    auto n = co_await conn.Read(buf);
    if (!n) co_return n.error();
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    consumed->insert(consumed->end(), p, p + *n);
  }
}

ServerConn::~ServerConn() { OPENSSL_cleanse(exporter_secret_.data(), exporter_secret_.size()); }

Result<Bytes> ServerConn::ExportKeyingMaterial(std::string_view label, ByteView context, std::size_t length) const {
  // Run stores this secret for QUIC handshakes only, so any other connection gets the error.
  if (exporter_secret_.empty()) return Fail(Error::New("tls: no keying material to export"));
  return tls::ExportKeyingMaterial(suite_, exporter_secret_, label, context, length);
}

// `hello` and `key` are borrowed and must outlive the awaited handshake. The chain and the options
// are held by this coroutine, which keeps Run's references to them valid across its suspensions.
// The connection object is handed out only once Run has succeeded.
Task<Result<std::shared_ptr<ServerConn>>> ServerConn::Handshake(net::NetConnPtr conn, const ClientHelloInfo& hello,
                                                                std::vector<Bytes> chain, EVP_PKEY* key,
                                                                ServerOptions options) {
  std::shared_ptr<ServerConn> c(new ServerConn(std::move(conn)));
  if (Error e = co_await c->Run(hello, chain, key, options)) co_return Fail(e);
  co_return c;
}

// QUIC has no TLS records: handshake bytes go to its own stream at once, `records` stays
// untouched, and a change_cipher_spec is dropped. Otherwise the record is only collected here and
// leaves with Flush.
Error ServerConn::Put(Bytes& records, QuicLevel level, RecordCipher* cipher, std::uint8_t type, ByteView payload) {
  if (!quic_) return wire::AppendRecord(records, cipher, true, type, payload);
  return type == kHandshake ? quic_->Send(level, payload) : Error{};
}

Task<Error> ServerConn::Flush(const Bytes& records) {
  if (quic_) co_return Error{};
  co_return co_await net::WriteAll(*conn_, std::as_bytes(std::span(records)));
}

Error ServerConn::QuicSecret(QuicLevel level, bool write, std::uint16_t suite, ByteView secret) {
  return quic_ ? quic_->Secret(level, write, suite, secret) : Error{};
}

// The transcript must hold each message before a value covering it is derived, and each cipher
// must be in place before the first record that needs it.
Task<Error> ServerConn::Run(const ClientHelloInfo& first, const std::vector<Bytes>& chain, EVP_PKEY* key,
                            const ServerOptions& options) {
  quic_ = options.quic;
  const std::uint16_t suite = ChooseSuite(first.cipher_suites);
  if (suite == 0 || !first.tls13) co_return Error::New("tls: no shared parameters");
  SuiteInfo info{};
  // The result needs no check, as ChooseSuite returned this suite only after the same lookup
  // succeeded.
  LookupSuite(suite, &info);
  const Hash hash(info.md);
  const std::uint8_t ccs = 1;
  // The transcript before the server hello, and the hello answered.
  Bytes transcript = first.raw;
  // Points at the hello being answered, `first` or after a retry `second`; both outlive its use.
  const ClientHelloInfo* hello = &first;
  ClientHelloInfo second;
  std::uint16_t group = ChooseGroup(first.shared);
  // The client supports a group the server takes but sent no key for it, so one more round trip is
  // needed to ask for that key.
  if (group == 0) {
    group = ChooseGroup(first.groups);
    if (group == 0) co_return Error::New("tls: no shared parameters");
    Bytes request = RetryRequest(first.session_id, suite, group, options.ech_accepted);
    if (options.ech_accepted) {
      const Bytes confirmation = EchRetryConfirmation(hash, first.random, first.raw, request);
      std::copy(confirmation.begin(), confirmation.end(), request.begin() + EchExtensionAt(request));
    }
    // TLS 1.3 puts a hash of the first hello in its place here. The request goes in as sent, so
    // this has to follow the writing of the ECH confirmation.
    transcript = RetryTranscript(hash, first.raw, request);
    // The request and the one change_cipher_spec of a compatible server
    // go out in one write.
    Bytes records;
    if (Error e = Put(records, QuicLevel::kInitial, nullptr, kHandshake, request)) co_return e;
    if (Error e = Put(records, QuicLevel::kInitial, nullptr, kChangeCipherSpec, ByteView(&ccs, 1))) co_return e;
    if (Error e = co_await Flush(records)) co_return e;
    auto message = co_await ReadSecondHello();
    if (!message) co_return message.error();
    if (options.ech_accepted) {
      // The server has answered for the inner hello: the second one must
      // open too.
      auto inner = options.ech_open_retry ? options.ech_open_retry(*message)
                                          : Result<Bytes>(Fail(Error::New("tls: ECH retry without its context")));
      if (!inner) co_return inner.error();
      message = std::move(inner);
    }
    auto parsed = ParseClientHello(*message);
    // The parsed hello has its own copies, so the message, which may be a decrypted inner hello,
    // is wiped whether or not it parsed.
    if (message->size() > 0) OPENSSL_cleanse(message->data(), message->size());
    if (!parsed) co_return parsed.error();
    second = std::move(*parsed);
    // The retry fixed the group, suite and session id, and the client must now send a share for
    // that group and leave the others as they were.
    if (!second.tls13 || ChooseGroup(second.shared) != group || ChooseSuite(second.cipher_suites) != suite ||
        !Equal(second.session_id, first.session_id)) {
      co_return Error::New("tls: second hello does not follow the HelloRetryRequest");
    }
    hello = &second;
    Append(transcript, second.raw);
  }
  if (quic_) {
    if (!hello->quic_parameters) {
      constexpr std::uint8_t kMissingExtension = 109;
      quic_->Alert(kMissingExtension);
      co_return Error::New("tls: client sent no QUIC transport parameters");
    }
    if (Error e = quic_->PeerParameters(*hello->quic_parameters)) co_return e;
  }
  auto answer = AnswerKeyShare(group, group == kX25519MLKEM768 ? hello->hybrid_share : hello->x25519_share);
  if (!answer) co_return answer.error();
  Bytes* shared = &answer->secret;

  Bytes sh;
  Put16(sh, 0x0303);
  Append(sh, RandomBytes(32));
  sh.push_back(static_cast<std::uint8_t>(hello->session_id.size()));
  Append(sh, hello->session_id);
  Put16(sh, suite);
  sh.push_back(0);
  Bytes exts;
  Put16(exts, kExtSupportedVersions);
  Put16(exts, 2);
  Put16(exts, 0x0304);
  Put16(exts, kExtKeyShare);
  // The extension holds the group and the key's length, two bytes each, then the key: 36 bytes for
  // an X25519 key of 32.
  Put16(exts, 4 + answer->share.size());
  Put16(exts, group);
  Put16(exts, answer->share.size());
  Append(exts, answer->share);
  Put16(sh, exts.size());
  Append(sh, exts);
  Bytes server_hello = HandshakeMessage(kServerHello, sh);
  if (options.ech_accepted) {
    const Bytes confirmation = EchConfirmation(hash, hello->random, transcript, server_hello);
    // Skips the message header (4), the version (2) and 24 bytes of the random, so the ECH signal
    // lands in the last 8 bytes of the random. It must be written before the hello joins the
    // transcript, since the client hashes the hello as received.
    std::copy(confirmation.begin(), confirmation.end(), server_hello.begin() + 4 + 2 + 24);
  }
  Append(transcript, server_hello);
  // The hello, a compatible change_cipher_spec (unless one followed a
  // retry request) and the encrypted flight go out in one write.
  Bytes records;
  if (Error e = Put(records, QuicLevel::kInitial, nullptr, kHandshake, server_hello)) co_return e;
  if (hello == &first) {
    if (Error e = Put(records, QuicLevel::kInitial, nullptr, kChangeCipherSpec, ByteView(&ccs, 1))) co_return e;
  }

  const std::size_t hl = hash.Size();
  const Bytes zeros(hl, 0);
  // No pre-shared key is in use, so the schedule starts from zeros of the hash's length.
  const Bytes early = hash.Extract({}, zeros);
  Bytes handshake_secret = hash.Extract(hash.DeriveSecret(early, "derived", {}), *shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  Bytes client_hs = hash.DeriveSecret(handshake_secret, "c hs traffic", transcript);
  Bytes server_hs = hash.DeriveSecret(handshake_secret, "s hs traffic", transcript);
  auto write_keys = TrafficKeys(hash, suite, server_hs);
  auto read_keys = TrafficKeys(hash, suite, client_hs);
  if (!write_keys || !read_keys) co_return Error::New("tls: key schedule failed");
  write_cipher_ = std::move(write_keys->first);
  read_cipher_ = std::move(read_keys->first);
  // QUIC gets the handshake secrets after the server hello went out at the initial level and
  // before the flight below needs them.
  if (Error e = QuicSecret(QuicLevel::kHandshake, true, suite, server_hs)) co_return e;
  if (Error e = QuicSecret(QuicLevel::kHandshake, false, suite, client_hs)) co_return e;

  Bytes flight;
  Bytes ee_exts;
  alpn_ = ChooseProtocol(hello->protocols, options.protocols);
  if (quic_ && alpn_.empty()) {
    quic_->Alert(kNoApplicationProtocol);
    co_return Error::New("tls: no application protocol");
  }
  if (!alpn_.empty()) {
    Put16(ee_exts, kExtAlpn);
    // Both lengths count the name's own length byte: for "h2" the extension is 5 bytes, the list
    // in it 3 and the name 2.
    Put16(ee_exts, alpn_.size() + 3);
    Put16(ee_exts, alpn_.size() + 1);
    ee_exts.push_back(static_cast<std::uint8_t>(alpn_.size()));
    ee_exts.insert(ee_exts.end(), alpn_.begin(), alpn_.end());
  }
  // The option's value is itself the extension number to answer with; 0 turns this off. Answering
  // obliges the client to send an EncryptedExtensions message of its own, which is read further
  // down.
  if (options.alps_answer != 0) {
    Put16(ee_exts, options.alps_answer);
    Put16(ee_exts, options.alps_settings.size());
    Append(ee_exts, options.alps_settings);
  }
  if (!options.ech_retry_configs.empty()) {
    Put16(ee_exts, kExtEchOuter);
    Put16(ee_exts, options.ech_retry_configs.size());
    Append(ee_exts, options.ech_retry_configs);
  }
  if (quic_) {
    const Bytes parameters = quic_->LocalParameters();
    Put16(ee_exts, kExtQuicTransportParameters);
    Put16(ee_exts, parameters.size());
    Append(ee_exts, parameters);
  }
  Bytes ee;
  Put16(ee, ee_exts.size());
  Append(ee, ee_exts);
  const Bytes ee_msg = HandshakeMessage(kEncryptedExtensions, ee);
  Append(transcript, ee_msg);
  Append(flight, ee_msg);
  Bytes certs;
  for (const auto& der : chain) {
    Put24(certs, der.size());
    Append(certs, der);
    // Each certificate is followed by its own extension list, empty here. The zero that opens the
    // body below is the length of the request context, empty for a server.
    Put16(certs, 0);
  }
  Bytes cert_body = {0};
  Put24(cert_body, certs.size());
  Append(cert_body, certs);
  const Bytes cert_msg = HandshakeMessage(kCertificate, cert_body);
  Append(transcript, cert_msg);
  Append(flight, cert_msg);
  // The signature covers the transcript up to and including Certificate, so it is made before its
  // own message is appended.
  auto sig = Sign(key, VerifyInput(hash, transcript, "TLS 1.3, server CertificateVerify"));
  if (!sig) co_return sig.error();
  Bytes cv;
  Put16(cv, sig->scheme);
  Put16(cv, sig->bytes.size());
  Append(cv, sig->bytes);
  const Bytes cv_msg = HandshakeMessage(kCertificateVerify, cv);
  Append(transcript, cv_msg);
  Append(flight, cv_msg);
  // Keyed from the server's handshake secret and taken over the transcript through
  // CertificateVerify.
  const Bytes server_finished = hash.Hmac(hash.ExpandLabel(server_hs, "finished", {}, hl), hash.Digest(transcript));
  const Bytes fin_msg = HandshakeMessage(kFinished, server_finished);
  Append(transcript, fin_msg);
  Append(flight, fin_msg);
  if (Error e = Put(records, QuicLevel::kHandshake, write_cipher_.get(), kHandshake, flight)) co_return e;
  if (Error e = co_await Flush(records)) co_return e;

  const Bytes master = hash.Extract(hash.DeriveSecret(handshake_secret, "derived", {}), zeros);
  OPENSSL_cleanse(handshake_secret.data(), handshake_secret.size());
  // Application secrets cover the transcript through the server's Finished and no further, so they
  // are derived before anything the client sends next is appended.
  Bytes client_app = hash.DeriveSecret(master, "c ap traffic", transcript);
  Bytes server_app = hash.DeriveSecret(master, "s ap traffic", transcript);
  if (quic_) {
    suite_ = suite;
    exporter_secret_ = hash.DeriveSecret(master, "exp master", transcript);
  }
  {
    auto keys = TrafficKeys(hash, suite, server_app);
    if (!keys) co_return keys.error();
    // The flight was sealed with the handshake keys and has been written, so only now may writing
    // change over. Reading stays on the handshake keys until the client's Finished is verified.
    write_cipher_ = std::move(keys->first);
  }
  if (Error e = QuicSecret(QuicLevel::kApplication, true, suite, server_app)) co_return e;

  if (options.alps_answer != 0) {
    auto ee = co_await ReadHandshakeMessage();
    if (!ee) co_return ee.error();
    if ((*ee)[0] != kEncryptedExtensions) co_return Error::New("tls: client sent no EncryptedExtensions");
    Reader r(ByteView(*ee).subspan(4));
    Extensions exts;
    if (!ParseExtensions(r, &exts) || !r.Empty()) co_return Decode("EncryptedExtensions");
    if (const ByteView* settings = exts.Get(options.alps_answer))
      client_settings_.emplace(settings->begin(), settings->end());
    // The client's Finished covers this message too, so it has to be appended before the expected
    // value is computed.
    Append(transcript, *ee);
  }
  const Bytes expected = hash.Hmac(hash.ExpandLabel(client_hs, "finished", {}, hl), hash.Digest(transcript));
  OPENSSL_cleanse(client_hs.data(), client_hs.size());
  OPENSSL_cleanse(server_hs.data(), server_hs.size());
  auto got = co_await ReadHandshakeMessage();
  if (!got) co_return got.error();
  // The message is the four-byte header and one hash: 36 bytes with SHA-256, 52 with SHA-384. Its
  // length is checked before the contents are compared.
  if ((*got)[0] != kFinished || got->size() != 4 + hl || !Equal(ByteView(*got).subspan(4), expected)) {
    co_return Error::New("tls: invalid client finished hash");
  }
  auto keys = TrafficKeys(hash, suite, client_app);
  if (Error e = QuicSecret(QuicLevel::kApplication, false, suite, client_app)) co_return e;
  OPENSSL_cleanse(client_app.data(), client_app.size());
  OPENSSL_cleanse(server_app.data(), server_app.size());
  // Checked only after the wipe, so a failure to make the keys leaves neither application secret
  // in memory.
  if (!keys) co_return keys.error();
  read_cipher_ = std::move(keys->first);
  co_return Error{};
}

// Returns the next handshake message with its header, which callers need for the transcript.
// Records and messages need not line up: one message may span several records and one record may
// hold several, so what is left over waits in handshake_data_ for the next call.
Task<Result<Bytes>> ServerConn::ReadHandshakeMessage(std::size_t max) {
  for (;;) {
    if (handshake_data_.size() >= 4) {
      const std::size_t want =
          4 + (std::size_t{handshake_data_[1]} << 16 | std::size_t{handshake_data_[2]} << 8 | handshake_data_[3]);
      // Tested once the header is in, so an overlong message is refused without waiting for its
      // body.
      if (want > max) co_return Fail(Decode("client handshake message"));
      if (handshake_data_.size() >= want) {
        Bytes m(handshake_data_.begin(), handshake_data_.begin() + static_cast<std::ptrdiff_t>(want));
        handshake_data_.erase(handshake_data_.begin(), handshake_data_.begin() + static_cast<std::ptrdiff_t>(want));
        co_return m;
      }
    }
    if (quic_) {
      auto received = co_await quic_->Receive();
      if (!received) co_return Fail(received.error());
      Append(handshake_data_, *received);
      continue;
    }
    // The read cipher is still null until Run installs the handshake keys, which is how the second
    // hello is read in the clear.
    auto rec = co_await reader_.Next(*conn_, read_cipher_.get(), true);
    if (!rec) co_return Fail(rec.error());
    // A middlebox-compatible client's change_cipher_spec carries nothing.
    if (rec->type == kChangeCipherSpec) continue;
    if (rec->type != kHandshake) co_return Fail(Error::New("tls: unexpected record during the handshake"));
    Append(handshake_data_, rec->body);
  }
}

Task<Result<Bytes>> ServerConn::ReadSecondHello() {
  // In the clear, through the same reader as the rest of the handshake; a
  // change_cipher_spec before it is skipped there. Nothing may follow it
  // in the clear.
  auto message = co_await ReadHandshakeMessage(kMaxHello);
  if (!message) co_return Fail(message.error());
  // Bytes left over here would have arrived before the keys changed and would later be taken for
  // part of the encrypted handshake.
  if ((*message)[0] != kClientHello || !handshake_data_.empty()) co_return Fail(Decode("ClientHello"));
  co_return message;
}

Task<Result<size_t>> ServerConn::Read(std::span<std::byte> buf) {
  // Held until the read ends, so readers take turns with the reader's buffer and the cipher.
  // Writing has a lock of its own and can go on meanwhile.
  auto guard = co_await read_lock_.Lock();
  // Post-handshake messages of a client (none is expected) are skipped.
  const wire::RecordReader::OtherRecord skip = SkipRecord;
  co_return co_await reader_.Read(*conn_, read_cipher_, true, buf, skip);
}

Task<Result<size_t>> ServerConn::Write(std::span<const std::byte> buf) {
  // Writers share the cipher and the batch buffer, and records must reach the wire in the order
  // they were sealed, so one write finishes before the next starts.
  auto guard = co_await write_lock_.Lock();
  const ByteView data(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
  if (Error e = co_await wire::WriteApplicationData(*conn_, *write_cipher_, true, data, 16384, out_)) co_return Fail(e);
  co_return buf.size();
}

}  // namespace harlix::component::tls
