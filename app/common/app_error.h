// How an app operation fails: the text the user is shown and, for the log,
// the failure that caused it. Operations answer Outcome<T>; nothing throws
// across an operation's boundary. An empty text is a quiet failure: the
// operation did not happen and there is nothing to tell the user.
#pragma once

#include <QString>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace norvane {

class AppError {
 public:
  AppError() = default;
  // A failure told in its own words (implicit, so that a step may fail with
  // its text alone).
  AppError(QString text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  // A failure told as `text`, caused by `cause` (kept for the log).
  AppError(QString text, AppError cause)
      : text_(std::move(text)), cause_(std::make_shared<const AppError>(std::move(cause))) {}

  static AppError fromStd(const std::string& text) { return AppError(QString::fromStdString(text)); }

  // What the user is told; empty for a quiet failure.
  const QString& text() const { return text_; }
  std::string textStd() const { return text_.toStdString(); }
  bool quiet() const { return text_.isEmpty(); }
  // The failure this one wraps, or null.
  const AppError* cause() const { return cause_.get(); }
  // The text followed by the causes' texts ("text: cause: cause's cause"),
  // for the log.
  QString describe() const {
    QString out = text_;
    for (const AppError* c = cause(); c; c = c->cause()) {
      if (c->text_.isEmpty()) continue;
      if (!out.isEmpty()) out += QStringLiteral(": ");
      out += c->text_;
    }
    return out;
  }

  bool operator==(const AppError& other) const { return describe() == other.describe(); }
  friend std::ostream& operator<<(std::ostream& out, const AppError& error) {
    return out << error.describe().toStdString();
  }

 private:
  QString text_;
  std::shared_ptr<const AppError> cause_;
};

template <class T>
using Outcome = std::expected<T, AppError>;

// The failed form of any Outcome.
inline std::unexpected<AppError> fail(AppError error) { return std::unexpected<AppError>(std::move(error)); }
inline std::unexpected<AppError> fail(const std::string& text) { return fail(AppError::fromStd(text)); }
inline std::unexpected<AppError> fail(const char* text) { return fail(AppError(QString::fromUtf8(text))); }

}  // namespace norvane
