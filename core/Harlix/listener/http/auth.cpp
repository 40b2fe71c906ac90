/*
 * Decides whether a proxy request may pass, from its Proxy-Authorization field. Authenticate hands
 * the text behind "Basic " to DecodeBasicProxyAuthorization, which undoes the Base64 and splits
 * user from password, and the authenticator then judges the pair. The outcome carries the user
 * name and, when the request may not pass, the answer to send back.
 */
#include <array>

#include "Harlix/common/errors/format.h"
#include "Harlix/listener/http/server.h"
#include "Harlix/log/log.h"

namespace harlix::listener::http {
namespace {

// Standard Base64 with padding; nothing else is accepted.
Result<std::string> DecodeBase64(std::string_view in) {
  // Maps a byte to its 6-bit value, and to -1 outside the alphabet, '=' included; built once, on
  // the first call.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return Fail(Errorf("illegal base64 data at input byte %d", in.size() / 4 * 4));
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      const bool last_group = i + 4 == in.size();
      // '=' is padding only as the last character or the last two of the input. In "dT=w" it falls
      // through to the table and fails at byte 2.
      if (c == '=' && last_group && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0 || pad > 0) return Fail(Errorf("illegal base64 data at input byte %d", i + k));
    }
    // "dTpw" gives 29, 19, 41 and 48, joined to 0x753a70: the bytes of "u:p". Each '=' takes one
    // byte off the end.
    const std::uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credential) {
  auto plain = DecodeBase64(credential);
  if (!plain) return Fail(plain.error());
  // The first colon splits, so a password may hold colons itself: "u:p:x" is user "u" with
  // password "p:x".
  const size_t colon = plain->find(':');
  if (colon == std::string::npos) return Fail(Error::New("invalid login", ErrorKind::kInvalid));
  return std::make_pair(plain->substr(0, colon), plain->substr(colon + 1));
}

AuthOutcome Authenticate(const RequestHead& req, const component::auth::AuthenticatorPtr& auth,
                         const std::string& client) {
  const std::string header = req.header.Get("Proxy-Authorization");
  const bool has_credential = header.size() > 5 && header.starts_with("Basic ");
  AuthOutcome out;
  if (!has_credential && auth) {
    out.refusal = Answer(req, 407);
    out.refusal->header.Add("Proxy-Authenticate", "Basic");
    return out;
  }
  auto decoded = has_credential ? DecodeBasicProxyAuthorization(std::string_view(header).substr(6))
                                : Result<std::pair<std::string, std::string>>(Fail(Error::New("no credential")));
  // Set before the check, so the user is named even when no authenticator is in force, and on a
  // refusal too.
  if (decoded) out.user = decoded->first;
  if (!auth || (decoded && auth->Verify(decoded->first, decoded->second))) {
    log::Debugln("Auth success from %s -> %s", client, out.user);
    return out;
  }
  // The password is never logged.
  log::Infoln("Auth failed from %s", client);
  out.refusal = Answer(req, 403);
  return out;
}

}  // namespace harlix::listener::http
