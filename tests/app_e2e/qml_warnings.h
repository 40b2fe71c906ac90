// Collects the QML engine's complaints while it lives (binding loops, type
// and reference errors of bindings), passing every message on to the
// handler before it; a test expects none at start and on its screens.
#pragma once

#include <QMutex>
#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

namespace norvane::testing {

class QmlWarningWatch {
 public:
  QmlWarningWatch() {
    current() = this;
    previous_ = qInstallMessageHandler(&QmlWarningWatch::handle);
  }
  ~QmlWarningWatch() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  QmlWarningWatch(const QmlWarningWatch&) = delete;
  QmlWarningWatch& operator=(const QmlWarningWatch&) = delete;

  QStringList found() const {
    QMutexLocker lock(&mutex_);
    return found_;
  }

 private:
  static QmlWarningWatch*& current() {
    static QmlWarningWatch* watch = nullptr;
    return watch;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const QRegularExpression complaint(QStringLiteral("Binding loop detected|TypeError:|ReferenceError:"));
    if (QmlWarningWatch* watch = current()) {
      if (message.contains(complaint)) {
        QMutexLocker lock(&watch->mutex_);
        watch->found_ << message;
      }
      if (watch->previous_) watch->previous_(type, context, message);
    }
  }

  QtMessageHandler previous_ = nullptr;
  mutable QMutex mutex_;
  QStringList found_;
};

}  // namespace norvane::testing
