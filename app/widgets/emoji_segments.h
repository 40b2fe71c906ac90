// A text cut into runs of emoji and plain text, so that the emoji can be
// drawn in the emoji font; the most recent 512 texts are kept cut.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace norvane::widgets {

struct EmojiSegment {
  bool isEmoji = false;
  QString text;
  bool operator==(const EmojiSegment&) const = default;
};

class EmojiSegments {
 public:
  static constexpr qsizetype kCapacity = 512;

  static EmojiSegments& instance();
  QList<EmojiSegment> segments(const QString& text);
  // How many texts have been scanned (not answered from the cache).
  qsizetype scans() const { return scans_; }

 private:
  QList<QString> order_;  // least recently used first
  QHash<QString, QList<EmojiSegment>> cache_;
  qsizetype scans_ = 0;
};

// `text` as styled text that reads as written (markup characters escaped,
// line breaks kept) with its emoji runs set in the emoji font ("Twemoji").
QString emojiMarkup(const QString& text);

}  // namespace norvane::widgets
