/*
 * Implements error values as handles to a shared node, where a null handle means "no error". Nodes
 * form a tree through a single cause and a list of joined parts, and the searches by kind, by
 * identity and by detail type walk it depth first: the node itself, then its cause, then its
 * parts. System codes are turned into shared sentinels or into new nodes with a fitting kind.
 * Sentinels are matched by identity, so each accessor has to return the same object every time.
 */
#include "Harlix/common/errors/error.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace harlix {

// The node that copies of an Error share. It is filled in while the creating function still holds
// the only handle; a later change would show through every copy.
struct Error::Rep {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  Error cause;
  std::vector<Error> parts;
  // The pointer has lost its type, so `detail_type` records which type it may be cast back to.
  std::shared_ptr<const void> detail;
  const std::type_info* detail_type = nullptr;
};

Error Error::New(std::string text, ErrorKind kind) {
  Error e;
  e.rep_ = std::make_shared<Rep>();
  e.rep_->text = std::move(text);
  e.rep_->kind = kind;
  return e;
}

Error Error::Wrap(std::string text, Error cause, ErrorKind kind) {
  Error e = New(std::move(text), kind);
  e.rep_->cause = std::move(cause);
  return e;
}

// A single remaining error is still wrapped as a one-part node. The new node has kind kOther; the
// kinds of its parts are found through Is.
Error Error::Join(std::vector<Error> errors) {
  std::vector<Error> parts;
  std::string text;
  for (auto& e : errors) {
    if (!e) continue;
    // Tests the parts kept so far, not the input position, so skipped nil errors leave no blank
    // lines: {nil, A, nil, B} gives "A\nB".
    if (!parts.empty()) text += '\n';
    text += e.Text();
    parts.push_back(std::move(e));
  }
  if (parts.empty()) return {};
  Error e = New(std::move(text));
  e.rep_->parts = std::move(parts);
  return e;
}

Error Error::FromCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  namespace ae = boost::asio::error;
  // End of stream has a code in Asio's own category, not an errno value, so it has to be matched
  // before the errno path.
  if (ec == ae::eof) return errors::EndOfStream();
  if (ec == ae::operation_aborted) return errors::Closed();
  // Only values of these two categories are read as errno numbers; other categories number their
  // codes independently.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return FromErrno(ec.value());
  }
  std::string msg = ec.message();
  // Only the first letter is lowered. The cast matters because std::tolower is undefined for
  // negative char values.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return New(std::move(msg));
}

Error Error::FromErrno(int err) {
  // Time-out, cancelled and bad-descriptor codes return shared sentinels, which Is(target) can
  // match. The other cases create a new node per call, so callers have to test those by kind.
  switch (err) {
    case 0:
      return {};
    case ETIMEDOUT:
      return errors::Timeout();
    case ECANCELED:
      return errors::Closed();
    case EBADF:
      return errors::Closed();
    case ECONNREFUSED:
      return New("connection refused", ErrorKind::kRefused);
    case ECONNRESET:
      return New("connection reset by peer", ErrorKind::kReset);
    case EPIPE:
      return New("broken pipe", ErrorKind::kReset);
    case ECONNABORTED:
      return New("software caused connection abort", ErrorKind::kReset);
    case ENETUNREACH:
      return New("network is unreachable", ErrorKind::kUnreachable);
    case EHOSTUNREACH:
      return New("no route to host", ErrorKind::kUnreachable);
    case EACCES:
    case EPERM:
      return New(std::strerror(err), ErrorKind::kPermission);
    case EOPNOTSUPP:
      return New("operation not supported", ErrorKind::kUnsupported);
    case EINVAL:
      return New("invalid argument", ErrorKind::kInvalid);
    case ENOENT:
      return New("no such file or directory", ErrorKind::kNotFound);
    default: {
      std::string msg = std::strerror(err);
      if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
      return New(std::move(msg));
    }
  }
}

// A nil error has no node to refer to, so a static empty string stands in. Otherwise the reference
// is valid only while some Error still holds the node.
const std::string& Error::Text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

ErrorKind Error::Kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

const std::vector<Error>& Error::Parts() const {
  static const std::vector<Error> kNone;
  return rep_ ? rep_->parts : kNone;
}

// The recursion ends at a nil cause, which answers false. A kOther error that wraps a time-out
// answers true for both kOther and kTimeout.
bool Error::Is(ErrorKind kind) const {
  if (!rep_) return false;
  if (rep_->kind == kind) return true;
  if (rep_->cause.Is(kind)) return true;
  for (const auto& p : rep_->parts) {
    if (p.Is(kind)) return true;
  }
  return false;
}

// Compares nodes, not texts: two separately created errors with the same text do not match. A nil
// target matches only a nil error.
bool Error::Is(const Error& target) const {
  if (!rep_ || !target.rep_) return rep_ == target.rep_;
  if (rep_ == target.rep_) return true;
  if (rep_->cause.Is(target)) return true;
  for (const auto& p : rep_->parts) {
    if (p.Is(target)) return true;
  }
  return false;
}

// Needs a non-nil error, as it writes straight into the node.
void Error::SetDetail(std::shared_ptr<const void> detail, const std::type_info& type) {
  rep_->detail = std::move(detail);
  rep_->detail_type = &type;
}

// The type must match exactly; a record stored under a derived type is not found by asking for its
// base. The nearest match in search order wins.
std::shared_ptr<const void> Error::FindDetail(const std::type_info& type) const {
  if (!rep_) return nullptr;
  if (rep_->detail_type && *rep_->detail_type == type) return rep_->detail;
  if (auto d = rep_->cause.FindDetail(type)) return d;
  for (const auto& p : rep_->parts) {
    if (auto d = p.FindDetail(type)) return d;
  }
  return nullptr;
}

namespace errors {
// Sentinels live until the process ends and are never destroyed: objects
// torn down at exit (a process-wide manager cancelling its tasks) still use them.
#define HARLIX_SENTINEL(name, text, kind)                       \
  const Error& name() {                                         \
    static const Error& e = *new Error(Error::New(text, kind)); \
    return e;                                                   \
  }
// Some sentinels share a kind, such as EndOfStream with UnexpectedEOF and Closed with ClosedPipe.
// A test by kind cannot tell these apart; comparing with the sentinel can.
HARLIX_SENTINEL(Timeout, "i/o timeout", ErrorKind::kTimeout)
HARLIX_SENTINEL(Closed, "use of closed network connection", ErrorKind::kClosed)
HARLIX_SENTINEL(EndOfStream, "EOF", ErrorKind::kEOF)
HARLIX_SENTINEL(UnexpectedEOF, "unexpected EOF", ErrorKind::kEOF)
HARLIX_SENTINEL(Canceled, "context canceled", ErrorKind::kCanceled)
HARLIX_SENTINEL(DeadlineExceeded, "context deadline exceeded", ErrorKind::kDeadlineExceeded)
HARLIX_SENTINEL(ShortWrite, "short write", ErrorKind::kShortWrite)
HARLIX_SENTINEL(Unsupported, "operation not supported", ErrorKind::kUnsupported)
HARLIX_SENTINEL(ClosedPipe, "io: read/write on closed pipe", ErrorKind::kClosed)
#undef HARLIX_SENTINEL
}  // namespace errors

}  // namespace harlix
