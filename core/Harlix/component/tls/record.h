// The record layer the engine's TLS client and server share. Reading: the
// bytes of a connection land in one buffer, as many as the connection has
// and the buffer holds, several records are taken from one read, and each
// record is opened where it lies, its plaintext going straight into the
// buffer of the caller reading as far as it fits. Writing: records are sealed from
// the caller's bytes into one buffer with their headers and written several
// at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/component/tls/crypto.h"

namespace harlix::component::tls::wire {

// A growable block of bytes whose contents are not kept when it grows.
class OutBuffer {
 public:
  std::uint8_t* Reserve(std::size_t n) {
    if (n > cap_) {
      data_.reset(new std::uint8_t[n]);
      cap_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;
};

// The bytes a record carrying `payload` plaintext bytes takes on the wire:
// in the clear without `cipher`, else sealed as TLS 1.3 (`tls13`: the real
// type inside) or as TLS 1.2.
std::size_t RecordSize(const RecordCipher* cipher, bool tls13, std::size_t payload);
// Writes that record of `type` at `out` (RecordSize bytes); `version` is
// the record version of a record in the clear.
Error PutRecord(std::uint8_t* out, RecordCipher* cipher, bool tls13, std::uint8_t type, ByteView payload,
                std::uint16_t version = 0x0303);
// Appends that record to `out`.
Error AppendRecord(Bytes& out, RecordCipher* cipher, bool tls13, std::uint8_t type, ByteView payload,
                   std::uint16_t version = 0x0303);
// Writes `data` as application-data records of at most `limit` bytes,
// sealed into `batch` and written a few records at a time.
Task<Error> WriteApplicationData(net::NetConn& conn, RecordCipher& cipher, bool tls13, ByteView data, std::size_t limit,
                                 OutBuffer& batch);

// The text of a TLS alert's description.
const char* AlertText(std::uint8_t code);

class RecordReader {
 public:
  // A record's type and its plaintext.
  struct Record {
    std::uint8_t type = 0;
    ByteView body;
  };
  // Called with a record that is neither application data nor an alert,
  // its plaintext whole; an error ends the reading.
  using OtherRecord = std::function<Task<Error>(std::uint8_t type, ByteView body)>;

  // The next record, waiting for it, opened with `cipher` when there is one
  // (a change_cipher_spec record always comes in the clear). Its body stays
  // valid until the next call. An alert is the error: close_notify as
  // errors::EndOfStream(), others as "remote error: tls: ...".
  Task<Result<Record>> Next(net::NetConn& conn, RecordCipher* cipher, bool tls13);

  // Application data into `out` (not empty): plaintext left from before,
  // then records opened with `cipher`, waiting for one only while nothing
  // has been delivered; further records only as far as they are already
  // here and fit. `other` gets the records of other types and may replace
  // `cipher` (a key update). How the peer ended (close_notify, an alert, a
  // fault met after data was delivered) is reported by the next call and
  // every one after; so is a record that does not open or is malformed.
  Task<Result<std::size_t>> Read(net::NetConn& conn, std::unique_ptr<RecordCipher>& cipher, bool tls13,
                                 std::span<std::byte> out, const OtherRecord& other);

  // Whether a record failed its MAC or tag (the peer is then told
  // bad_record_mac).
  bool Forged() const { return forged_; }

  // The hand-over: plaintext opened and not yet delivered, and the bytes
  // received and not yet opened, each taken once.
  std::vector<std::byte> TakePlaintext();
  std::vector<std::byte> TakeUndecrypted();

 private:
  struct Opened {
    std::uint8_t type = 0;
    std::size_t head = 0;          // plaintext bytes placed at the front of `to`
    std::span<std::uint8_t> rest;  // the rest of the plaintext, here
  };

  // Reads until a whole record is at the front; an oversized record, an end
  // inside a record or a failed read is the error.
  Task<Error> Fill(net::NetConn& conn);
  // Whether a whole, plausible record is at the front.
  bool Ready() const;
  // Opens the record at the front and takes it. Its plaintext goes to `to`
  // as far as it fits, the rest where the ciphertext was or, with `spare`,
  // to a small buffer of its own: the received bytes are then never
  // changed, and a record whose rest does not fit there, or that does not
  // open, is left where it is.
  Result<Opened> Open(RecordCipher* cipher, bool tls13, std::span<std::uint8_t> to, bool spare);
  // The error an alert record stands for.
  static Error AlertError(ByteView body);

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;            // the first byte not yet taken
  std::size_t end_ = 0;              // the end of the bytes received
  std::span<std::uint8_t> pending_;  // plaintext not yet delivered
  std::array<std::uint8_t, 256> spare_{};
  Error end_error_;
  bool forged_ = false;
};

}  // namespace harlix::component::tls::wire
