/*
 * Runs the client side of TLS 1.2 and 1.3 over a stream, or TLS 1.3 for QUIC through callbacks.
 * The first Handshake, Read or Write starts RunHandshake, which sends the hello, checks the
 * ServerHello and goes on in Handshake13 or Handshake12; these verify the server, derive the keys
 * and install read_cipher_ and write_cipher_. Handshake messages must enter the transcript in wire
 * order, because signatures, Finished values and secrets are computed over it. Afterwards Read
 * works under read_lock_ and Write under write_lock_, and a key update asked for on the reading
 * side reaches the writing side through key_update_due_.
 */
#include "Harlix/component/tls/conn.h"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ca/ossl.h"
#include "Harlix/component/tls/record.h"
#include "Harlix/component/tls/wire.h"

namespace harlix::component::tls {
namespace {
using namespace wire;  // NOLINT

enum ContentType : std::uint8_t { kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23 };
enum HandshakeType : std::uint8_t {
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kChangeCipherSpecMark = 255,  // not a message: a TLS 1.2 change_cipher_spec record
};
enum AlertCode : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kIllegalParameter = 47,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
};

// 1 << 18 is 262144 bytes. The limit applies to the length in a handshake header and to the size a
// compressed certificate claims, in both cases before that much memory is taken.
constexpr std::size_t kMaxHandshakeMessage = 1 << 18;

// The server's ALPN choice from its extensions into `alpn`; an error for a
// protocol the hello did not offer.
Error TakeAlpn(const Extensions& exts, const PreparedHello& hello, std::string* alpn) {
  const ByteView* body = exts.Get(kExtAlpn);
  // No extension means no choice: `alpn` is left as it was and the handshake goes on.
  if (body == nullptr) return {};
  Reader ar(*body);
  Reader list(ar.Prefixed(2));
  ByteView proto = list.Prefixed(1);
  // The body is a two-byte list length around exactly one name with a one-byte length; for h2 that
  // is 00 03 02 68 32. A second name, an empty one or trailing bytes are a decode error.
  if (!ar.ok || !list.ok || !ar.Empty() || !list.Empty() || proto.empty()) return Decode("ALPN");
  alpn->assign(proto.begin(), proto.end());
  // The check goes against the prepared hello, not the configuration, because SetProtocols may
  // have changed the hello since.
  const auto offered = OfferedProtocols(hello);
  if (std::find(offered.begin(), offered.end(), *alpn) == offered.end()) {
    return Error::New("tls: server advertised unrequested ALPN extension");
  }
  return {};
}

// The application settings (ALPS) a server's EncryptedExtensions carries:
// only under the extension number the hello offered, and only for the
// protocol ALPN chose when the hello offered settings for it. `type` gets
// that number, 0 when the server sent none.
Error TakeAlps(const Extensions& exts, const PreparedHello& hello, const std::string& alpn, std::uint16_t* type) {
  // TakeAlpn must have run first, since `alpn` is compared with the protocols the hello listed for
  // the same extension number.
  for (const std::uint16_t t : {kExtAlpsOld, kExtAlpsNew}) {
    if (exts.Get(t) == nullptr) continue;
    const Extension* offered = Find(hello, t);
    if (offered == nullptr) {
      return Errorf("tls: server sent application settings (ALPS, extension %d) that the client did not offer", int(t));
    }
    if (std::find(offered->protocols.begin(), offered->protocols.end(), alpn) == offered->protocols.end()) {
      return Errorf(
          "tls: server sent application settings (ALPS) for protocol \"%s\", which the client offered none for", alpn);
    }
    *type = t;
  }
  return {};
}

// Decompresses a compressed certificate message's body.
Result<Bytes> Decompress(std::uint16_t algorithm, std::size_t size, ByteView data) {
  // The claimed size is checked before the buffer is allocated, and the decoder must then fill it
  // exactly; a shorter or longer result is an error.
  if (size > kMaxHandshakeMessage) return Fail(Decode("compressed certificate"));
  Bytes out(size);
  if (algorithm == 2) {
    std::size_t got = size;
    if (BrotliDecoderDecompress(data.size(), data.data(), &got, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        got != size) {
      return Fail(Decode("compressed certificate"));
    }
    return out;
  }
  if (algorithm == 1) {
    uLongf got = size;
    if (uncompress(out.data(), &got, data.data(), data.size()) != Z_OK || got != size) {
      return Fail(Decode("compressed certificate"));
    }
    return out;
  }
  return Fail(Error::New("tls: server compressed its certificate with an algorithm not offered"));
}

// `pre_master` encrypted to the server's RSA key with PKCS #1 v1.5.
Result<Bytes> EncryptPremaster(EVP_PKEY* key, ByteView pre_master) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t len = 0;
  Bytes out;
  // The call with a null output asks for the largest possible size. The second call encrypts and
  // sets `len` to the real size, to which the buffer is then cut.
  bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &len, pre_master.data(), pre_master.size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_encrypt(ctx, out.data(), &len, pre_master.data(), pre_master.size()) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(Error::New("tls: cannot encrypt the premaster secret to the server's key"));
  return out;
}

// The client's and the server's record protection from a TLS 1.2 master
// secret; `seed` is the server's random, then the client's.
Result<std::pair<std::unique_ptr<RecordCipher>, std::unique_ptr<RecordCipher>>> KeyBlock12(const Hash& hash,
                                                                                           std::uint16_t suite,
                                                                                           ByteView master,
                                                                                           ByteView seed) {
  SuiteInfo info{};
  LookupSuite(suite, &info);
  Result<std::unique_ptr<RecordCipher>> client, server;
  Bytes block;
  if (info.mac != nullptr) {
    // CBC: the MAC keys, then the cipher keys; each record brings its IV.
    const auto mac_len = static_cast<std::size_t>(EVP_MD_get_size(info.mac));
    // For a 16-byte key and a 20-byte SHA-1 MAC this is 2 * 20 + 2 * 16 = 72 bytes: client MAC key
    // at 0, server MAC key at 20, client key at 40, server key at 56.
    block = hash.Prf12(master, "key expansion", seed, 2 * mac_len + 2 * info.key_len);
    const ByteView kb(block);
    client = RecordCipher::NewCbc(suite, kb.subspan(2 * mac_len, info.key_len), kb.subspan(0, mac_len));
    server =
        RecordCipher::NewCbc(suite, kb.subspan(2 * mac_len + info.key_len, info.key_len), kb.subspan(mac_len, mac_len));
  } else {
    const bool chacha = suite == kEcdheEcdsaChacha20 || suite == kEcdheRsaChacha20;
    // ChaCha20 takes its whole 12-byte IV from the key block; AES-GCM takes a 4-byte salt and gets
    // the other 8 nonce bytes with the record. With a 16-byte key the GCM block is 40 bytes: the
    // keys at 0 and 16, the salts at 32 and 36.
    const std::size_t iv_len = chacha ? 12 : 4;
    block = hash.Prf12(master, "key expansion", seed, 2 * info.key_len + 2 * iv_len);
    const ByteView kb(block);
    client = RecordCipher::New(suite, kb.subspan(0, info.key_len), kb.subspan(2 * info.key_len, iv_len), true);
    server = RecordCipher::New(suite, kb.subspan(info.key_len, info.key_len),
                               kb.subspan(2 * info.key_len + iv_len, iv_len), true);
  }
  // Wiped before the results are looked at, so that the error returns leave no keys behind either.
  // The spans in `kb` pointed into this block and must not be used after it.
  OPENSSL_cleanse(block.data(), block.size());
  if (!client) return Fail(client.error());
  if (!server) return Fail(server.error());
  return std::make_pair(std::move(*client), std::move(*server));
}

}  // namespace

// Fills a new Config from the general TLS settings. Fields not set here, such as min_version,
// session_cache and seal_hello, keep Config's defaults; a caller that wants them sets them on the
// result before making a connection.
std::shared_ptr<Config> UConfig(const ca::TLSConfig& config) {
  auto c = std::make_shared<Config>();
  c->server_name = config.server_name;
  c->insecure_skip_verify = config.insecure_skip_verify;
  c->root_cas = config.root_cas;
  c->time = config.time;
  c->verify_peer_certificate = config.verify_peer_certificate;
  c->next_protos = config.next_protos;
  c->certificates = config.certificates;
  return c;
}

UConn::UConn(net::NetConnPtr conn, ConfigPtr config, HelloProfile profile)
    : conn_(std::move(conn)), config_(std::move(config)), profile_(std::move(profile)) {}

// Clears the secrets that outlive the handshake. An offered session still holds its key here
// unless a retry dropped it, because RunHandshake hands Handshake13 a copy.
UConn::~UConn() {
  OPENSSL_cleanse(server_app_secret_.data(), server_app_secret_.size());
  OPENSSL_cleanse(exporter_secret_.data(), exporter_secret_.size());
  OPENSSL_cleanse(client_app_secret_.data(), client_app_secret_.size());
  OPENSSL_cleanse(resumption_secret_.data(), resumption_secret_.size());
  if (offered_) OPENSSL_cleanse(offered_->psk.data(), offered_->psk.size());
}

// `config` must not be null: it is read at once. Nothing is sent here; the network is first
// touched by Handshake, Read or Write.
Result<std::shared_ptr<UConn>> UConn::New(net::NetConnPtr conn, ConfigPtr config, const HelloIdentity& id) {
  if (config->server_name.empty() && !config->insecure_skip_verify) {
    // Without a name any certificate of the trusted roots would pass.
    return Fail(
        Error::New("tls: either a server name or skipping verification must be configured", ErrorKind::kInvalid));
  }
  auto profile = ProfileFor(id);
  if (!profile) return Fail(profile.error());
  // The connection lives in a shared pointer because CloseWrite hands a second reference to a
  // background task through shared_from_this.
  return std::shared_ptr<UConn>(new UConn(std::move(conn), std::move(config), std::move(*profile)));
}

// Call this before Handshake to be able to change Hello() first. The prepared_ flag then keeps
// RunHandshake from building the hello again and losing those changes. A second call starts over
// from the profile, and an empty next_protos leaves the profile's own protocols in place.
Error UConn::BuildHandshakeState() {
  hello_ = Prepare(profile_);
  if (!config_->next_protos.empty()) SetProtocols(hello_, config_->next_protos);
  prepared_ = true;
  return {};
}

// Must run before the handshake, and calls BuildHandshakeState itself. A WebSocket upgrade is an
// HTTP/1.1 request, so a server that could still choose h2 would speak a protocol the caller
// cannot use.
Error BuildWebsocketHandshakeState(UConn& conn) {
  if (Error e = conn.BuildHandshakeState()) return e;
  SetProtocols(conn.Hello(), {"http/1.1"});
  // A browser sends application settings only for the protocols it offers
  // them for (h2); a WebSocket hello offers none of those.
  std::erase_if(conn.Hello().extensions,
                [](const Extension& e) { return e.type == kExtAlpsOld || e.type == kExtAlpsNew; });
  return {};
}

// Runs the handshake once for however many callers. The first check needs no lock; callers that
// come during the handshake wait for the lock and then find the flag set by the second check.
// handshake_error_ is written before the release store, so whoever loads true with acquire also
// sees the final error.
Task<Error> UConn::Handshake() {
  if (handshake_done_.load(std::memory_order_acquire)) co_return handshake_error_;
  auto handshaking = co_await handshake_lock_.Lock();
  if (!handshake_done_.load(std::memory_order_relaxed)) {
    handshake_error_ = co_await RunHandshake();
    // An alert makes sense only once the server has seen a hello. It is left out when one has gone
    // already, as in the QUIC and ECH cases of Handshake13, and when the stream has ended.
    if (handshake_error_ && hello_sent_ && !alert_sent_ && !handshake_error_.Is(errors::EndOfStream())) {
      // Tell the server why, as far as the record layer still allows.
      co_await SendAlert(reader_.Forged() ? kBadRecordMac : kHandshakeFailure);
    }
    handshake_done_.store(true, std::memory_order_release);  // a failed handshake is final too
  }
  co_return handshake_error_;
}

// The first byte is the level, 2 for fatal, so {2, 40} is a fatal handshake_failure. After the
// handshake the caller must hold write_lock_, because the alert shares the queue and write cipher
// with Write; during it, Write is still waiting in Handshake.
Task<Error> UConn::SendAlert(std::uint8_t description) {
  const std::uint8_t alert[2] = {2, description};
  co_return co_await WriteRecord(kAlert, alert);
}

// Protects the record with the write_cipher_ installed at the time of the call. That lets a caller
// queue a record, change the cipher, queue the next and send both in one write, as the two
// handshakes do around change_cipher_spec.
Error UConn::QueueRecord(std::uint8_t type, ByteView payload) {
  if (quic_) {
    // QUIC carries handshake messages without records, an alert as the
    // connection's error, and no change_cipher_spec.
    if (type == kAlert && payload.size() == 2) quic_->Alert(payload[1]);
    if (type != kHandshake) return {};
    // The level is the one that QuicSecret set with the last write secret.
    return quic_->Send(quic_write_level_, payload);
  }
  // The first hello goes out with the oldest record version, as browsers
  // do.
  const std::uint16_t version = version_ == 0 && type == kHandshake ? 0x0301 : 0x0303;
  return wire::AppendRecord(queued_, write_cipher_.get(), tls13_records_, type, payload, version);
}

// Sends what was queued earlier together with this record. For QUIC, QueueRecord has already
// passed the payload on and nothing is left to write.
Task<Error> UConn::WriteRecord(std::uint8_t type, ByteView payload) {
  if (Error e = QueueRecord(type, payload)) co_return e;
  if (quic_) co_return Error{};
  // The bytes move into a local that lives in the coroutine until the write ends. The clear after
  // it is needed because a moved-from container has no promised content.
  const Bytes records = std::move(queued_);
  queued_.clear();
  co_return co_await net::WriteAll(*conn_, std::as_bytes(std::span(records)));
}

// The exporter secret is derived only in a QUIC handshake, near the end of Handshake13. Over a
// plain stream, or before that point, this returns an error.
Result<Bytes> UConn::ExportKeyingMaterial(std::string_view label, ByteView context, std::size_t length) const {
  if (exporter_secret_.empty()) return Fail(Error::New("tls: no keying material to export"));
  return tls::ExportKeyingMaterial(suite_, exporter_secret_, label, context, length);
}

// Does nothing without QUIC. A write secret also moves quic_write_level_, so messages of the old
// level must be sent before this call and messages of the new level after it. suite_ must already
// be set.
Error UConn::QuicSecret(QuicLevel level, bool write, ByteView secret) {
  if (!quic_) return {};
  if (write) quic_write_level_ = level;
  return quic_->Secret(level, write, suite_, secret);
}

// For QUIC the received bytes count as one handshake record. They are kept in quic_received_ so
// that they outlast this coroutine while ReadMessage copies the body.
Task<Result<wire::RecordReader::Record>> UConn::ReadRecord() {
  if (quic_) {
    auto received = co_await quic_->Receive();
    if (!received) co_return Fail(received.error());
    quic_received_ = std::move(*received);
    co_return wire::RecordReader::Record{kHandshake, quic_received_};
  }
  co_return co_await reader_.Next(*conn_, read_cipher_.get(), tls13_records_);
}

// Messages and records need not line up: a message may span several records, and a record may hold
// several messages. Bytes gather in handshake_data_, and a whole message is taken from its front
// before another record is read. The header is a type and a 24-bit length: 0b 00 01 02 announces a
// 258-byte certificate message, returned once 262 bytes are there.
Task<Result<UConn::Message>> UConn::ReadMessage() {
  for (;;) {
    if (handshake_data_.size() >= 4) {
      const std::size_t len =
          std::size_t{handshake_data_[1]} << 16 | std::size_t{handshake_data_[2]} << 8 | handshake_data_[3];
      if (len > kMaxHandshakeMessage) co_return Fail(Error::New("tls: handshake message too large"));
      if (handshake_data_.size() >= 4 + len) {
        Message m;
        m.type = handshake_data_[0];
        m.raw.assign(handshake_data_.begin(), handshake_data_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        handshake_data_.erase(handshake_data_.begin(), handshake_data_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        co_return m;
      }
    }
    auto rec = co_await ReadRecord();
    if (!rec) {
      // An end of stream here cuts the handshake short, so it is turned into an error that callers
      // cannot take for an orderly end.
      if (rec.error().Is(errors::EndOfStream())) co_return Fail(errors::UnexpectedEOF());
      co_return Fail(rec.error());
    }
    if (rec->type == kChangeCipherSpec) {
      // A middlebox-compatible TLS 1.3 server's change_cipher_spec carries
      // nothing; in TLS 1.2 it switches the server's keys and comes between
      // whole messages.
      if (version_ != 0x0303) continue;
      if (rec->body.size() != 1 || rec->body[0] != 1 || !handshake_data_.empty()) {
        co_return Fail(Decode("change_cipher_spec"));
      }
      // The mark has an empty `raw`, and callers do not add it to the transcript, which covers
      // handshake messages only.
      co_return Message{kChangeCipherSpecMark, {}};
    }
    // Application data cannot come before the handshake is over, so it ends here as an error too.
    if (rec->type != kHandshake) co_return Fail(Error::New("tls: unexpected record during the handshake"));
    Append(handshake_data_, rec->body);
  }
}

// Needs offered_ to be set. The hello is marshalled with room for the binder, which is then
// written over its last bytes: 32 of them with SHA-256. This relies on the pre-shared key being
// the last extension, as TLS 1.3 demands.
Bytes UConn::HelloWithSession(HelloInputs& in) {
  SuiteInfo info{};
  LookupSuite(offered_->suite, &info);
  const Hash hash(info.md);
  in.psk_ticket = offered_->ticket;
  const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - offered_->received);
  // The ticket's age in milliseconds is masked by adding age_add modulo 2^32. An age of 1500 with
  // an age_add of 4294967000 gives 1204.
  in.psk_age = static_cast<std::uint32_t>(age.count()) + offered_->age_add;
  in.psk_binder_length = hash.Size();
  Bytes hello = Marshal(hello_, in);
  // The binder proves the key over the hello up to the binders.
  const Bytes binder_key = hash.DeriveSecret(hash.Extract({}, offered_->psk), "res binder", {});
  const ByteView partial = ByteView(hello).first(hello.size() - PskBindersLength(in));
  // The digest stops before the binders, since they cannot cover themselves. A change to the hello
  // after this point would make the binder wrong.
  const Bytes binder = hash.Hmac(hash.ExpandLabel(binder_key, "finished", {}, hash.Size()), hash.Digest(partial));
  std::memcpy(hello.data() + hello.size() - binder.size(), binder.data(), binder.size());
  return hello;
}

// Sends the hello, reads the ServerHello and checks that the server chose from what hello_ offers.
// A retry request sends the loop round once more with a second hello. Handshake calls this under
// handshake_lock_, so the members it sets need no other guard.
Task<Error> UConn::RunHandshake() {
  if (!prepared_) BuildHandshakeState();
  // The transport parameters travel inside the hello, so they must be in place before it is
  // marshalled.
  if (quic_) QuicHello(hello_, quic_->LocalParameters());
  std::vector<std::unique_ptr<KeyShare>> shares;
  // The private keys stay in `shares` until the server names the group it wants.
  for (auto g : KeyShareGroups(hello_)) {
    auto s = KeyShare::Generate(g);
    if (!s) co_return s.error();
    shares.push_back(std::move(*s));
  }
  HelloInputs in{config_->server_name, &shares, {}};
  const bool ech = !config_->ech_config_list.empty();
  // A session is offered only when the hello both lists the pre-shared key extension and offers
  // TLS 1.3, which alone can resume here. ECH and QUIC connections start afresh.
  if (!ech && !quic_ && config_->session_cache && Find(hello_, kExtPreSharedKey) && OffersVersion(hello_, 0x0304)) {
    offered_ = config_->session_cache->Take(config_->server_name);
  }
  Bytes first;
  if (ech) {
    auto offer = OfferEch(hello_, in, config_->ech_config_list);
    if (!offer) co_return offer.error();
    // The outer hello goes on the wire and starts the transcript. ech_ keeps both hellos, because
    // only the ServerHello tells which one the server took.
    first = offer->outer;
    ech_ = std::move(*offer);
  } else {
    first = offered_ ? HelloWithSession(in) : Marshal(hello_, in);
  }
  if (config_->seal_hello) {
    // The callback gets the finished message and may rewrite its session id. The id is read back
    // below because the TLS 1.3 server has to echo the one that was sent, and a retried hello
    // repeats it. Its length must stay the same.
    if (Error e = config_->seal_hello(first, shares)) co_return e;
    // The id follows the 4-byte message header, the 2-byte version, the 32-byte random and the
    // length byte, so it starts at 39.
    constexpr std::size_t kSessionIdAt = 4 + 2 + 32 + 1;
    if (first.size() < kSessionIdAt + hello_.session_id.size()) co_return Decode("ClientHello");
    std::copy_n(first.begin() + kSessionIdAt, hello_.session_id.size(), hello_.session_id.begin());
  }
  // Set before the write, so that a hello that went out only in part still counts as sent when
  // Handshake decides about an alert.
  hello_sent_ = true;
  if (Error e = co_await WriteRecord(kHandshake, first)) co_return e;

  auto sh = co_await ReadMessage();
  if (!sh) co_return sh.error();
  Bytes transcript = first;
  bool retried = false;
  // Under ECH, the transcript of the inner hellos after a retry request,
  // and whether the request said that the server took the inner hello.
  Bytes inner_transcript;
  bool ech_retry_accepted = false;
  for (;;) {
    if (sh->type != kServerHello) co_return Error::New("tls: unexpected message instead of the ServerHello");
    Reader r(sh->Body());
    const auto legacy_version = static_cast<std::uint16_t>(r.Int(2));
    // `random` and `session_id` are views into `sh`. They must not be used once the answer to a
    // retry has replaced it.
    ByteView random = r.Take(32);
    ByteView session_id = r.Prefixed(1);
    const auto suite = static_cast<std::uint16_t>(r.Int(2));
    const auto compression = r.Int(1);
    Extensions exts;
    if (!ParseExtensions(r, &exts) || !r.ok || !r.Empty()) co_return Decode("ServerHello");
    if (compression != 0) co_return Error::New("tls: server selected an unsupported compression method");
    if (std::find(hello_.cipher_suites.begin(), hello_.cipher_suites.end(), suite) == hello_.cipher_suites.end()) {
      co_return Error::New("tls: server chose an unconfigured cipher suite");
    }
    // A profile may list suites for its looks that this client has no code for. Being offered is
    // therefore not enough; the suite must also be found here.
    SuiteInfo info{};
    if (!LookupSuite(suite, &info)) co_return Error::New("tls: server chose a cipher suite this client cannot run");

    std::uint16_t version = legacy_version;
    // A TLS 1.3 server leaves 0x0303 in the old version field and puts 0x0304 in this extension.
    // Without the extension the old field counts.
    if (const ByteView* v = exts.Get(kExtSupportedVersions)) {
      Reader vr(*v);
      version = static_cast<std::uint16_t>(vr.Int(2));
      if (!vr.ok || !vr.Empty()) co_return Decode("supported_versions");
    }
    if (version != 0x0304 && version != 0x0303) {
      co_return Errorf("tls: server selected unsupported protocol version %x", unsigned(version));
    }
    // The version has to lie within the configured range and also be one the hello named, as the
    // two may differ.
    if (version < config_->min_version || version > config_->max_version || !OffersVersion(hello_, version)) {
      co_return Errorf("tls: server selected unsupported protocol version %x", unsigned(version));
    }

    if (version == 0x0304) {
      if (!info.tls13) co_return Error::New("tls: server chose a TLS 1.2 cipher suite for TLS 1.3");
      if (!Equal(session_id, hello_.session_id)) co_return Error::New("tls: server did not echo the session ID");
      const ByteView* ks = exts.Get(kExtKeyShare);
      if (ks == nullptr) co_return Error::New("tls: server sent no key share");
      Reader kr(*ks);
      const auto group = static_cast<std::uint16_t>(kr.Int(2));
      // A HelloRetryRequest has the form of a ServerHello with one fixed random. Its key share
      // extension names a group and carries no key, which is why `kr` must be empty after two
      // bytes.
      const bool is_retry = Equal(random, ByteView(kRetryRandom));
      if (is_retry) {
        if (retried) co_return Error::New("tls: server sent two HelloRetryRequest messages");
        if (!kr.ok || !kr.Empty()) co_return Decode("HelloRetryRequest");
        retried = true;
        const Extension* groups = Find(hello_, kExtSupportedGroups);
        const bool offered =
            groups != nullptr && std::find(groups->values.begin(), groups->values.end(), group) != groups->values.end();
        bool had_share = false;
        for (const auto& s : shares) had_share |= s->Group() == group;
        // The group must be one the hello listed but sent no key for. A retry for a group that
        // already had a share would change nothing.
        if (!offered || had_share || IsGrease(group)) {
          co_return Error::New("tls: server selected unsupported group");
        }
        auto share = KeyShare::Generate(group);
        if (!share) co_return share.error();
        // The second hello carries a share for the requested group alone, so the first keys are of
        // no more use.
        shares.clear();
        shares.push_back(std::move(*share));
        // The session is not offered again: its binder would have to cover
        // the retry.
        offered_.reset();
        HelloInputs again{config_->server_name, &shares, {}, true};
        if (const ByteView* cookie = exts.Get(kExtCookie)) {
          Reader cr(*cookie);
          ByteView c = cr.Prefixed(2);
          if (!cr.ok || c.empty()) co_return Decode("cookie");
          again.cookie.assign(c.begin(), c.end());
        }
        // The first hello enters the transcript as its hash only.
        const Hash hash(info.md);
        Bytes second;
        if (ech_) {
          // A server that took the inner hello says so in the request; both
          // second hellos follow it, the inner one sealed again.
          ech_retry_accepted = tls::EchRetryAccepted(hash, ech_->inner_random, ech_->inner, sh->raw);
          // This must read the first inner hello before RetryEch replaces it with the second.
          inner_transcript = RetryTranscript(hash, ech_->inner, sh->raw);
          if (Error e = RetryEch(*ech_, again)) co_return e;
          Append(inner_transcript, ech_->inner);
          second = ech_->outer;
        } else {
          second = Marshal(hello_, again);
        }
        transcript = RetryTranscript(hash, transcript, sh->raw);
        Append(transcript, second);
        // A compatible client's change_cipher_spec precedes its second hello.
        const std::uint8_t ccs = 1;
        // Only queued here; it goes out in the same write as the second hello.
        if (Error e = QueueRecord(kChangeCipherSpec, ByteView(&ccs, 1))) co_return e;
        if (Error e = co_await WriteRecord(kHandshake, second)) co_return e;
        sh = co_await ReadMessage();
        if (!sh) co_return sh.error();
        continue;
      }
      ByteView server_key = kr.Prefixed(2);
      if (!kr.ok || !kr.Empty()) co_return Decode("key_share");
      const KeyShare* mine = nullptr;
      for (const auto& s : shares) {
        if (s->Group() == group) mine = s.get();
      }
      // The server may answer only with a group for which a key was sent; after a retry that is
      // the single new one.
      if (mine == nullptr) co_return Error::New("tls: server selected unsupported group");
      group_ = group;
      auto shared = mine->Agree(server_key);
      if (!shared) co_return shared.error();
      Bytes psk;
      if (const ByteView* pre = exts.Get(kExtPreSharedKey)) {
        Reader pr(*pre);
        const auto selected = pr.Int(2);
        SuiteInfo session_suite{};
        // One session was offered, so the chosen index can only be 0. The suite may differ from
        // the session's, but the hash must be the same, because the session's key was derived with
        // it and has its length.
        if (!pr.ok || !pr.Empty() || !offered_ || selected != 0 || !LookupSuite(offered_->suite, &session_suite) ||
            session_suite.md != info.md) {
          co_return Error::New("tls: server selected an invalid PSK");
        }
        psk = offered_->psk;
        resumed_ = true;
      }
      if (ech_) {
        // The signal in the server's random says which hello it took; the
        // transcript goes on from that one.
        const Bytes& inner = retried ? inner_transcript : ech_->inner;
        ech_accepted_ = tls::EchAccepted(Hash(info.md), ech_->inner_random, inner, sh->raw);
        if (retried && ech_accepted_ != ech_retry_accepted) {
          co_return Error::New("tls: server changed its ECH decision after its HelloRetryRequest");
        }
        ech_rejected_ = !ech_accepted_;
        // The server signs and hashes over the hello it took. Going on with the outer one after it
        // accepted the inner one would make the later checks fail.
        if (ech_accepted_) transcript = inner;
      }
      // Handshake13 expects the ServerHello to be in the transcript already, while Handshake12
      // adds it itself.
      Append(transcript, sh->raw);
      // Set before the next message is read: ReadMessage decides by version_ how to treat
      // change_cipher_spec, and VerifySignature which schemes to allow.
      version_ = 0x0304;
      suite_ = suite;
      co_return co_await Handshake13(*sh, std::move(transcript), suite, std::move(*shared), std::move(psk),
                                     Hash(info.md));
    }
    if (retried) co_return Error::New("tls: server answered a retried hello with TLS 1.2");
    if (quic_) co_return Error::New("tls: server selected TLS 1.2 for QUIC");
    // A server that could speak TLS 1.3 but is made to choose 1.2 marks its
    // random; seeing the mark means someone removed 1.3 from our offer.
    static const std::uint8_t kDowngrade[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    // The mark sits in the last 8 of the 32 random bytes. It is looked for only when this client
    // offered TLS 1.3 and its configuration allows it; otherwise a TLS 1.2 answer is expected.
    if (OffersVersion(hello_, 0x0304) && config_->max_version >= 0x0304 &&
        std::memcmp(random.data() + 24, kDowngrade, 8) == 0) {
      co_return Error::New("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
    }
    if (info.tls13) co_return Error::New("tls: server chose a TLS 1.3 cipher suite for TLS 1.2");
    version_ = 0x0303;
    suite_ = suite;
    co_return co_await Handshake12(*sh, std::move(transcript), suite);
  }
}

// Carries TLS 1.3 from the ServerHello to the client's Finished. The early, handshake and master
// secrets follow from one another, and the traffic secrets branch off at fixed points of the
// transcript, so moving an Append changes the keys. RunHandshake must have set version_, suite_,
// resumed_ and the ECH flags. `shared` and `psk` come by value so that they can be wiped here.
Task<Error> UConn::Handshake13(const Message& server_hello, Bytes transcript, std::uint16_t suite, Bytes shared,
                               Bytes psk, const Hash& hash) {
  (void)server_hello;
  const std::size_t hl = hash.Size();
  const Bytes zeros(hl, 0);
  // Without a session the key schedule starts from a string of zeros as long as the hash, 32 bytes
  // for SHA-256.
  const Bytes early = hash.Extract({}, psk.empty() ? zeros : psk);
  OPENSSL_cleanse(psk.data(), psk.size());
  const Bytes handshake_secret = hash.Extract(hash.DeriveSecret(early, "derived", {}), shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  // Both handshake secrets cover the transcript up to and including the ServerHello, so they are
  // derived before another message is added.
  const Bytes client_hs = hash.DeriveSecret(handshake_secret, "c hs traffic", transcript);
  const Bytes server_hs = hash.DeriveSecret(handshake_secret, "s hs traffic", transcript);
  {
    auto keys = TrafficKeys(hash, suite, server_hs);
    if (!keys) co_return keys.error();
    // What the server sends after its ServerHello is encrypted, so reading switches now. Writing
    // switches later, just before the client's flight.
    read_cipher_ = std::move(keys->first);
  }
  tls13_records_ = true;
  // QUIC needs the secret before the next ReadMessage, which waits for data that this secret
  // decrypts.
  if (Error e = QuicSecret(QuicLevel::kHandshake, false, server_hs)) co_return e;

  auto ee = co_await ReadMessage();
  if (!ee) co_return ee.error();
  if (ee->type != kEncryptedExtensions) co_return Error::New("tls: unexpected message instead of EncryptedExtensions");
  {
    Reader r(ee->Body());
    Extensions exts;
    if (!ParseExtensions(r, &exts) || !r.Empty()) co_return Decode("EncryptedExtensions");
    if (Error e = TakeAlpn(exts, hello_, &alpn_)) co_return e;
    // Comes after TakeAlpn, which fills in alpn_, the protocol the settings must belong to.
    if (Error e = TakeAlps(exts, hello_, alpn_, &alps_)) co_return e;
    if (quic_) {
      // QUIC may not go on without an agreed protocol. The alert is given to QUIC here, and
      // alert_sent_ keeps Handshake from sending a general one after it.
      if (alpn_.empty()) {
        quic_->Alert(kNoApplicationProtocol);
        alert_sent_ = true;
        co_return Error::New("tls: server chose no application protocol");
      }
      const ByteView* parameters = exts.Get(kExtQuicTransportParameters);
      if (parameters == nullptr) co_return Error::New("tls: server sent no QUIC transport parameters");
      if (Error e = quic_->PeerParameters(*parameters)) co_return e;
    }
    // New configurations matter only when the server turned the inner hello down. They are just
    // stored here and reach the caller after the certificate and the Finished have been checked.
    if (const ByteView* retry = exts.Get(kExtEchOuter); retry != nullptr && ech_rejected_) {
      ech_retry_configs_.assign(retry->begin(), retry->end());
    }
    if (const ByteView* limit = exts.Get(kExtRecordSizeLimit)) {
      Reader lr(*limit);
      const auto value = lr.Int(2);
      if (!lr.ok || value < 64) co_return Decode("record_size_limit");
      // A limit of 1025 leaves 1024 bytes of data in a record. The minimum keeps a lower limit
      // that was already set.
      send_limit_ = std::min<std::size_t>(send_limit_, value - 1);  // the limit counts the content type
    }
  }
  Append(transcript, ee->raw);

  bool certificate_requested = false;
  Bytes certificate_request;
  // A resumed session skips the server's certificate: the ticket vouches.
  if (!resumed_) {
    auto msg = co_await ReadMessage();
    if (!msg) co_return msg.error();
    if (msg->type == kCertificateRequest) {
      certificate_requested = true;
      // Copied, because `msg` is about to be replaced by the certificate message.
      certificate_request.assign(msg->Body().begin(), msg->Body().end());
      Append(transcript, msg->raw);
      msg = co_await ReadMessage();
      if (!msg) co_return msg.error();
    }
    Bytes certificate_body;
    if (msg->type == kCertificate) {
      certificate_body.assign(msg->Body().begin(), msg->Body().end());
    } else if (msg->type == kCompressedCertificate) {
      Reader r(msg->Body());
      const auto algorithm = static_cast<std::uint16_t>(r.Int(2));
      const auto size = static_cast<std::size_t>(r.Int(3));
      ByteView data = r.Prefixed(3);
      if (!r.ok || !r.Empty()) co_return Decode("CompressedCertificate");
      const Extension* offered = Find(hello_, kExtCompressCertificate);
      if (offered == nullptr ||
          std::find(offered->values.begin(), offered->values.end(), algorithm) == offered->values.end()) {
        co_return Error::New("tls: server compressed its certificate with an algorithm not offered");
      }
      auto plain = Decompress(algorithm, size, data);
      if (!plain) co_return plain.error();
      // From here a compressed certificate is handled like a plain one. Decompress has made sure
      // that the size matches what the server claimed.
      certificate_body = std::move(*plain);
    } else {
      co_return Error::New("tls: unexpected message instead of the server's Certificate");
    }
    // Must come before the CertificateVerify check: it fills peer_certs_, whose first entry
    // supplies the key, and may set leaf_accepted_.
    if (Error e = VerifyChain(certificate_body, true)) co_return e;
    // The transcript takes the message as it came over the wire, still compressed, though the
    // chain was checked from the decompressed body.
    Append(transcript, msg->raw);

    auto cv = co_await ReadMessage();
    if (!cv) co_return cv.error();
    if (cv->type != kCertificateVerify) co_return Error::New("tls: unexpected message instead of CertificateVerify");
    {
      Reader r(cv->Body());
      const auto scheme = static_cast<std::uint16_t>(r.Int(2));
      ByteView signature = r.Prefixed(2);
      if (!r.ok || !r.Empty()) co_return Decode("CertificateVerify");
      // The signature covers the transcript up to the certificate. The CertificateVerify message
      // is therefore added only after the check.
      const Bytes signed_data = VerifyInput(hash, transcript, "TLS 1.3, server CertificateVerify");
      if (Error e = VerifySignature(scheme, signed_data, signature)) co_return e;
    }
    Append(transcript, cv->raw);
  }

  auto fin = co_await ReadMessage();
  if (!fin) co_return fin.error();
  if (fin->type != kFinished) co_return Error::New("tls: unexpected message instead of the server's Finished");
  {
    // The expected value is an HMAC over the transcript so far, with a key from the server's
    // handshake secret. It proves that the server holds the secrets and saw the same messages; in
    // a resumed session, where no certificate is sent, it is the proof of who the server is.
    const Bytes expected = hash.Hmac(hash.ExpandLabel(server_hs, "finished", {}, hl), hash.Digest(transcript));
    if (!Equal(expected, fin->Body())) co_return Error::New("tls: invalid server finished hash");
  }
  Append(transcript, fin->raw);
  if (ech_rejected_) {
    // The server proved the public name but did not take the real hello:
    // the connection ends here, with the configurations it offered.
    auto keys = TrafficKeys(hash, suite, client_hs);
    if (keys) {
      // The alert has to go out under the client's handshake keys, which have not been installed
      // until now.
      write_cipher_ = std::move(keys->first);
      (void)QuicSecret(QuicLevel::kHandshake, true, client_hs);
      constexpr std::uint8_t kEchRequired = 121;
      co_await SendAlert(kEchRequired);
      alert_sent_ = true;
    }
    co_return Error::WithDetail(kEchRejectedText,
                                std::make_shared<const EchRejection>(EchRejection{ech_retry_configs_}));
  }

  const Bytes master = hash.Extract(hash.DeriveSecret(handshake_secret, "derived", {}), zeros);
  // The application secrets cover the transcript through the server's Finished. They are derived
  // before the client's own messages are added below.
  client_app_secret_ = hash.DeriveSecret(master, "c ap traffic", transcript);
  server_app_secret_ = hash.DeriveSecret(master, "s ap traffic", transcript);
  if (quic_) exporter_secret_ = hash.DeriveSecret(master, "exp master", transcript);

  // The change_cipher_spec of a compatible client goes out with the flight,
  // in one write.
  const std::uint8_t ccs = 1;
  // Queued before write_cipher_ is set, because this record must go out unencrypted.
  if (Error e = QueueRecord(kChangeCipherSpec, ByteView(&ccs, 1))) co_return e;
  {
    auto keys = TrafficKeys(hash, suite, client_hs);
    if (!keys) co_return keys.error();
    write_cipher_ = std::move(keys->first);
  }
  // Moves the QUIC write level to the handshake, so it has to come before the flight is written.
  if (Error e = QuicSecret(QuicLevel::kHandshake, true, client_hs)) co_return e;
  Bytes flight;
  if (alps_ != 0) {
    // A server that took application settings waits for ours, in an
    // EncryptedExtensions message of the client's before the rest of its
    // flight; browsers send empty settings for HTTP/2.
    const Bytes settings = {0, 4, static_cast<std::uint8_t>(alps_ >> 8), static_cast<std::uint8_t>(alps_), 0, 0};
    const Bytes ee = HandshakeMessage(kEncryptedExtensions, settings);
    Append(transcript, ee);
    Append(flight, ee);
  }
  if (certificate_requested) {
    const auto [certificate, scheme] = ClientCertificate(certificate_request, true);
    Append(transcript, certificate);
    Append(flight, certificate);
    // Scheme 0 means the certificate list is empty; there is no key to prove then, and
    // CertificateVerify is left out.
    if (scheme != 0) {
      // The signed transcript must already hold the client certificate, which was added just
      // above.
      auto verify = ClientCertificateVerify(scheme, VerifyInput(hash, transcript, "TLS 1.3, client CertificateVerify"));
      if (!verify) co_return verify.error();
      Append(transcript, *verify);
      Append(flight, *verify);
    }
  }
  // Covers whatever the client has put into the flight so far, so it is computed last.
  const Bytes verify = hash.Hmac(hash.ExpandLabel(client_hs, "finished", {}, hl), hash.Digest(transcript));
  const Bytes finished = HandshakeMessage(kFinished, verify);
  Append(flight, finished);
  if (Error e = co_await WriteRecord(kHandshake, flight)) co_return e;
  if (config_->session_cache) {
    // The resumption secret covers the client's Finished too, unlike the application secrets.
    // Without a cache it stays empty, and HandlePostHandshake drops the tickets.
    Append(transcript, finished);
    resumption_secret_ = hash.DeriveSecret(master, "res master", transcript);
  }

  // The application keys go in only after the flight has been written, since the Finished belongs
  // under the handshake keys. Both pairs are derived before either is installed.
  auto read_keys = TrafficKeys(hash, suite, server_app_secret_);
  auto write_keys = TrafficKeys(hash, suite, client_app_secret_);
  if (!read_keys) co_return read_keys.error();
  if (!write_keys) co_return write_keys.error();
  read_cipher_ = std::move(read_keys->first);
  write_cipher_ = std::move(write_keys->first);
  if (Error e = QuicSecret(QuicLevel::kApplication, false, server_app_secret_)) co_return e;
  if (Error e = QuicSecret(QuicLevel::kApplication, true, client_app_secret_)) co_return e;
  co_return Error{};
}

// Carries TLS 1.2 from the ServerHello to the server's Finished. The server's messages are read in
// fixed order with a few optional ones between; the client then answers with its whole flight.
// read_cipher_ stays unset until the server's change_cipher_spec.
Task<Error> UConn::Handshake12(const Message& server_hello, Bytes transcript, std::uint16_t suite) {
  SuiteInfo info{};
  LookupSuite(suite, &info);
  const Hash hash(info.md);
  Append(transcript, server_hello.raw);
  Bytes server_random;
  bool extended_master_secret = false;
  {
    // RunHandshake has checked the layout of this message, so the known fields are skipped without
    // another check: the version, the session id, and three bytes for the suite and compression.
    Reader r(server_hello.Body());
    r.Int(2);
    ByteView random = r.Take(32);
    server_random.assign(random.begin(), random.end());
    r.Prefixed(1);
    r.Int(3);
    Extensions exts;
    ParseExtensions(r, &exts);
    extended_master_secret = exts.Get(kExtExtendedMasterSecret) != nullptr;
    // A server may answer only extensions the hello carried.
    if (extended_master_secret && !Find(hello_, kExtExtendedMasterSecret)) {
      co_return Error::New("tls: server sent an unrequested extension");
    }
    // Encrypt-then-MAC would change how CBC records are built; no hello
    // asks for it.
    if (exts.Get(kExtEncryptThenMac) != nullptr && !Find(hello_, kExtEncryptThenMac)) {
      co_return Error::New("tls: server sent an unrequested extension");
    }
    if (Error e = TakeAlpn(exts, hello_, &alpn_)) co_return e;
    if (const ByteView* limit = exts.Get(kExtRecordSizeLimit)) {
      Reader lr(*limit);
      const auto value = lr.Int(2);
      if (!lr.ok || value < 64) co_return Decode("record_size_limit");
      // In TLS 1.2 the limit counts the data alone, so nothing is taken off as in Handshake13.
      send_limit_ = std::min<std::size_t>(send_limit_, value);
    }
  }

  auto msg = co_await ReadMessage();
  if (!msg) co_return msg.error();
  if (msg->type != kCertificate) co_return Error::New("tls: unexpected message instead of the server's Certificate");
  // Also fills peer_certs_, which the key check below and ReadServerKeyExchange depend on.
  if (Error e = VerifyChain(msg->Body(), false)) co_return e;
  Append(transcript, msg->raw);
  // The suite names the kind of key the server's certificate holds.
  ca::PKeyPtr server_key;
  {
    ca::X509Ptr leaf = ParseCertificate(peer_certs_[0]);
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
    if (key == nullptr) co_return Error::New("tls: failed to parse certificate from server");
    const int type = EVP_PKEY_get_base_id(key);
    // An RSA-PSS key signs for the ECDHE-RSA suites but cannot decrypt;
    // an Ed25519 key signs for the ECDHE-ECDSA ones.
    const bool fits = type == info.key_type ||
                      (info.key_type == EVP_PKEY_RSA && type == EVP_PKEY_RSA_PSS && !info.rsa_key_exchange) ||
                      (info.key_type == EVP_PKEY_EC && type == EVP_PKEY_ED25519);
    if (!fits) {
      co_return Error::New("tls: server's certificate key does not fit the chosen cipher suite");
    }
    // The key is borrowed from `leaf`, which is freed at the end of this block. The extra
    // reference lets server_key outlive it.
    EVP_PKEY_up_ref(key);
    server_key.reset(key);
  }

  msg = co_await ReadMessage();
  if (!msg) co_return msg.error();
  // The server may leave this message out. When it comes it still belongs in the transcript, or
  // the Finished values would differ.
  if (msg->type == kCertificateStatus) {
    Append(transcript, msg->raw);
    msg = co_await ReadMessage();
    if (!msg) co_return msg.error();
  }
  std::unique_ptr<KeyShare> share;
  Bytes pre_master;
  Bytes key_exchange;
  if (info.rsa_key_exchange) {
    // No key exchange message: the premaster secret (the version the hello
    // offered, then 46 random bytes) goes to the server encrypted to its
    // certificate's key.
    pre_master = {static_cast<std::uint8_t>(kHelloVersion >> 8), static_cast<std::uint8_t>(kHelloVersion)};
    Append(pre_master, RandomBytes(46));
    auto sealed = EncryptPremaster(server_key.get(), pre_master);
    if (!sealed) co_return sealed.error();
    // RSA uses a two-byte length: a 2048-bit key gives 256 bytes, so the prefix is 01 00.
    key_exchange = {static_cast<std::uint8_t>(sealed->size() >> 8), static_cast<std::uint8_t>(sealed->size())};
    Append(key_exchange, *sealed);
  } else {
    if (msg->type != kServerKeyExchange) co_return Error::New("tls: unexpected message instead of ServerKeyExchange");
    auto read = ReadServerKeyExchange(msg->Body(), server_random);
    if (!read) co_return read.error();
    share = std::move(read->first);
    pre_master = std::move(read->second);
    // An ECDHE public key has a one-byte length instead: 0x41 for a 65-byte P-256 point.
    key_exchange = {static_cast<std::uint8_t>(share->Public().size())};
    Append(key_exchange, share->Public());
    Append(transcript, msg->raw);
    msg = co_await ReadMessage();
    if (!msg) co_return msg.error();
  }

  bool certificate_requested = false;
  Bytes certificate_request;
  // Optional too; without it the client sends no certificate message at all.
  if (msg->type == kCertificateRequest) {
    certificate_requested = true;
    certificate_request.assign(msg->Body().begin(), msg->Body().end());
    Append(transcript, msg->raw);
    msg = co_await ReadMessage();
    if (!msg) co_return msg.error();
  }
  if (msg->type != kServerHelloDone || !msg->Body().empty()) {
    co_return Error::New("tls: unexpected message instead of ServerHelloDone");
  }
  Append(transcript, msg->raw);

  // The certificate goes before the key exchange, its verification after.
  Bytes flight;
  std::uint16_t client_scheme = 0;
  if (certificate_requested) {
    auto [certificate, scheme] = ClientCertificate(certificate_request, false);
    client_scheme = scheme;
    Append(transcript, certificate);
    Append(flight, certificate);
  }
  const Bytes cke = HandshakeMessage(kClientKeyExchange, key_exchange);
  Append(transcript, cke);
  Append(flight, cke);
  // The extended master secret covers the messages up to the key exchange.
  const Bytes session_hash = hash.Digest(transcript);
  if (client_scheme != 0) {
    // TLS 1.2 signs the handshake messages themselves, so the whole transcript goes in, where
    // Handshake13 passes a prepared input around its hash.
    auto verify = ClientCertificateVerify(client_scheme, transcript);
    if (!verify) co_return verify.error();
    Append(transcript, *verify);
    Append(flight, *verify);
  }

  Bytes master;
  if (extended_master_secret) {
    // The session hash takes the place of the two randoms and ties the master secret to this very
    // handshake. Both forms give 48 bytes.
    master = hash.Prf12(pre_master, "extended master secret", session_hash, 48);
  } else {
    Bytes seed = hello_.random;
    Append(seed, server_random);
    master = hash.Prf12(pre_master, "master secret", seed, 48);
  }
  OPENSSL_cleanse(pre_master.data(), pre_master.size());
  // The key block takes the server's random first, the reverse of the master secret's seed above.
  Bytes seed = server_random;
  Append(seed, hello_.random);
  auto keys = KeyBlock12(hash, suite, master, seed);
  if (!keys) co_return keys.error();
  std::unique_ptr<RecordCipher> client_cipher = std::move(keys->first);
  std::unique_ptr<RecordCipher> server_cipher = std::move(keys->second);

  // The flight, change_cipher_spec and Finished go out in one write.
  if (Error e = QueueRecord(kHandshake, flight)) co_return e;
  const std::uint8_t ccs = 1;
  if (Error e = QueueRecord(kChangeCipherSpec, ByteView(&ccs, 1))) co_return e;
  // The flight and change_cipher_spec were queued in the clear; the Finished is the first record
  // under the new keys. Moving this line up would encrypt records the server expects to read
  // plain.
  write_cipher_ = std::move(client_cipher);
  const Bytes client_finished =
      HandshakeMessage(kFinished, hash.Prf12(master, "client finished", hash.Digest(transcript), 12));
  // Added after its own value was computed, as the server's Finished covers the client's.
  Append(transcript, client_finished);
  if (Error e = co_await WriteRecord(kHandshake, client_finished)) co_return e;

  msg = co_await ReadMessage();
  if (!msg) co_return msg.error();
  if (msg->type == kNewSessionTicket) {
    // The ticket comes before the server's change_cipher_spec and counts for the transcript, so
    // skipping it would break the Finished check.
    Append(transcript, msg->raw);  // no session cache yet
    msg = co_await ReadMessage();
    if (!msg) co_return msg.error();
  }
  if (msg->type != kChangeCipherSpecMark) co_return Error::New("tls: unexpected message instead of ChangeCipherSpec");
  // Installed exactly between the mark and the next read, so that the server's Finished is
  // decrypted with the new keys. ReadMessage refused the mark if unfinished handshake bytes were
  // waiting, so plain bytes cannot become part of that Finished.
  read_cipher_ = std::move(server_cipher);
  msg = co_await ReadMessage();
  if (!msg) co_return msg.error();
  if (msg->type != kFinished) co_return Error::New("tls: unexpected message instead of the server's Finished");
  // The client's Finished is in the transcript by now. The 12 bytes are computed before the master
  // secret is wiped, and the comparison follows.
  const Bytes expected = hash.Prf12(master, "server finished", hash.Digest(transcript), 12);
  OPENSSL_cleanse(master.data(), master.size());
  if (!Equal(expected, msg->Body())) co_return Error::New("tls: server's Finished message was incorrect");
  co_return Error{};
}

// Checks the server's signed ECDHE parameters, then makes a key in the same group and agrees on
// the premaster secret. Returns the client's share, whose public part the caller sends, along with
// that secret.
Result<std::pair<std::unique_ptr<KeyShare>, Bytes>> UConn::ReadServerKeyExchange(ByteView body,
                                                                                 ByteView server_random) {
  Reader r(body);
  const auto curve_type = r.Int(1);
  const auto group = static_cast<std::uint16_t>(r.Int(2));
  ByteView server_key = r.Prefixed(1);
  // The signed part is the curve type (1), the group (2), a key length (1) and the key: 69 bytes
  // for a 65-byte point. The value is used only after r.ok has shown that the body really holds
  // it.
  const std::size_t params_len = 4 + server_key.size();
  const auto scheme = static_cast<std::uint16_t>(r.Int(2));
  ByteView signature = r.Prefixed(2);
  // Curve type 3 announces a named group, the one form read here.
  if (!r.ok || !r.Empty() || curve_type != 3) return Fail(Decode("ServerKeyExchange"));
  const Extension* groups = Find(hello_, kExtSupportedGroups);
  // The hello may list groups that this client cannot generate keys for, so the group must be both
  // offered and usable.
  if (groups == nullptr || std::find(groups->values.begin(), groups->values.end(), group) == groups->values.end() ||
      !CanGenerate(group)) {
    return Fail(Error::New("tls: server selected unsupported curve"));
  }
  // The two randoms in front tie the signature to this handshake; parameters signed for another
  // connection fail the check.
  Bytes signed_data = hello_.random;
  Append(signed_data, server_random);
  Append(signed_data, body.first(params_len));
  if (Error e = VerifySignature(scheme, signed_data, signature)) return Fail(e);
  auto share = KeyShare::Generate(group);
  if (!share) return Fail(share.error());
  auto agreed = (*share)->Agree(server_key);
  if (!agreed) return Fail(agreed.error());
  return std::make_pair(std::move(*share), std::move(*agreed));
}

// Splits the message into certificates, leaf first, and decides whether to accept them.
// accept_leaf may settle it alone; otherwise the chain is checked unless that is turned off, and
// verify_peer_certificate has the last word. peer_certs_ is replaced here and used by later steps.
Error UConn::VerifyChain(ByteView body, bool tls13) {
  Reader r(body);
  // TLS 1.3 puts a request context in front of the list and an extension block after each
  // certificate; both are stepped over.
  if (tls13) r.Prefixed(1);
  Reader list(r.Prefixed(3));
  if (!r.ok || !r.Empty()) return Decode("Certificate");
  peer_certs_.clear();
  while (list.ok && !list.Empty()) {
    ByteView der = list.Prefixed(3);
    if (tls13) list.Prefixed(2);
    if (!list.ok || der.empty()) return Decode("Certificate");
    peer_certs_.emplace_back(der.begin(), der.end());
  }
  if (!list.ok) return Decode("Certificate");
  if (peer_certs_.empty()) return Error::New("tls: server sent no certificate");
  std::vector<ca::X509Ptr> certs;
  for (const auto& der : peer_certs_) {
    ca::X509Ptr x = ParseCertificate(der);
    if (!x) return Error::New("tls: failed to parse certificate from server");
    certs.push_back(std::move(x));
  }
  const Config& cfg = *config_;
  // Accepting the leaf skips the chain check as well as the callback below. It also tells
  // VerifySignature not to compare the scheme with the hello's list.
  if (cfg.accept_leaf && cfg.accept_leaf(peer_certs_[0])) {
    leaf_accepted_ = true;
    return {};
  }
  if (!cfg.insecure_skip_verify) {
    static const ca::CertPoolPtr system_roots = ca::CertPool::System();  // read once, not per connection
    // The store belongs to its pool, which stays alive through config_ or the static pointer for
    // the length of the check.
    X509_STORE* store = (cfg.root_cas ? cfg.root_cas : system_roots)->Store();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The leaf at 0 is the certificate under test, so the helpers start at 1. The stack only
    // borrows pointers owned by `certs`, and sk_X509_free later frees the stack without them.
    for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i].get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    Error err;
    if (ctx == nullptr || X509_STORE_CTX_init(ctx, store, certs[0].get(), untrusted) != 1) {
      err = Error::New("tls: failed to verify certificate: x509: cannot start verification");
    } else {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      // A server that did not take the inner hello answers for the
      // public name.
      const std::string& name = ech_rejected_ ? ech_->public_name : cfg.server_name;
      if (netip::Addr::Parse(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
      }
      // A configured clock replaces the system's, and with it the moment for which validity dates
      // are judged.
      X509_STORE_CTX_set_time(
          ctx, 0, std::chrono::system_clock::to_time_t(cfg.time ? cfg.time() : std::chrono::system_clock::now()));
      if (X509_verify_cert(ctx) != 1) {
        err = Errorf("tls: failed to verify certificate: x509: %s",
                     X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
      }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    if (err) return err;
  }
  // Runs even with insecure_skip_verify, so a caller can put its own check in place of the usual
  // one. It gets the DER bytes in the order the server sent them.
  if (cfg.verify_peer_certificate) {
    std::vector<std::vector<std::uint8_t>> raw(peer_certs_.begin(), peer_certs_.end());
    if (Error e = cfg.verify_peer_certificate(raw)) return e;
  }
  return {};
}

// Checks a handshake signature against the leaf's key. The scheme has to be offered, known,
// allowed for version_ and fit for the key before the signature itself is looked at. VerifyChain
// must have run, and version_ must be set.
Error UConn::VerifySignature(std::uint16_t scheme, ByteView signed_data, ByteView signature) {
  const Extension* offered = leaf_accepted_ ? nullptr : Find(hello_, kExtSignatureAlgorithms);
  if (offered != nullptr) {
    if (std::find(offered->values.begin(), offered->values.end(), scheme) == offered->values.end()) {
      return Error::New("tls: certificate used with invalid signature algorithm");
    }
  }
  const EVP_MD* md = nullptr;
  bool pss = false;
  // Finds the digest and padding for the scheme. 0x0807 is Ed25519, which takes the data itself,
  // so `md` stays null.
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      break;
    case 0x0503:
      md = EVP_sha384();
      break;
    case 0x0603:
      md = EVP_sha512();
      break;
    case 0x0804:
    case 0x0809:
      md = EVP_sha256();
      pss = true;
      break;
    case 0x0805:
    case 0x080a:
      md = EVP_sha384();
      pss = true;
      break;
    case 0x0806:
    case 0x080b:
      md = EVP_sha512();
      pss = true;
      break;
    case 0x0807:
      break;
    case 0x0401:
      md = EVP_sha256();
      break;
    case 0x0501:
      md = EVP_sha384();
      break;
    case 0x0601:
      md = EVP_sha512();
      break;
    case 0x0201:
    case 0x0203:
      md = EVP_sha1();
      break;
    default:
      return Error::New("tls: certificate used with invalid signature algorithm");
  }
  // PKCS #1 v1.5 and SHA-1 signatures are still accepted in TLS 1.2, but TLS 1.3 does not allow
  // them in CertificateVerify.
  const bool legacy = scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601 || scheme == 0x0201 || scheme == 0x0203;
  if (version_ == 0x0304 && legacy) return Error::New("tls: certificate used with invalid signature algorithm");
  ca::X509Ptr leaf = ParseCertificate(peer_certs_[0]);
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  if (key == nullptr) return Error::New("tls: failed to parse certificate from server");
  const int key_type = EVP_PKEY_get_base_id(key);
  // Among the schemes the switch lets through, a low byte of 3 marks ECDSA: 0x0403 has it, 0x0804
  // does not.
  const bool ecdsa_scheme = (scheme & 0xff) == 0x03;
  // Each side must imply the other: an EC key with an RSA scheme fails just as an ECDSA scheme
  // with an RSA key does.
  if ((scheme == 0x0807) != (key_type == EVP_PKEY_ED25519) || ecdsa_scheme != (key_type == EVP_PKEY_EC)) {
    return Error::New("tls: certificate used with invalid signature algorithm");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `ctx` and is freed with it.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    // TLS fixes the salt length to that of the digest, 32 bytes for SHA-256.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), signed_data.data(), signed_data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::New("tls: invalid signature by the server certificate");
  return {};
}

// Builds the client's Certificate message and picks the scheme to sign with. If there is no usable
// certificate, or the server takes none of its schemes, the list is empty and the scheme 0: the
// server still gets the answer it waits for, and the caller sends no CertificateVerify.
std::pair<Bytes, std::uint16_t> UConn::ClientCertificate(ByteView request, bool tls13) const {
  // The schemes the server takes.
  std::vector<std::uint16_t> accepted;
  Reader r(request);
  if (tls13) {
    // In TLS 1.3 the request is a context followed by extensions, one of which lists the schemes.
    // If they cannot be parsed, `accepted` stays empty and no certificate is offered.
    r.Prefixed(1);
    Extensions exts;
    if (ParseExtensions(r, &exts)) {
      if (const ByteView* algs = exts.Get(kExtSignatureAlgorithms)) {
        Reader ar(*algs);
        Reader list(ar.Prefixed(2));
        while (list.ok && !list.Empty()) accepted.push_back(static_cast<std::uint16_t>(list.Int(2)));
      }
    }
  } else {
    // In TLS 1.2 the certificate types come first and the schemes second; the names of authorities
    // after them are not read.
    r.Prefixed(1);
    Reader list(r.Prefixed(2));
    while (list.ok && !list.Empty()) accepted.push_back(static_cast<std::uint16_t>(list.Int(2)));
  }
  std::uint16_t scheme = 0;
  // The first configured certificate is the only candidate.
  const ca::Certificate* mine = config_->certificates.empty() ? nullptr : &config_->certificates[0];
  if (mine != nullptr && mine->key && !mine->chain.empty()) {
    EVP_PKEY* key = mine->key.get();
    std::vector<std::uint16_t> candidates;
    switch (EVP_PKEY_get_base_id(key)) {
      case EVP_PKEY_EC: {
        const int bits = EVP_PKEY_get_bits(key);
        // The digest follows the curve size: 256 bits give 0x0403, 384 give 0x0503 and 521 give
        // 0x0603.
        candidates = {static_cast<std::uint16_t>(bits <= 256 ? 0x0403 : bits <= 384 ? 0x0503 : 0x0603)};
        break;
      }
      case EVP_PKEY_ED25519:
        candidates = {0x0807};
        break;
      case EVP_PKEY_RSA:
        candidates = {0x0804, 0x0805, 0x0806};
        // The PKCS #1 v1.5 schemes are for TLS 1.2 alone, and come last so that PSS wins when the
        // server takes both.
        if (!tls13) candidates.insert(candidates.end(), {0x0401, 0x0501, 0x0601});
        break;
      default:
        break;
    }
    // The order of the candidates decides, not the order of the server's list.
    for (auto c : candidates) {
      if (std::find(accepted.begin(), accepted.end(), c) != accepted.end()) {
        scheme = c;
        break;
      }
    }
  }
  Bytes body;
  if (tls13) {
    // TLS 1.3 wants the request's context echoed. It is read again from the start, because `r` has
    // moved past it.
    Reader ctx(request);
    ByteView context = ctx.Prefixed(1);
    body.push_back(static_cast<std::uint8_t>(context.size()));
    Append(body, context);
  }
  Bytes list;
  // A scheme other than 0 also means that `mine` is not null, so the chain can be used here.
  if (scheme != 0) {
    for (const auto& cert : mine->chain) {
      const std::vector<std::uint8_t> der = ca::ToDER(cert.get());
      // Lengths take three bytes, high byte first: a 1000-byte certificate starts with 00 03 e8.
      list.push_back(static_cast<std::uint8_t>(der.size() >> 16));
      list.push_back(static_cast<std::uint8_t>(der.size() >> 8));
      list.push_back(static_cast<std::uint8_t>(der.size()));
      Append(list, der);
      if (tls13) Append(list, Bytes{0, 0});  // no extensions
    }
  }
  body.push_back(static_cast<std::uint8_t>(list.size() >> 16));
  body.push_back(static_cast<std::uint8_t>(list.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(list.size()));
  Append(body, list);
  return {HandshakeMessage(kCertificate, body), scheme};
}

// Signs `signed_data` with the client's key and wraps the result in a message. `scheme` must be
// one that ClientCertificate returned, which guarantees that certificates[0] exists and has a key.
Result<Bytes> UConn::ClientCertificateVerify(std::uint16_t scheme, ByteView signed_data) const {
  EVP_PKEY* key = config_->certificates[0].key.get();
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    case 0x0403:
    case 0x0401:
      md = EVP_sha256();
      break;
    case 0x0503:
    case 0x0501:
      md = EVP_sha384();
      break;
    case 0x0603:
    case 0x0601:
      md = EVP_sha512();
      break;
    case 0x0804:
      md = EVP_sha256();
      pss = true;
      break;
    case 0x0805:
      md = EVP_sha384();
      pss = true;
      break;
    case 0x0806:
      md = EVP_sha512();
      pss = true;
      break;
    default:
      break;  // Ed25519 signs the data itself
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t len = 0;
  Bytes signature;
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The first call reports the largest size. An ECDSA signature may come out shorter, so the
  // buffer is cut to `len` after signing.
  ok = ok && EVP_DigestSign(ctx, nullptr, &len, signed_data.data(), signed_data.size()) == 1;
  if (ok) {
    signature.resize(len);
    ok = EVP_DigestSign(ctx, signature.data(), &len, signed_data.data(), signed_data.size()) == 1;
    signature.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(Error::New("tls: cannot sign with the client certificate's key"));
  Bytes body = {static_cast<std::uint8_t>(scheme >> 8), static_cast<std::uint8_t>(scheme),
                static_cast<std::uint8_t>(signature.size() >> 8), static_cast<std::uint8_t>(signature.size())};
  Append(body, signature);
  return HandshakeMessage(kCertificateVerify, body);
}

// Handles one whole message that arrives after the handshake. It runs inside Read, under
// read_lock_, and so may replace read_cipher_ but must leave write_cipher_ to Write.
Error UConn::HandlePostHandshake(const Message& m) {
  if (m.type == 0 && version_ == 0x0303 && m.Body().empty()) return {};  // renegotiation is never done
  if (m.type == kNewSessionTicket && version_ == 0x0304) {
    Reader r(m.Body());
    const auto lifetime = r.Int(4);
    const auto age_add = static_cast<std::uint32_t>(r.Int(4));
    ByteView nonce = r.Prefixed(1);
    ByteView ticket = r.Prefixed(2);
    r.Prefixed(2);
    if (!r.ok || !r.Empty() || ticket.empty()) return Decode("NewSessionTicket");
    // The ticket is decoded first, so a malformed one is an error even when it would not be kept.
    // A lifetime of 0 means the ticket must not be used.
    if (!config_->session_cache || resumption_secret_.empty() || lifetime == 0) return {};
    SuiteInfo info{};
    LookupSuite(suite_, &info);
    const Hash hash(info.md);
    Session s;
    s.suite = suite_;
    // The nonce gives tickets of the same connection different keys.
    s.psk = hash.ExpandLabel(resumption_secret_, "resumption", nonce, hash.Size());
    s.ticket.assign(ticket.begin(), ticket.end());
    s.age_add = age_add;
    // The steady clock is also what HelloWithSession measures the age with; changes to the system
    // time do not disturb it.
    s.received = std::chrono::steady_clock::now();
    // TLS 1.3 allows at most seven days, 604800 seconds, whatever the server says.
    s.lifetime = std::chrono::seconds(std::min<std::uint64_t>(lifetime, 7 * 24 * 3600));
    config_->session_cache->Put(config_->server_name, std::move(s));
    return {};
  }
  if (m.type == kKeyUpdate && version_ == 0x0304) {
    Reader r(m.Body());
    const auto request = r.Int(1);
    if (!r.ok || !r.Empty() || request > 1) return Decode("KeyUpdate");
    SuiteInfo info{};
    LookupSuite(suite_, &info);
    const Hash hash(info.md);
    // The next secret is derived from the current one, so updates must be taken one by one and in
    // order. The server's following record already uses the new keys.
    server_app_secret_ = hash.ExpandLabel(server_app_secret_, "traffic upd", {}, hash.Size());
    auto keys = TrafficKeys(hash, suite_, server_app_secret_);
    if (!keys) return keys.error();
    read_cipher_ = std::move(keys->first);
    // Only noted here, because the answer needs write_lock_. The next Write sends it, at the
    // latest the one ReadPostHandshake makes itself.
    if (request == 1) key_update_due_ = true;
    return {};
  }
  return Error::New("tls: unexpected handshake message after the handshake");
}

// The reader calls this for records that are not application data. Messages are cut out as in
// ReadMessage, but without waiting: an incomplete one stays in handshake_data_ until a later
// record brings the rest.
Task<Error> UConn::ReadPostHandshake(std::uint8_t type, ByteView body) {
  if (type != kHandshake) co_return Error::New("tls: unexpected record type");
  Append(handshake_data_, body);
  while (handshake_data_.size() >= 4) {
    const std::size_t len =
        std::size_t{handshake_data_[1]} << 16 | std::size_t{handshake_data_[2]} << 8 | handshake_data_[3];
    if (len > kMaxHandshakeMessage) co_return Error::New("tls: handshake message too large");
    if (handshake_data_.size() < 4 + len) break;
    Message m;
    m.type = handshake_data_[0];
    m.raw.assign(handshake_data_.begin(), handshake_data_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    handshake_data_.erase(handshake_data_.begin(), handshake_data_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    if (Error e = HandlePostHandshake(m)) co_return e;
  }
  if (key_update_due_) {
    // Answer at once: the peer may wait for our update before sending more.
    auto answered = co_await Write({});
    if (!answered) co_return answered.error();
  }
  co_return Error{};
}

// Runs the handshake first if need be. An empty buffer returns 0 before that, so it neither starts
// a handshake nor waits for one.
Task<Result<size_t>> UConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  if (Error e = co_await Handshake()) co_return Fail(e);
  auto reading = co_await read_lock_.Lock();
  const wire::RecordReader::OtherRecord other = std::bind_front(&UConn::ReadPostHandshake, this);
  // The reader gets read_cipher_ itself, not a plain pointer, because `other` may replace the
  // cipher on a KeyUpdate in the middle of this call.
  auto n = co_await reader_.Read(*conn_, read_cipher_, tls13_records_, buf, other);
  if (!n && reader_.Forged() && !alert_sent_) {
    // A record that failed its check ends reading for good (the reader
    // keeps failing): the server is told why, once.
    alert_sent_ = true;
    // The alert uses the write cipher, so it needs the write lock. Taking it while read_lock_ is
    // held cannot deadlock, because Write does not take read_lock_.
    auto writing = co_await write_lock_.Lock();
    co_await SendAlert(kBadRecordMac);
  }
  co_return n;
}

// Sends a due key update and then the data, under one lock. An empty buffer is useful too: it
// still completes the handshake and sends the update.
Task<Result<size_t>> UConn::Write(std::span<const std::byte> buf) {
  if (Error e = co_await Handshake()) co_return Fail(e);
  auto writing = co_await write_lock_.Lock();
  // Checked under the lock, so a Write that waited while CloseWrite was called fails instead of
  // sending data after close_notify.
  if (write_closed_.load(std::memory_order_relaxed)) co_return Fail(errors::Closed());
  if (key_update_due_) {
    key_update_due_ = false;
    // 0 asks for no update in return; otherwise the two sides would keep answering each other.
    const std::uint8_t not_requested = 0;
    const Bytes update = HandshakeMessage(kKeyUpdate, ByteView(&not_requested, 1));
    // The update itself still goes out under the old keys, and the secret moves on only
    // afterwards. The other order would leave the server unable to read it.
    if (Error e = co_await WriteRecord(kHandshake, update)) co_return Fail(e);
    SuiteInfo info{};
    LookupSuite(suite_, &info);
    const Hash hash(info.md);
    client_app_secret_ = hash.ExpandLabel(client_app_secret_, "traffic upd", {}, hash.Size());
    auto keys = TrafficKeys(hash, suite_, client_app_secret_);
    if (!keys) co_return Fail(keys.error());
    write_cipher_ = std::move(keys->first);
  }
  const ByteView data(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
  if (Error e = co_await wire::WriteApplicationData(*conn_, *write_cipher_, tls13_records_, data, send_limit_, out_)) {
    co_return Fail(e);
  }
  // Success means that the whole buffer was written; a partial count is not reported.
  co_return buf.size();
}

// Ends the sending side without waiting. Half-closing works for TLS 1.3 alone, so a finished TLS
// 1.2 handshake is refused here. Before the handshake ends the version is unknown, and
// SendCloseNotify decides later.
Error UConn::CloseWrite() {
  if (quic_) return errors::Unsupported();
  if (handshake_done_.load(std::memory_order_acquire) && !handshake_error_ && version_ != 0x0304) {
    return errors::Unsupported();
  }
  // The exchange lets one caller through, so close_notify is sent once and later calls succeed
  // without doing anything.
  if (write_closed_.exchange(true)) return {};
  if (!tasks_.Spawn(SendCloseNotify(shared_from_this()), "tls close_notify")) return conn_->Close();
  return {};
}

// Takes the shared pointer by value, which keeps the connection alive until this background task
// is done, even if its owner lets go.
Task<void> UConn::SendCloseNotify(std::shared_ptr<UConn> self) {
  // After a failed handshake or with TLS 1.2 there is no half-close to offer, so the whole
  // connection is closed.
  if (Error e = co_await self->Handshake(); e || self->version_ != 0x0304) {
    self->conn_->Close();
    co_return;
  }
  // Waits for a Write in progress, so that close_notify follows the data already accepted.
  auto writing = co_await self->write_lock_.Lock();
  static constexpr std::uint8_t kWarningCloseNotify[2] = {1, kCloseNotify};
  // A returned error counts as true: if the alert could not be sent, the connection is closed as a
  // whole.
  if (co_await self->WriteRecord(kAlert, kWarningCloseNotify)) {
    self->conn_->Close();
    co_return;
  }
  // The TCP FIN after it; a connection beneath that cannot end one side
  // stays open until both are done.
  (void)self->conn_->CloseWrite();
}

}  // namespace harlix::component::tls
