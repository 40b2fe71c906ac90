// The "ssh" outbound: TCP connections leave through an SSH server as
// "direct-tcpip" channels of one SSH connection the adapter shares between
// all of them. UDP is not offered.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/ssh_rsa.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::adapter::outbound {

struct SshOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string username;
  std::string password;
  std::string private_key;                       // "private-key": key text or a file path
  std::string private_key_passphrase;            // "private-key-passphrase"
  std::vector<std::string> host_key;             // "host-key": authorized-keys lines
  std::vector<std::string> host_key_algorithms;  // "host-key-algorithms"
};
HARLIX_STRUCTURE(SshOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(username, R"(proxy:"username")"), HARLIX_FIELD(password, R"(proxy:"password,omitempty")"),
                 HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"),
                 HARLIX_FIELD(private_key_passphrase, R"(proxy:"private-key-passphrase,omitempty")"),
                 HARLIX_FIELD(host_key, R"(proxy:"host-key,omitempty")"),
                 HARLIX_FIELD(host_key_algorithms, R"(proxy:"host-key-algorithms,omitempty")"))

// What the SSH handshake of an adapter uses.
struct SshConfig {
  std::string user;
  std::string private_key;  // key text; empty: no public-key login
  std::string passphrase;
  // The key when it is RSA and libcrypto can read it: its login is signed
  // with SHA-2 here, not by libssh2 (which signs RSA with SHA-1 only).
  RsaKeyPtr rsa_key;
  bool openssh_rsa = false;  // an RSA key in the OpenSSH form
  std::string password;      // empty: no password login
  // Wire encodings of the accepted server keys; empty: the first key seen
  // for the server address is pinned for the life of the process.
  std::vector<std::string> host_keys;
  std::string host_key_algorithms;  // comma-separated; empty: the library's defaults
  std::string client_version;       // "SSH-2.0-OpenSSH_..."
};

class SshSession;

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, SshConfig config);
  ~Ssh() override;

  // A "direct-tcpip" channel to the destination over the shared connection.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  // Closes the shared SSH connection when there is one.
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const SshConfig& Config() const { return config_; }

 private:
  // The shared session, connecting first when there is none.
  Task<Result<std::shared_ptr<SshSession>>> Connect(ContextPtr ctx, std::shared_ptr<constant::Dialer> dialer);

  SshOption option_;
  SshConfig config_;
  AsyncMutex c_mutex_;  // serialises connecting
  std::mutex client_mu_;
  std::shared_ptr<SshSession> client_;
  // The pump of each session, which ends when either side does.
  TaskGroup sessions_;
};

// Parses one authorized-keys line ("type base64 [comment]") into the key's
// wire encoding; "parse host key :<line>" when it does not read.
Result<std::string> ParseAuthorizedKey(const std::string& line);

// Reads a private key text as far as the login will: PEM keys in full
// (an encrypted one with `passphrase`), OpenSSH keys up to their cipher (an
// encrypted one needs a passphrase, checked at login).
Error CheckPrivateKey(const std::string& text, const std::string& passphrase);

// "SSH-2.0-OpenSSH_" then "7.<0-9>" or "8.<0-8>", drawn at random.
std::string RandomSshClientVersion();

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option);

}  // namespace harlix::adapter::outbound
