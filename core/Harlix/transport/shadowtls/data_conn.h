// The streams behind a ShadowTLS handshake, on both ends: version 2's
// application-data frames whose first one carries a handshake signature,
// and version 3's frames each signed with a running HMAC.
#pragma once

#include <memory>
#include <optional>

#include "Harlix/common/net/decorator.h"
#include "Harlix/transport/shadowtls/record.h"

namespace harlix::transport::shadowtls {

// Frames written as application-data records; read frames' payloads are
// delivered. Neither side is replaceable: the bytes beneath are framed.
class FramedConn : public net::PassThroughConn {
 public:
  explicit FramedConn(std::shared_ptr<RecordReader> reader)
      : PassThroughConn(reader->Conn()), reader_(std::move(reader)) {}
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 protected:
  // The payload a read record delivers (empty: none, read on); an error
  // ends the stream.
  virtual Result<Bytes> Open(const Record& r) = 0;
  // The bytes put in front of a frame's payload.
  virtual Bytes Sign(std::span<const std::uint8_t> payload) = 0;
  void SetPending(Bytes b) { pending_ = std::move(b); }

 private:
  std::shared_ptr<RecordReader> reader_;
  Bytes pending_;
  std::size_t off_ = 0;
};

// Version 2. `first_tag` signs the first frame written (none: no frame is
// signed); `match` (none: every frame is data) skips the records read
// until one starts with the first 8 bytes of its running digest, which it
// takes in whole while it skips them.
class V2Conn final : public FramedConn {
 public:
  V2Conn(std::shared_ptr<RecordReader> reader, std::optional<Bytes> first_tag, std::optional<RunningHmac> match,
         Bytes pending = {});

 protected:
  Result<Bytes> Open(const Record& r) override;
  Bytes Sign(std::span<const std::uint8_t> payload) override;

 private:
  std::optional<Bytes> first_tag_;
  std::optional<RunningHmac> match_;
};

// Version 3. Frames read must start with the first 4 bytes of `read`'s
// digest after their payload; `skip` (optional) recognises the handshake
// server's own records, which are dropped; frames written start with the
// 4 bytes of `write`'s.
class V3Conn final : public FramedConn {
 public:
  V3Conn(std::shared_ptr<RecordReader> reader, RunningHmac read, RunningHmac write, std::optional<RunningHmac> skip,
         Bytes pending = {});

 protected:
  Result<Bytes> Open(const Record& r) override;
  Bytes Sign(std::span<const std::uint8_t> payload) override;

 private:
  RunningHmac read_;
  RunningHmac write_;
  std::optional<RunningHmac> skip_;
};

// "shadow-tls: frame signature mismatch".
const Error& ErrSignature();

// The running HMAC of `password` over `server_random` and `suffix` (empty,
// "C" or "S"), as version 3 keys its signatures.
RunningHmac V3Hmac(std::string_view password, std::span<const std::uint8_t> server_random, std::string_view suffix);

}  // namespace harlix::transport::shadowtls
