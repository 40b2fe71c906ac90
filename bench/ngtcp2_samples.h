// ngtcp2's GnuTLS sample programs and a loopback certificate for them: the
// peers the QUIC benchmarks measure our endpoint against.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/tunnel_e2e/child.h"

namespace harlix::bench {

struct Ngtcp2Samples {
  std::string cert, key, client, server;

  // Makes a certificate for localhost and 127.0.0.1 in `dir` and finds the
  // sample client and server; false when any of it is missing.
  bool Prepare(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    auto gen = e2e::Child::Start(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
        dir, dir / "gen.out", dir / "gen.err");
    if (!gen || gen->Wait(20s) != 0) return false;
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    client = e2e::FindProgram({"/usr/bin/gtlsclient"});
    server = e2e::FindProgram({"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver"});
    return !client.empty() && !server.empty();
  }
};

}  // namespace harlix::bench
