// RSA logins signed with SHA-2. Debian's libssh2 1.10 signs an RSA login
// only as "ssh-rsa" (SHA-1), which OpenSSH 8.8 and later refuse by default;
// this signs it as "rsa-sha2-512" or "rsa-sha2-256" (RFC 8332) through
// libssh2's signing callback, with the key held by libcrypto.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;

namespace harlix::adapter::outbound {

using RsaKeyPtr = std::shared_ptr<EVP_PKEY>;

// The RSA key in `text`: PEM (PKCS#1 or PKCS#8, encrypted or not) or the
// OpenSSH form without a passphrase. Null for any other key type, for text
// that does not parse, and for a passphrase-protected OpenSSH key (its key
// derivation, bcrypt-pbkdf, is in neither libcrypto nor libsodium), which
// then logs in through libssh2 as "ssh-rsa" alone.
RsaKeyPtr ReadRsaKey(const std::string& text, const std::string& passphrase);

// Whether `text` is an RSA key in the OpenSSH form (its public part is
// readable without the passphrase).
bool IsOpenSshRsa(const std::string& text);

// The public key's wire form with `algorithm` as its type name (e, then n).
// A server that knows RFC 8332 reads the key type from the algorithm name;
// libssh2 1.10 takes the name it offers from the blob's first string.
std::vector<unsigned char> RsaPublicBlob(EVP_PKEY* key, std::string_view algorithm);

// The signature algorithms tried, in order.
inline constexpr std::string_view kRsaSha2Algorithms[] = {"rsa-sha2-512", "rsa-sha2-256"};

// Logs `user` in with `key` over the handshaken `session`, offering each of
// kRsaSha2Algorithms in turn; the algorithm accepted, or empty when the
// server refused both (libssh2's last error then says why).
std::string RsaSha2Login(LIBSSH2_SESSION* session, const std::string& user, EVP_PKEY* key);

}  // namespace harlix::adapter::outbound
