/*
 * Cuts a text at its emoji and turns the runs into markup that names the emoji font. The markup
 * function asks the one shared EmojiSegments object for the runs, which come from its cache or, on
 * a miss, from a regular expression scan. The cache is a hash for the lookup plus a list of keys
 * in order of use, and both must hold the same texts.
 */
#include "app/widgets/emoji_segments.h"

#include <QRegularExpression>

namespace norvane::widgets {
namespace {

// One emoji: a keycap, a flag (two regional indicators), or a pictograph
// with its optional presentation selector and skin tone, joined to further
// pictographs by zero-width joiners.
const QRegularExpression& emojiPattern() {
  // Built once, on the first call. The keycap branch needs U+20E3 at its end, so the digits in
  // "Tokyo 01" stay plain.
  static const QRegularExpression pattern(QStringLiteral(
      "[0-9#*]\\x{FE0F}?\\x{20E3}"
      "|[\\x{1F1E6}-\\x{1F1FF}]{2}"
      "|(?:[\\x{1F000}-\\x{1FAFF}\\x{2600}-\\x{27BF}\\x{2300}-\\x{23FF}\\x{2B00}-\\x{2BFF}\\x{2190}-\\x{21FF}"
      "\\x{00A9}\\x{00AE}\\x{203C}\\x{2049}\\x{2122}\\x{2139}\\x{3030}\\x{303D}\\x{3297}\\x{3299}]"
      "\\x{FE0F}?[\\x{1F3FB}-\\x{1F3FF}]?)"
      "(?:\\x{200D}[\\x{1F000}-\\x{1FAFF}\\x{2600}-\\x{27BF}\\x{2300}-\\x{23FF}\\x{2B00}-\\x{2BFF}]"
      "\\x{FE0F}?[\\x{1F3FB}-\\x{1F3FF}]?)*"));
  return pattern;
}

QList<EmojiSegment> scan(const QString& text) {
  QList<EmojiSegment> out;
  qsizetype last = 0;
  for (auto it = emojiPattern().globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    // Plain text between two matches becomes one run; adjacent emoji leave no empty run between
    // them.
    if (match.capturedStart() > last) out.append({false, text.mid(last, match.capturedStart() - last)});
    out.append({true, match.captured()});
    last = match.capturedEnd();
  }
  if (last < text.size()) out.append({false, text.mid(last)});
  return out;
}

}  // namespace

EmojiSegments& EmojiSegments::instance() {
  static EmojiSegments segments;
  return segments;
}

QList<EmojiSegment> EmojiSegments::segments(const QString& text) {
  if (auto it = cache_.find(text); it != cache_.end()) {
    order_.removeOne(text);
    order_.append(text);
    return *it;
  }
  ++scans_;
  QList<EmojiSegment> result = scan(text);
  // Evicts before inserting, and from both containers, so neither grows past kCapacity.
  if (order_.size() >= kCapacity) cache_.remove(order_.takeFirst());
  order_.append(text);
  cache_.insert(text, result);
  return result;
}

QString emojiMarkup(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  for (const auto& segment : EmojiSegments::instance().segments(text)) {
    QString run = segment.text;
    // The ampersand must go first, or it would escape the ones that the next replacements put in.
    run.replace(QLatin1Char('&'), QLatin1String("&amp;"))
        .replace(QLatin1Char('<'), QLatin1String("&lt;"))
        .replace(QLatin1Char('>'), QLatin1String("&gt;"))
        .replace(QLatin1Char('\n'), QLatin1String("<br>"));
    if (segment.isEmoji) {
      out += QLatin1String("<font face=\"Twemoji\">") + run + QLatin1String("</font>");
    } else {
      out += run;
    }
  }
  return out;
}

}  // namespace norvane::widgets
