/*
 * Opens the client side of a ShadowTLS connection by running a TLS handshake over the given
 * connection and then carrying on without the TLS client. During the handshake HandshakeConn reads
 * whole records and notes in the shared ClientState what the chosen version needs. NewShadowTLS
 * then takes the same RecordReader, with whatever it has buffered, and builds the stream for that
 * version: the bare connection, a V2Conn or a V3Conn. The HMACs gathered on the way move into
 * those streams, so the record order seen in the handshake must stay intact.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/fingerprint.h"
#include "Harlix/transport/shadowtls/data_conn.h"
#include "Harlix/transport/shadowtls/shadowtls.h"

namespace harlix::transport::shadowtls {
namespace {

namespace tls = component::tls;

// What the handshake learns for the stream after it.
struct ClientState {
  int version;
  std::string password;
  std::optional<RunningHmac> handshake_hmac;  // version 2: every byte the server sent
  Bytes server_random;                        // version 3
  // Set together with server_random, so a present mark implies a known random.
  std::optional<RunningHmac> server_mark;     // version 3: the mark of the handshake records
  bool verified = false;                      // version 3: a marked record came
};

// The connection the TLS client runs its handshake over: it hands on one
// record per read, so nothing past the handshake is taken from the
// connection, and it sees every record the server sends on its way.
class HandshakeConn final : public net::PassThroughConn {
 public:
  HandshakeConn(net::NetConnPtr c, std::shared_ptr<ClientState> state)
      : PassThroughConn(c), reader_(std::make_shared<RecordReader>(c)), state_(std::move(state)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    // An empty buffer must not pull a record off the connection.
    if (buf.empty()) co_return 0;
    // The next record is fetched only once the last is used up. A small buffer gets one record
    // over several reads, and Take still sees it once.
    if (off_ == out_.size()) {
      auto r = co_await reader_->Next();
      if (!r.has_value()) co_return Fail(r.error());
      out_ = Take(std::move(*r));
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), out_.size() - off_);
    std::memcpy(buf.data(), out_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  // Reading beneath this object would bypass Take, and the records would be neither hashed nor
  // unmasked.
  bool ReaderReplaceable() const override { return false; }
  const std::shared_ptr<RecordReader>& Reader() const { return reader_; }

 private:
  Bytes Take(Record r) {
    // Hashes the record as it came, header included. The optional is filled before the handshake
    // starts, so it is not tested here.
    if (state_->version == 2) state_->handshake_hmac->Update(r.raw);
    if (state_->version != 3) return std::move(r.raw);
    const auto payload = r.Payload();
    // Type 2 is a ServerHello. Its random follows a 4-byte handshake header and a 2-byte version,
    // hence bytes 6 to 37. The first one seen is kept; a later hello changes nothing.
    if (r.Type() == kHandshake && state_->server_random.empty() && payload.size() >= 38 && payload[0] == 2) {
      state_->server_random.assign(payload.begin() + 6, payload.begin() + 38);
      state_->server_mark.emplace(state_->password, state_->server_random);
    }
    // A marked record starts with 4 tag bytes covering its body and the marked bodies before it.
    // The mark advances only on a match, and over the bytes as sent, still masked.
    if (r.Type() == kApplicationData && state_->server_mark && payload.size() >= 4 &&
        Verify(*state_->server_mark, payload.subspan(4), payload.first(4))) {
      state_->server_mark->Update(payload.subspan(4));
      state_->verified = true;
      Bytes body(payload.begin() + 4, payload.end());
      Mask(state_->password, state_->server_random, body);
      // The TLS client must see a well-formed record, and the payload has lost its tag: 104 bytes
      // become 100 with a fresh header.
      const auto h = Header(kApplicationData, body.size());
      body.insert(body.begin(), h.begin(), h.end());
      return body;
    }
    // Records without a valid mark reach the TLS client unchanged. The handshake may then succeed
    // while verified stays false, which NewShadowTLS tests at the end.
    return std::move(r.raw);
  }

  std::shared_ptr<RecordReader> reader_;
  std::shared_ptr<ClientState> state_;
  Bytes out_;
  size_t off_ = 0;
};

// Drops TLS 1.3 from the versions the hello offers.
void OfferTls12Only(tls::PreparedHello& hello) {
  for (auto& e : hello.extensions) {
    if (e.type != tls::kExtSupportedVersions) continue;
    std::erase(e.values, std::uint16_t{0x0304});
  }
}

}  // namespace

// The option is held by reference and read again after the handshake, so the caller must keep it
// alive until the task completes.
Task<Result<net::NetConnPtr>> NewShadowTLS(ContextPtr ctx, net::NetConnPtr conn, const ShadowTLSOption& option) {
  if (option.Version < 1 || option.Version > 3) {
    co_return Fail(Errorf("shadow-tls: unknown protocol version: %d", option.Version));
  }
  auto base = std::make_shared<component::ca::TLSConfig>();
  base->server_name = option.Host;
  base->insecure_skip_verify = option.SkipCertVerify;
  base->next_protos = option.ALPN;
  auto completed = component::ca::GetTLSConfig(
      component::ca::Option{base, option.Fingerprint, false, option.Certificate, option.PrivateKey});
  if (!completed.has_value()) co_return Fail(completed.error());
  auto settings = tls::UConfig(**completed);
  // 0x0303 is TLS 1.2. Version 1 also takes it as the maximum; versions 2 and 3 leave the maximum
  // alone.
  settings->min_version = 0x0303;
  if (option.Version == 1) settings->max_version = 0x0303;

  // The browser hello of the entry's fingerprint; without one, Chrome's of
  // version 120 (the TLS client always sends a browser's hello).
  tls::HelloIdentity id = tls::GetFingerprint(option.ClientFingerprint, "").first;
  // Version 2 also replaces Chrome 133 with 120, while versions 1 and 3 keep it.
  if (id.Empty() || (option.Version == 2 && id == tls::HelloIdentity{"Chrome", "133", {}, {}})) {
    id = {"Chrome", "120", {}, {}};
  }

  auto state = std::make_shared<ClientState>(ClientState{option.Version, option.Password, {}, {}, {}, false});
  // Has to exist before the first record is read, because Take uses it unchecked.
  if (option.Version == 2) state->handshake_hmac.emplace(option.Password);
  if (option.Version == 3) {
    // Copied so that the hook holds its own password and does not lean on the option.
    const std::string password = option.Password;
    settings->seal_hello = [password](tls::Bytes& hello, const std::vector<std::unique_ptr<tls::KeyShare>>&) {
      // The byte before the session id is its length. Anything but 32, or a hello that ends too
      // early, would make the writes below hit other fields.
      if (hello.size() < kSessionIdAt + 32 || hello[kSessionIdAt - 1] != 32) {
        return Error::New("shadow-tls: the hello has no 32-byte session id");
      }
      std::uint8_t* sid = hello.data() + kSessionIdAt;
      RAND_bytes(sid, 28);
      // The tag is computed over the hello with its own four bytes at zero, after the 28 random
      // ones are in place. Whoever checks it must zero the same four bytes first.
      std::memset(sid + 28, 0, 4);
      const auto tag = SessionIdTag(password, hello);
      std::memcpy(sid + 28, tag.data(), 4);
      return Error();
    };
  }
  auto hs = std::make_shared<HandshakeConn>(conn, state);
  auto client = tls::UConn::New(hs, settings, id);
  if (!client.has_value()) co_return Fail(client.error());
  if (option.ALPN.size() == 1 && option.ALPN[0] == "http/1.1") {
    if (Error e = tls::BuildWebsocketHandshakeState(**client)) co_return Fail(e);
  } else if (Error e = (*client)->BuildHandshakeState()) {
    co_return Fail(e);
  }
  // The hello exists only once the state is built, and the edit must come before Handshake sends
  // it.
  if (option.Version == 1) OfferTls12Only((*client)->Hello());

  auto guard = net::SetupContextForConn(ctx, conn);
  Error err = co_await (*client)->Handshake();
  // The guard is given the error by pointer, so the result is tested only after it is done.
  co_await guard.Done(&err);
  if (err) co_return Fail(err);

  const auto& reader = hs->Reader();
  switch (option.Version) {
    case 1:
      // The reader may have buffered bytes past the last handshake record; without handing them on
      // they would be lost.
      co_return net::NewCachedConn(conn, reader->TakeRest());
    case 2: {
      // The digest covers every record read in the handshake, and its first 8 bytes sign the first
      // frame written. The same HMAC goes along so that V2Conn can keep hashing until the server's
      // data begins.
      const auto digest = state->handshake_hmac->Digest();
      co_return std::make_shared<V2Conn>(reader, Bytes(digest.begin(), digest.begin() + 8), *state->handshake_hmac);
    }
    default:
      // A verified record implies that server_random and server_mark are set, so the lines below
      // may use them.
      if (!state->verified) co_return Fail(Error::New("shadow-tls: the server did not prove the password"));
      if ((*client)->Version() != 0x0304) co_return Fail(Error::New("shadow-tls: version 3 needs TLS 1.3"));
      // Reading is keyed with "S" and writing with "C". The handshake mark continues as the skip
      // HMAC for relayed records that are still to come.
      co_return std::make_shared<V3Conn>(reader, V3Hmac(option.Password, state->server_random, "S"),
                                         V3Hmac(option.Password, state->server_random, "C"), *state->server_mark);
  }
}

}  // namespace harlix::transport::shadowtls
