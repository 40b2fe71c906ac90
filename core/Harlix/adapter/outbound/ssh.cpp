#include "Harlix/adapter/outbound/ssh.h"

#include <fcntl.h>
#include <libssh2.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/convert/base64.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/handshake.h"
#include "Harlix/common/net/relay.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::outbound {

namespace {

namespace conv = common::convert;

// The first string of an SSH key's wire encoding: the key type.
std::string WireKeyType(std::string_view wire) {
  if (wire.size() < 4) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(wire.data());
  const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
  if (n > wire.size() - 4) return {};
  return std::string(wire.substr(4, n));
}

// Server keys seen by adapters without configured host keys, by server
// address: the first one is kept for the life of the process.
std::mutex g_pinned_mu;
std::map<std::string, std::string> g_pinned;

void InitLibrary() {
  static const int rc = libssh2_init(0);
  (void)rc;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of `data` to a descriptor the caller knows has room (a fresh
// socket pair); best effort.
void WriteSmall(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(std::size_t(n));
  }
}

constexpr std::size_t kChunk = 32 * 1024;

}  // namespace

// One SSH client connection. libssh2 runs on a thread of its own over one
// end of a socket pair; the engine pumps the other end to the connection it
// dialled (so dialer-proxy chains apply), and every proxied connection is
// another socket pair whose far end the thread relays to its channel.
class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  SshSession(SshConfig config, std::string server) : config_(std::move(config)), server_(std::move(server)) {}
  ~SshSession() {
    if (lib_fd_ >= 0) ::close(lib_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // Starts the thread over `lib_fd` (the thread's end of the bridge) with
  // `carrier`, the dialled connection, closed when the session ends.
  Error Start(int lib_fd, net::NetConnPtr carrier) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno(errno);
    // From here on the session owns the descriptor.
    lib_fd_ = lib_fd;
    carrier_ = std::move(carrier);
    std::thread([self = shared_from_this()] { self->Run(); }).detach();
    return Error();
  }

  // Blocks until the handshake and the login end; their error or success.
  Error WaitReady() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return ready_; });
    return handshake_error_;
  }

  // Hands `fd` (the thread's end of a socket pair) to the thread, which
  // opens a channel to host:port, writes one status byte (0: open; 1: the
  // failure text follows) and then relays. False when the session ended.
  bool Open(std::string host, int port, int fd) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return false;
      requests_.push_back(Request{std::move(host), port, fd});
    }
    Wake();
    return true;
  }

  void Stop() {
    stop_ = true;
    Wake();
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  struct Request {
    std::string host;
    int port;
    int fd;
  };
  struct Channel {
    LIBSSH2_CHANNEL* ch = nullptr;
    int fd = -1;
    std::string to_ch, to_fd;  // bytes waiting for the channel / the socket
    bool fd_eof = false;       // the engine side finished sending
    bool eof_sent = false;
    bool ch_eof = false;  // the server side finished sending
    bool hup = false;     // the engine closed both directions
    bool dead = false;
  };

  void Wake() {
    const char b = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }

  std::string LastError() {
    char* msg = nullptr;
    int len = 0;
    libssh2_session_last_error(session_, &msg, &len, 0);
    return msg ? std::string(msg, std::size_t(len)) : std::string("ssh failure");
  }

  Error Handshake() {
    libssh2_session_set_blocking(session_, 1);
    libssh2_session_banner_set(session_, config_.client_version.c_str());
    if (!config_.host_key_algorithms.empty() &&
        libssh2_session_method_pref(session_, LIBSSH2_METHOD_HOSTKEY, config_.host_key_algorithms.c_str()) != 0) {
      return Errorf("ssh: host key algorithms: %s", LastError());
    }
    if (libssh2_session_handshake(session_, lib_fd_) != 0) return Errorf("ssh: handshake: %s", LastError());
    std::size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session_, &len, &type);
    if (!key) return Errorf("ssh: no host key: %s", LastError());
    const std::string wire(key, len);
    bool accepted = false;
    if (config_.host_keys.empty()) {
      std::lock_guard lk(g_pinned_mu);
      auto [it, fresh] = g_pinned.emplace(server_, wire);
      accepted = it->second == wire;
      if (fresh) {
        log::Warnln("[SSH] %s: no host-key configured; pinning the server's %s key for this run", server_,
                    WireKeyType(wire));
      }
    } else {
      for (const auto& k : config_.host_keys) accepted = accepted || k == wire;
    }
    if (!accepted) {
      return Errorf("host key mismatch, server send :%s %s", WireKeyType(wire),
                    conv::EncodeBase64With(wire, conv::Base64Alphabet::kStd, true));
    }
    std::string failures;
    if (!config_.private_key.empty()) {
      if (config_.rsa_key && !RsaSha2Login(session_, config_.user, config_.rsa_key.get()).empty()) return Error();
      // libssh2's own login: every other key type, and RSA as "ssh-rsa" for
      // servers that only know SHA-1.
      const int rc = libssh2_userauth_publickey_frommemory(
          session_, config_.user.data(), config_.user.size(), nullptr, 0, config_.private_key.data(),
          config_.private_key.size(), config_.passphrase.empty() ? nullptr : config_.passphrase.c_str());
      if (rc == 0) return Error();
      failures = "publickey: " + LastError();
      if (config_.rsa_key) {
        failures += " (the RSA key was offered as rsa-sha2-512, rsa-sha2-256 and ssh-rsa)";
      } else if (config_.openssh_rsa) {
        failures +=
            " (an RSA key in the OpenSSH form with a passphrase signs only as ssh-rsa, which OpenSSH 8.8 and later"
            " refuse by default; store it in PEM form: ssh-keygen -p -m PEM)";
      }
    }
    if (!config_.password.empty()) {
      const int rc = libssh2_userauth_password_ex(session_, config_.user.data(), unsigned(config_.user.size()),
                                                  config_.password.data(), unsigned(config_.password.size()), nullptr);
      if (rc == 0) return Error();
      if (!failures.empty()) failures += "; ";
      failures += "password: " + LastError();
    }
    if (failures.empty()) failures = "no authentication method";
    return Errorf("ssh: unable to authenticate: %s", failures);
  }

  void Run() {
    session_ = libssh2_session_init();
    Error err = session_ ? Handshake() : Error::New("ssh: cannot make a session");
    {
      std::lock_guard lk(mu_);
      handshake_error_ = err;
      ready_ = true;
      if (err) ended_ = true;
    }
    cv_.notify_all();
    if (!err) {
      libssh2_session_set_blocking(session_, 0);
      Loop();
    }
    std::deque<Request> left;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      left.swap(requests_);
    }
    for (auto& r : left) {
      WriteSmall(r.fd, std::string("\1ssh: connection closed"));
      ::close(r.fd);
    }
    for (auto& c : channels_) {
      if (c.ch) libssh2_channel_free(c.ch);
      ::close(c.fd);
    }
    channels_.clear();
    if (session_) libssh2_session_free(session_);
    session_ = nullptr;
    ::shutdown(lib_fd_, SHUT_RDWR);
    carrier_->Close();
  }

  // True when the session's socket is known to be finished or broken.
  static bool Fatal(int rc) {
    return rc == LIBSSH2_ERROR_SOCKET_SEND || rc == LIBSSH2_ERROR_SOCKET_RECV ||
           rc == LIBSSH2_ERROR_SOCKET_DISCONNECT || rc == LIBSSH2_ERROR_SOCKET_TIMEOUT || rc == LIBSSH2_ERROR_TIMEOUT;
  }

  // One pending open at a time: libssh2 keeps the open's state in the session.
  bool StepOpen(bool& broken) {
    if (!opening_) {
      std::lock_guard lk(mu_);
      if (requests_.empty()) return false;
      opening_ = std::move(requests_.front());
      requests_.pop_front();
    }
    LIBSSH2_CHANNEL* ch =
        libssh2_channel_direct_tcpip_ex(session_, opening_->host.c_str(), opening_->port, "127.0.0.1", 22);
    if (!ch) {
      const int rc = libssh2_session_last_errno(session_);
      if (rc == LIBSSH2_ERROR_EAGAIN) return false;
      WriteSmall(opening_->fd, "\1" + LastError());
      ::close(opening_->fd);
      opening_.reset();
      broken = broken || Fatal(rc);
      return true;
    }
    WriteSmall(opening_->fd, std::string(1, '\0'));
    Channel c;
    c.ch = ch;
    c.fd = opening_->fd;
    channels_.push_back(std::move(c));
    opening_.reset();
    return true;
  }

  // Moves what can move without waiting; true on any progress.
  bool StepChannel(Channel& c, bool& broken) {
    bool progress = false;
    char buf[kChunk];
    if (c.to_ch.empty() && !c.fd_eof) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.to_ch.assign(buf, std::size_t(n));
        progress = true;
      } else if (n == 0) {
        c.fd_eof = true;
        progress = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        c.dead = true;
      }
    }
    if (!c.to_ch.empty()) {
      const ssize_t w = libssh2_channel_write(c.ch, c.to_ch.data(), c.to_ch.size());
      if (w > 0) {
        c.to_ch.erase(0, std::size_t(w));
        progress = true;
      } else if (w != LIBSSH2_ERROR_EAGAIN && w < 0) {
        c.dead = true;
        broken = broken || Fatal(int(w));
      }
    }
    if (c.to_ch.empty() && c.fd_eof && !c.eof_sent) {
      const int rc = libssh2_channel_send_eof(c.ch);
      if (rc == 0) {
        c.eof_sent = true;
        progress = true;
      } else if (rc != LIBSSH2_ERROR_EAGAIN) {
        c.dead = true;
        broken = broken || Fatal(rc);
      }
    }
    if (c.to_fd.empty() && !c.ch_eof) {
      const ssize_t r = libssh2_channel_read(c.ch, buf, sizeof buf);
      if (r > 0) {
        c.to_fd.assign(buf, std::size_t(r));
        progress = true;
      } else if (r == 0 || (r == LIBSSH2_ERROR_EAGAIN && libssh2_channel_eof(c.ch))) {
        if (libssh2_channel_eof(c.ch)) {
          c.ch_eof = true;
          ::shutdown(c.fd, SHUT_WR);
          progress = true;
        }
      } else if (r != LIBSSH2_ERROR_EAGAIN) {
        c.dead = true;
        broken = broken || Fatal(int(r));
      }
    }
    if (!c.to_fd.empty()) {
      const ssize_t n = ::send(c.fd, c.to_fd.data(), c.to_fd.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.to_fd.erase(0, std::size_t(n));
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        c.dead = true;
      }
    }
    return progress;
  }

  // Frees finished channels; a free the library cannot finish yet is tried
  // again on the next round.
  bool Reap() {
    bool progress = false;
    for (auto it = channels_.begin(); it != channels_.end();) {
      // A channel ends when both directions have, or when the engine has
      // closed its end and everything it sent has gone out.
      const bool done = it->dead || (it->eof_sent && (it->hup || (it->ch_eof && it->to_fd.empty())));
      if (!done) {
        ++it;
        continue;
      }
      if (it->fd >= 0) {
        ::close(it->fd);
        it->fd = -1;
      }
      if (libssh2_channel_free(it->ch) == LIBSSH2_ERROR_EAGAIN) {
        ++it;
        continue;
      }
      it = channels_.erase(it);
      progress = true;
    }
    return progress;
  }

  void Loop() {
    while (!stop_) {
      bool broken = false;
      bool progress = StepOpen(broken);
      for (auto& c : channels_) {
        if (c.fd >= 0 && !c.dead) progress = StepChannel(c, broken) || progress;
      }
      progress = Reap() || progress;
      if (broken) return;
      if (progress) continue;
      std::vector<pollfd> fds;
      fds.push_back({wake_[0], POLLIN, 0});
      short sess = POLLRDHUP;
      if (!channels_.empty() || opening_) {
        sess |= POLLIN;
        if (libssh2_session_block_directions(session_) & LIBSSH2_SESSION_BLOCK_OUTBOUND) sess |= POLLOUT;
      }
      fds.push_back({lib_fd_, sess, 0});
      std::vector<Channel*> polled;
      for (auto& c : channels_) {
        if (c.fd < 0 || c.dead || c.hup) continue;
        short ev = 0;
        if (c.to_ch.empty() && !c.fd_eof) ev |= POLLIN;
        if (!c.to_fd.empty()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
        polled.push_back(&c);
      }
      // A round without progress has asked every channel, so nothing waits
      // inside the library; the time limit is only a safety net.
      ::poll(fds.data(), fds.size(), 1000);
      for (std::size_t i = 0; i < polled.size(); ++i) {
        // The engine closed its end entirely: the channel goes too, so the
        // server lets go of the destination.
        if (fds[i + 2].revents & POLLHUP) polled[i]->hup = true;
      }
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        // The server has finished sending: with no channel left to read
        // what it sent last, the session is over.
        if (channels_.empty() && !opening_) return;
        char b;
        const ssize_t n = ::recv(lib_fd_, &b, 1, MSG_PEEK);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      }
    }
  }

  const SshConfig config_;
  const std::string server_;
  int lib_fd_ = -1;
  int wake_[2] = {-1, -1};
  net::NetConnPtr carrier_;
  LIBSSH2_SESSION* session_ = nullptr;
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool ended_ = false;
  Error handshake_error_;
  std::deque<Request> requests_;

  // Thread-only state.
  std::optional<Request> opening_;
  std::vector<Channel> channels_;
};

namespace {

// The status the session thread writes first on a new channel's socket: one
// zero byte when the channel is open; otherwise one byte 1, the failure text
// and the end of the stream.
Task<Error> ReadOpenStatus(net::NetConn& c) {
  std::vector<std::byte> buf(512);
  std::span<std::byte> first(buf.data(), 1);
  Error err = co_await net::ReadFull(c, first);
  if (err) co_return err;
  if (buf[0] == std::byte{0}) co_return Error();
  std::string text;
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n.has_value()) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return Error::New(text);
}

}  // namespace

Error CheckPrivateKey(const std::string& text, const std::string& passphrase) {
  constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
  const auto begin = text.find(kOpenSshBegin);
  if (begin == std::string::npos) {
    // PEM forms (PKCS#1, SEC 1, PKCS#8, encrypted or not).
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), &BIO_free);
    // A null passphrase makes OpenSSL ask on the terminal; an empty one fails
    // an encrypted key instead.
    char* pass = const_cast<char*>(passphrase.c_str());
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass) : nullptr;
    if (!key) {
      return Error::New(passphrase.empty() ? "ssh: cannot read the private key (or it needs a passphrase)"
                                           : "ssh: cannot read the private key (or the passphrase is wrong)");
    }
    EVP_PKEY_free(key);
    return Error();
  }
  // The OpenSSH form: "openssh-key-v1\0", then the cipher name. Its
  // passphrase is checked at login.
  const auto body_at = begin + kOpenSshBegin.size();
  const auto end = text.find(kOpenSshEnd, body_at);
  std::string body;
  for (char ch : text.substr(body_at, end == std::string::npos ? std::string::npos : end - body_at)) {
    if (!std::isspace(static_cast<unsigned char>(ch))) body.push_back(ch);
  }
  auto raw = conv::DecodeBase64With(body, conv::Base64Alphabet::kStd, true);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (end == std::string::npos || !raw || raw->compare(0, kMagic.size(), kMagic) != 0) {
    return Error::New("ssh: cannot read the private key");
  }
  const std::string cipher = WireKeyType(std::string_view(*raw).substr(kMagic.size()));
  if (cipher.empty()) return Error::New("ssh: cannot read the private key");
  if (cipher != "none" && passphrase.empty()) return Error::New("ssh: this private key is passphrase protected");
  return Error();
}

Result<std::string> ParseAuthorizedKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  auto wire = conv::DecodeBase64With(b64, conv::Base64Alphabet::kStd, true);
  if (type.empty() || !wire || WireKeyType(*wire) != type) return Fail(Errorf("parse host key :%s", line));
  return *wire;
}

std::string RandomSshClientVersion() {
  const std::uint64_t r = common::utils::FastRand64();
  if (r & 1) return "SSH-2.0-OpenSSH_7." + std::to_string((r >> 1) % 10);
  return "SSH-2.0-OpenSSH_8." + std::to_string((r >> 1) % 9);
}

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option) {
  SshConfig config;
  config.user = option.username;
  for (std::size_t i = 0; i < option.host_key_algorithms.size(); ++i) {
    if (i) config.host_key_algorithms += ",";
    config.host_key_algorithms += option.host_key_algorithms[i];
  }
  if (!option.private_key.empty()) {
    if (option.private_key.find("PRIVATE KEY") != std::string::npos) {
      config.private_key = option.private_key;
    } else {
      const auto& paths = constant::Paths();
      const std::string path = paths.Resolve(option.private_key);
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
      std::ifstream in(path, std::ios::binary);
      if (!in) return Fail(Errorf("open %s: %w", path, Error::FromErrno(errno)));
      std::ostringstream text;
      text << in.rdbuf();
      config.private_key = text.str();
    }
    config.passphrase = option.private_key_passphrase;
    if (Error err = CheckPrivateKey(config.private_key, config.passphrase)) return Fail(err);
    config.rsa_key = ReadRsaKey(config.private_key, config.passphrase);
    config.openssh_rsa = IsOpenSshRsa(config.private_key);
  }
  config.password = option.password;
  for (const auto& line : option.host_key) {
    auto wire = ParseAuthorizedKey(line);
    if (!wire) return Fail(wire.error());
    config.host_keys.push_back(std::move(*wire));
  }
  config.client_version = RandomSshClientVersion();
  BaseOption base =
      BaseOptionFrom(option.name, option.server, option.port, constant::AdapterType::kSsh, false, option.basic);
  base.tfo = false;
  base.mptcp = false;
  return std::make_shared<Ssh>(std::move(base), std::move(option), std::move(config));
}

Ssh::Ssh(BaseOption base, SshOption option, SshConfig config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {
  InitLibrary();
}

Ssh::~Ssh() { Close(); }

constant::ProxyInfo Ssh::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.dialer_proxy = option_.basic.dialer_proxy;
  return info;
}

Error Ssh::Close() {
  std::shared_ptr<SshSession> s;
  {
    std::lock_guard lk(client_mu_);
    s = client_;
  }
  if (s) s->Stop();
  return Error();
}

Task<Result<std::shared_ptr<SshSession>>> Ssh::Connect(ContextPtr ctx, std::shared_ptr<constant::Dialer> dialer) {
  auto lock = co_await c_mutex_.Lock();
  {
    std::lock_guard lk(client_mu_);
    if (client_ && !client_->Ended()) co_return client_;
  }
  auto dialed = co_await dialer->DialContext(ctx, "tcp", Addr());
  if (!dialed.has_value()) co_return Fail(dialed.error());
  net::NetConnPtr carrier = *dialed;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    Error err = Error::FromErrno(errno);
    carrier->Close();
    co_return Fail(err);
  }
  SetNonBlocking(sv[0]);
  auto bridge = common::socket::TcpConn::FromConnected(sv[0], netip::AddrPort());
  if (!bridge.has_value()) {
    ::close(sv[1]);
    carrier->Close();
    co_return Fail(bridge.error());
  }
  auto session = std::make_shared<SshSession>(config_, Addr());
  if (Error err = session->Start(sv[1], carrier)) {
    ::close(sv[1]);
    (*bridge)->Close();
    carrier->Close();
    co_return Fail(err);
  }
  // The waiting task: the pump ends when either side does; then the session
  // stops and the adapter forgets it.
  std::weak_ptr<Base> weak = shared_from_this();
  sessions_.Spawn(
      [](net::NetConnPtr carrier, net::NetConnPtr bridge, std::shared_ptr<SshSession> session,
         std::weak_ptr<Base> weak) -> Task<void> {
        co_await net::Relay(carrier, bridge);
        session->Stop();
        auto self = std::static_pointer_cast<Ssh>(weak.lock());
        if (!self) co_return;
        auto guard = co_await self->c_mutex_.Lock();
        std::lock_guard lk(self->client_mu_);
        if (self->client_ == session) self->client_.reset();
      }(carrier, *bridge, session, weak),
      "ssh session");
  // The context bounds the handshake only.
  auto ctx_guard = net::SetupContextForConn(ctx, carrier);
  auto wait = [session] { return session->WaitReady(); };
  Error err = co_await RunBlocking(std::move(wait));
  co_await ctx_guard.Done(&err);
  if (err) {
    session->Stop();
    carrier->Close();
    co_return Fail(err);
  }
  std::lock_guard lk(client_mu_);
  client_ = session;
  co_return session;
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  std::shared_ptr<constant::Dialer> dialer =
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  if (!option_.basic.dialer_proxy.empty()) {
    auto pd = component::proxydialer::NewByName(option_.basic.dialer_proxy, dialer);
    if (!pd.has_value()) co_return Fail(pd.error());
    dialer = std::move(*pd);
  }
  auto session = co_await Connect(ctx, dialer);
  if (!session.has_value()) co_return Fail(session.error());
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) co_return Fail(Error::FromErrno(errno));
  SetNonBlocking(sv[0]);
  SetNonBlocking(sv[1]);
  const std::string host = metadata->host.empty() ? metadata->dst_ip.String() : metadata->host;
  if (!(*session)->Open(host, metadata->dst_port, sv[1])) {
    ::close(sv[0]);
    ::close(sv[1]);
    co_return Fail(Error::New("ssh: connection closed"));
  }
  auto conn = common::socket::TcpConn::FromConnected(sv[0], netip::AddrPort());
  if (!conn.has_value()) co_return Fail(conn.error());
  net::NetConnPtr c = *conn;
  auto guard = net::SetupContextForConn(ctx, c);
  Error err = co_await ReadOpenStatus(*c);
  co_await guard.Done(&err);
  if (err) {
    c->Close();
    co_return Fail(err);
  }
  co_return NewConn(c, *this);
}

}  // namespace harlix::adapter::outbound
