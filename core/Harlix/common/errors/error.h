// Error values of the engine: an English text, the cause it wraps, and a kind
// that callers test ("is a time-out") without parsing texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

namespace boost::system {
class error_code;
}

namespace harlix {

// What an error is, independent of its text. A wrapped error answers Is(kind)
// for its own kind and for the kinds of every cause beneath it.
enum class ErrorKind {
  kOther,
  kTimeout,           // a deadline passed ("i/o timeout")
  kClosed,            // the connection or object was closed locally
  kEOF,               // the peer finished sending
  kCanceled,          // a context was cancelled
  kDeadlineExceeded,  // a context's deadline passed
  kRefused,           // connection refused
  kReset,             // connection reset or broken pipe
  kUnreachable,       // no route to the host or network
  kUnsupported,       // the operation is not supported by this object
  kNotFound,          // a named thing does not exist
  kInvalid,           // invalid argument or input
  kShortWrite,        // fewer bytes were written than given
  kPermission,        // access denied
};

// An immutable, cheaply copied error. A default-constructed Error is "no
// error" (nil); every other Error has a text. Errors compare equal when they
// are the same error object (a sentinel compared with itself).
class Error {
 public:
  Error() = default;

  // A new error with its text and kind.
  static Error New(std::string text, ErrorKind kind = ErrorKind::kOther);
  // A new error with its own text that wraps `cause` (Is/As look through it).
  static Error Wrap(std::string text, Error cause, ErrorKind kind = ErrorKind::kOther);
  // Several errors at once; nil errors are skipped, and no error at all gives
  // nil. The text is the texts of the parts separated by line feeds.
  static Error Join(std::vector<Error> errors);
  // An error from a system or Asio error code, with the usual socket texts
  // ("i/o timeout", "EOF", "connection refused", ...).
  static Error FromCode(const boost::system::error_code& ec);
  static Error FromErrno(int err);
  // An error that carries a typed detail record (found again with Detail<T>).
  template <class T>
  static Error WithDetail(std::string text, std::shared_ptr<const T> detail, ErrorKind kind = ErrorKind::kOther) {
    Error e = New(std::move(text), kind);
    e.SetDetail(std::move(detail), typeid(T));
    return e;
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }

  // The full text ("" for nil).
  const std::string& Text() const;
  // The kind of this error itself (kOther for nil).
  ErrorKind Kind() const;
  // The wrapped cause, nil when none.
  Error Cause() const;
  // The parts of a joined error (empty otherwise).
  const std::vector<Error>& Parts() const;

  // True when this error or any error it wraps or joins has the kind.
  bool Is(ErrorKind kind) const;
  // True when this error or any error it wraps or joins is `target`.
  bool Is(const Error& target) const;
  // Time-outs of I/O deadlines and of context deadlines alike.
  bool IsTimeout() const { return Is(ErrorKind::kTimeout) || Is(ErrorKind::kDeadlineExceeded); }

  // The first detail record of type T in the chain, or null.
  template <class T>
  std::shared_ptr<const T> Detail() const {
    return std::static_pointer_cast<const T>(FindDetail(typeid(T)));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  void SetDetail(std::shared_ptr<const void> detail, const std::type_info& type);
  std::shared_ptr<const void> FindDetail(const std::type_info& type) const;
  std::shared_ptr<Rep> rep_;
};

// The value or the error of an operation.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errors every package shares. Compare with Error::Is.
namespace errors {
const Error& Timeout();           // "i/o timeout"
const Error& Closed();            // "use of closed network connection"
const Error& EndOfStream();       // "EOF"
const Error& UnexpectedEOF();     // "unexpected EOF"
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& ShortWrite();        // "short write"
const Error& Unsupported();       // "operation not supported"
const Error& ClosedPipe();        // "io: read/write on closed pipe"
}  // namespace errors

}  // namespace harlix
