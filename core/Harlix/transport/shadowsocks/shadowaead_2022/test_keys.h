// Keys and clocks for the 2022 tests.
#pragma once

#include <chrono>
#include <string>

#include "Harlix/transport/shadowsocks/shadowaead_2022/cipher.h"

namespace harlix::transport::shadowsocks::shadowaead_2022::testing {

inline constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
inline constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kOtherKey32 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

inline constexpr const char* kMethods[] = {"2022-blake3-aes-128-gcm",       "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
                                           "2022-blake3-aes-128-ccm",       "2022-blake3-aes-256-ccm"};

// The digits "128" in the method name decide the choice: "2022-blake3-aes-128-ccm" gets kKey16,
// while the aes-256 and both ChaCha names get kKey32.
inline const char* KeyFor(std::string_view method) {
  return method.find("128") != std::string_view::npos ? kKey16 : kKey32;
}

// The method keyed for tests, its clock shifted by `skew`.
inline CipherPtr Make(std::string_view method, std::chrono::seconds skew = {}, const char* key = nullptr) {
  // The lambda copies `skew` and reads the system clock on each call, so a skew of 30 s stays 30 s
  // ahead as time passes, even after Make has returned.
  auto c = Cipher::New(method, key ? key : KeyFor(method), [skew] { return std::chrono::system_clock::now() + skew; });
  // A rejected key or method turns into a null pointer and its error is dropped, so callers test
  // the pointer.
  return c.has_value() ? *c : nullptr;
}

}  // namespace harlix::transport::shadowsocks::shadowaead_2022::testing
