#include "Harlix/component/tls/server.h"

#include <openssl/crypto.h>

#include <cstring>
#include <deque>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/relay.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/shadowtls/data_conn.h"
#include "Harlix/transport/shadowtls/shadowtls.h"

namespace harlix::transport::shadowtls {
namespace {

// The handshake server's side of the relay, run as its own task: records
// from the handshake server go to the client, each passed through
// `forward` (which may change it and says whether the relay goes on after
// it). It ends when the handshake server's connection fails or closes.
struct Downstream {
  Event done;
  Error err;
};
using Forward = std::function<bool(Record& r)>;

Task<void> RelayDown(std::shared_ptr<Downstream> down, std::shared_ptr<RecordReader> hs, net::NetConnPtr client,
                     Forward forward) {
  for (;;) {
    auto r = co_await hs->Next();
    if (!r.has_value()) {
      down->err = r.error();
      break;
    }
    const bool more = forward(*r);
    if (Error e = co_await net::WriteAll(*client, std::as_bytes(std::span(r->raw)))) {
      down->err = e;
      break;
    }
    if (!more) break;
  }
  down->done.Set();
}

// Hands every remaining byte both ways once the client proved nothing.
Task<Result<Accepted>> Fallback(std::shared_ptr<RecordReader> client, net::NetConnPtr hs) {
  auto rest = client->TakeRest();
  if (!rest.empty()) (void)co_await net::WriteAll(*hs, rest);
  co_await net::Relay(client->Conn(), hs);
  co_return Fail(ErrFallback());
}

// The server random and whether TLS 1.3 was chosen, from a ServerHello
// record; false when the record is not one.
bool ReadServerHello(const Record& r, Bytes* random, bool* tls13) {
  const auto p = r.Payload();
  if (r.Type() != kHandshake || p.size() < 4 + 2 + 32 + 1 || p[0] != 2) return false;
  random->assign(p.begin() + 6, p.begin() + 38);
  size_t at = 38;
  const size_t sid = p[at];
  at += 1 + sid + 2 + 1;
  *tls13 = false;
  if (at + 2 > p.size()) return true;
  const size_t end = std::min(p.size(), at + 2 + (size_t(p[at]) << 8 | p[at + 1]));
  at += 2;
  while (at + 4 <= end) {
    const unsigned type = unsigned(p[at]) << 8 | p[at + 1];
    const size_t len = size_t(p[at + 2]) << 8 | p[at + 3];
    at += 4;
    if (type == 43 && len == 2 && at + 2 <= end && p[at] == 3 && p[at + 1] == 4) *tls13 = true;
    at += len;
  }
  return true;
}

// The user whose password signs the hello's session id.
const User* HelloUser(const ServerConfig& config, std::span<const std::uint8_t> hello) {
  if (hello.size() < kSessionIdAt + 32 || hello[kSessionIdAt - 1] != 32) return nullptr;
  Bytes zeroed(hello.begin(), hello.end());
  std::memset(zeroed.data() + kSessionIdAt + 28, 0, 4);
  for (const auto& u : config.users) {
    const auto tag = SessionIdTag(u.password, zeroed);
    if (CRYPTO_memcmp(tag.data(), hello.data() + kSessionIdAt + 28, 4) == 0) return &u;
  }
  return nullptr;
}

// What the relay of the client's records does with one: hands it to the
// handshake server (and goes on, or stops after it), or takes it as the
// first data frame, whose payload it keeps.
struct Step {
  enum Kind { kForward, kForwardLast, kData } kind = kForward;
  Bytes first;
};
using Judge = std::function<Step(const Record& r)>;

Task<Result<Bytes>> RelayUp(RecordReader& client, net::NetConn& hs, const Judge& judge) {
  for (;;) {
    auto r = co_await client.Next();
    if (!r.has_value()) co_return Fail(r.error());
    Step step = judge(*r);
    if (step.kind == Step::kData) co_return std::move(step.first);
    if (Error e = co_await net::WriteAll(hs, std::as_bytes(std::span(r->raw)))) co_return Fail(e);
    if (step.kind == Step::kForwardLast) co_return Bytes();
  }
}

}  // namespace

// How long version 1 waits for the handshake server's Finished after the
// client's.
constexpr Duration kFinishedWait = std::chrono::seconds(10);

const Error& ErrFallback() {
  static const Error e = Error::New("shadow-tls: fallback connection");
  return e;
}

Error CheckServerConfig(const ServerConfig& config) {
  if (config.version < 1 || config.version > 3) return Errorf("unknown protocol version: %d", config.version);
  if (config.version == 3 && config.users.empty()) return Error::New("missing users");
  return Error();
}

Task<Result<Accepted>> Serve(ContextPtr ctx, net::NetConnPtr conn, const ServerConfig& config) {
  auto client = std::make_shared<RecordReader>(conn);
  auto hello_record = co_await client->Next();
  if (!hello_record.has_value()) co_return Fail(hello_record.error());
  if (hello_record->Type() != kHandshake) co_return Fail(ErrBadRecord());
  const auto hello_message = hello_record->Payload();
  auto hello = component::tls::ParseClientHello(hello_message);
  const std::string server_name = hello.has_value() ? hello->server_name : "";

  Accepted accepted;
  std::string password = config.password;
  const User* user = nullptr;
  if (config.version == 3) {
    user = HelloUser(config, hello_message);
    if (user) {
      accepted.user = user->name;
      password = user->password;
    }
  }
  // Named first: GCC 12 destroys a temporary made inside a co_await
  // expression twice.
  std::string dial_name = config.version > 1 ? server_name : "";
  auto hs = co_await config.dial(ctx, std::move(dial_name), user != nullptr);
  if (!hs.has_value()) co_return Fail(hs.error());
  net::NetConnPtr hs_conn = *hs;
  if (Error e = co_await net::WriteAll(*hs_conn, std::as_bytes(std::span(hello_record->raw)))) {
    hs_conn->Close();
    co_return Fail(e);
  }
  if (config.version == 3 && !user) {
    log::Warnln("client hello verify failed");
    co_return co_await Fallback(client, hs_conn);
  }

  auto hs_reader = std::make_shared<RecordReader>(hs_conn);
  auto down = std::make_shared<Downstream>();
  Forward forward;
  Judge judge;
  // Filled by the version's rules below; read once the relay ended.
  struct V2State {
    std::optional<RunningHmac> hmac;
    std::deque<std::array<std::uint8_t, 8>> seen;  // the digest after each record relayed
  };
  auto v2 = std::make_shared<V2State>();
  Bytes server_random;
  std::shared_ptr<RunningHmac> mark, client_mark;

  switch (config.version) {
    case 1: {
      // Each side's handshake ends with its ChangeCipherSpec and the one
      // handshake record (Finished) after it; the client's bytes after its
      // own are the data.
      auto server_ccs = std::make_shared<bool>(false);
      forward = [server_ccs](Record& r) {
        if (r.Type() == kChangeCipherSpec) *server_ccs = true;
        return !(*server_ccs && r.Type() == kHandshake);
      };
      auto client_ccs = std::make_shared<bool>(false);
      judge = [client_ccs](const Record& r) {
        if (r.Type() == kChangeCipherSpec) *client_ccs = true;
        return Step{*client_ccs && r.Type() == kHandshake ? Step::kForwardLast : Step::kForward, {}};
      };
      break;
    }
    case 2: {
      v2->hmac.emplace(password);
      forward = [v2](Record& r) {
        v2->hmac->Update(r.raw);
        const auto d = v2->hmac->Digest();
        std::array<std::uint8_t, 8> first;
        std::memcpy(first.data(), d.data(), 8);
        v2->seen.push_back(first);
        if (v2->seen.size() > 64) v2->seen.pop_front();
        return true;
      };
      judge = [v2](const Record& r) {
        const auto p = r.Payload();
        if (r.Type() != kApplicationData || p.size() < 8) return Step{};
        for (const auto& s : v2->seen) {
          if (CRYPTO_memcmp(s.data(), p.data(), 8) == 0) return Step{Step::kData, Bytes(p.begin() + 8, p.end())};
        }
        return Step{};
      };
      break;
    }
    default: {
      auto sh = co_await hs_reader->Next();
      if (!sh.has_value()) {
        hs_conn->Close();
        co_return Fail(sh.error());
      }
      bool tls13 = false;
      if (!ReadServerHello(*sh, &server_random, &tls13) || !tls13) {
        // Only a TLS 1.3 handshake can carry the marks: the client is
        // handed to the handshake server whole.
        (void)co_await net::WriteAll(*conn, std::as_bytes(std::span(sh->raw)));
        if (config.strict_mode) {
          hs_conn->Close();
          co_return Fail(Error::New("shadow-tls: the handshake server did not choose TLS 1.3"));
        }
        co_return co_await Fallback(client, hs_conn);
      }
      if (Error e = co_await net::WriteAll(*conn, std::as_bytes(std::span(sh->raw)))) {
        hs_conn->Close();
        co_return Fail(e);
      }
      mark = std::make_shared<RunningHmac>(V3Hmac(password, server_random, ""));
      client_mark = std::make_shared<RunningHmac>(V3Hmac(password, server_random, "C"));
      forward = [mark, pw = password, server_random](Record& r) {
        if (r.Type() != kApplicationData) return true;
        Bytes body(r.raw.begin() + kHeaderSize, r.raw.end());
        Mask(pw, server_random, body);
        mark->Update(body);
        const auto d = mark->Digest();
        const auto h = Header(kApplicationData, body.size() + 4);
        r.raw.assign(h.begin(), h.end());
        r.raw.insert(r.raw.end(), d.begin(), d.begin() + 4);
        r.raw.insert(r.raw.end(), body.begin(), body.end());
        return true;
      };
      judge = [client_mark](const Record& r) {
        const auto p = r.Payload();
        if (r.Type() != kApplicationData || p.size() < 4 || !Verify(*client_mark, p.subspan(4), p.first(4))) {
          return Step{};
        }
        client_mark->Update(p.subspan(4));
        return Step{Step::kData, Bytes(p.begin() + 4, p.end())};
      };
      break;
    }
  }

  // The relay down is this call's: every way out below waits for its end.
  TaskGroup relay;
  relay.Spawn(RelayDown(down, hs_reader, conn, std::move(forward)), "shadow-tls relay");
  auto first = co_await RelayUp(*client, *hs_conn, judge);
  if (!first.has_value()) {
    hs_conn->Close();
    co_await down->done.Wait();
    co_return Fail(first.error());
  }
  if (config.version == 1) {
    // The handshake server's Finished reaches the client before the client
    // sends data; the relay down ends with it. A handshake server that
    // never sends it is given up on.
    const bool finished = co_await down->done.Wait(RuntimeNow() + kFinishedWait);
    if (!finished) {
      hs_conn->Close();
      co_await down->done.Wait();
    }
    hs_conn->Close();
    accepted.conn = net::NewCachedConn(conn, client->TakeRest());
    co_return accepted;
  }
  // The client's first data came: nothing more of the handshake server
  // goes to it.
  hs_conn->Close();
  co_await down->done.Wait();
  if (config.version == 2) {
    const auto d = v2->hmac->Digest();
    accepted.conn = std::make_shared<V2Conn>(client, Bytes(d.begin(), d.begin() + 8), std::nullopt, std::move(*first));
  } else {
    accepted.conn = std::make_shared<V3Conn>(client, *client_mark, V3Hmac(password, server_random, "S"), std::nullopt,
                                             std::move(*first));
  }
  co_return accepted;
}

}  // namespace harlix::transport::shadowtls
