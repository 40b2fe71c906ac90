/*
 * Splits a line into coloured runs with regular expressions and paints them, plus the search
 * matches, onto a text document. rulesFor picks an ordered table for the language, and tokenSpans
 * runs it with one colour pointer per character, so a later rule overwrites an earlier one. The
 * nested highlighter applies the token spans first and the match backgrounds second. It reads
 * languages and matches from its owner, which is why the setters store a new value before they ask
 * for a rehighlight.
 */
#include "app/views/editor/line_highlighter.h"

#include <QRegularExpression>
#include <QTextDocument>
#include <array>

namespace norvane::editor {
namespace {

// The Atom One Light palette.
const QColor kComment(0xa0, 0xa1, 0xa7);
const QColor kKeyword(0xa6, 0x26, 0xa4);
const QColor kString(0x50, 0xa1, 0x4f);
const QColor kNumber(0x98, 0x68, 0x01);
const QColor kAttribute(0xe4, 0x56, 0x49);
const QColor kLiteral(0x01, 0x84, 0xbc);
const QColor kMatch(0xff, 0xe5, 0x8f);
const QColor kCurrentMatch(0xff, 0xa9, 0x4d);

struct Rule {
  QRegularExpression pattern;
  QColor color;
  int group = 0;  // the captured group that is coloured
  // A comment: from the first match outside a string to the line's end.
  bool toLineEnd = false;
};

// The tables are static, so the address of a rule's colour stays valid after the return, which
// tokenSpans relies on. A language without a table gets the empty one and its text stays
// uncoloured.
const std::vector<Rule>& rulesFor(const QString& language) {
  static const std::vector<Rule> yaml{
      {QRegularExpression(QStringLiteral(R"(^\s*(?:-\s+)?([^\s#'"][^:#]*?|"[^"]*"|'[^']*')\s*:(?=\s|$))")), kAttribute,
       1},
      {QRegularExpression(QStringLiteral(R"(:\s+(true|false|yes|no|null|~)\s*(?=#|$))")), kLiteral, 1},
      {QRegularExpression(QStringLiteral(R"((?<=[\s:\[,-])(-?\d+(?:\.\d+)?)(?=\s*(?:[,\]}#]|$)))")), kNumber, 1},
      {QRegularExpression(QStringLiteral(R"("(?:[^"\\]|\\.)*"|'[^']*')")), kString},
      {QRegularExpression(QStringLiteral(R"((?:^|\s)(#))")), kComment, 1, true},
  };
  static const std::vector<Rule> javaScript{
      {QRegularExpression(QStringLiteral(
           R"(\b(?:const|let|var|function|return|if|else|for|while|do|switch|case|break|continue|new|typeof|)"
           R"(instanceof|in|of|class|extends|import|export|from|default|try|catch|finally|throw|async|await|this)\b)")),
       kKeyword},
      {QRegularExpression(QStringLiteral(R"(\b(?:true|false|null|undefined)\b)")), kLiteral},
      {QRegularExpression(QStringLiteral(R"(\b\d+(?:\.\d+)?\b)")), kNumber},
      {QRegularExpression(QStringLiteral(R"("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`)")), kString},
      {QRegularExpression(QStringLiteral(R"(/\*.*?(?:\*/|$))")), kComment},
      {QRegularExpression(QStringLiteral(R"(//)")), kComment, 0, true},
  };
  // The key rule stands after the string rule to repaint a string that a colon follows: {"a": 1}
  // ends with the key as span (1, 3) in the attribute colour and the number as (6, 1).
  static const std::vector<Rule> json{
      {QRegularExpression(QStringLiteral(R"(\b(?:true|false|null)\b)")), kLiteral},
      {QRegularExpression(QStringLiteral(R"(-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b)")), kNumber},
      {QRegularExpression(QStringLiteral(R"("(?:[^"\\]|\\.)*")")), kString},
      {QRegularExpression(QStringLiteral(R"(("(?:[^"\\]|\\.)*")\s*:)")), kAttribute, 1},
  };
  static const std::vector<Rule> none;
  if (language == QLatin1String("yaml")) return yaml;
  if (language == QLatin1String("javascript")) return javaScript;
  if (language == QLatin1String("json")) return json;
  return none;
}

}  // namespace

std::vector<TokenSpan> tokenSpans(const QString& line, const QString& language) {
  // Later rules win where runs overlap (strings over numbers, comments over all).
  std::vector<const QColor*> colours(line.size(), nullptr);
  for (const Rule& rule : rulesFor(language)) {
    auto it = rule.pattern.globalMatch(line);
    while (it.hasNext()) {
      const QRegularExpressionMatch match = it.next();
      if (rule.toLineEnd) {
        const qsizetype start = match.capturedStart(rule.group);
        // A marker inside a string is passed over and the next one tried: in a: "x # y" # z the #
        // at 6 is skipped and the one at 11 starts the comment. This needs the string rule to run
        // before the comment rule.
        if (colours[start] && *colours[start] == kString) continue;
        for (qsizetype i = start; i < line.size(); ++i) colours[i] = &rule.color;
        break;
      }
      // capturedStart is -1 for a group that took no part in the match; the i >= 0 test then skips
      // the loop.
      for (qsizetype i = match.capturedStart(rule.group); i >= 0 && i < match.capturedEnd(rule.group); ++i)
        colours[i] = &rule.color;
    }
  }
  std::vector<TokenSpan> spans;
  // Neighbours are joined by pointer, not by colour value, so runs painted by two different rules
  // stay separate spans.
  for (int i = 0; i < static_cast<int>(colours.size());) {
    int end = i + 1;
    while (end < static_cast<int>(colours.size()) && colours[end] == colours[i]) ++end;
    if (colours[i]) spans.push_back({i, end - i, *colours[i]});
    i = end;
  }
  return spans;
}

class LineHighlighter::Highlighter : public QSyntaxHighlighter {
 public:
  Highlighter(LineHighlighter* owner, QTextDocument* document) : QSyntaxHighlighter(document), owner_(owner) {}

 protected:
  void highlightBlock(const QString& text) override {
    const QString language = owner_->languages_.value(0);
    for (const TokenSpan& span : tokenSpans(text, language)) setFormat(span.start, span.length, span.color);
    for (const QVariant& entry : owner_->matches_) {
      const QVariantList match = entry.toList();
      if (match.size() < 3) continue;
      // The match's background added to the token colour already set.
      for (int i = match[0].toInt(); i < match[0].toInt() + match[1].toInt() && i < text.size(); ++i) {
        // Goes one character at a time because a match can cross several token colours.
        QTextCharFormat f = format(i);
        f.setBackground(match[2].toBool() ? kCurrentMatch : kMatch);
        setFormat(i, 1, f);
      }
    }
  }

 private:
  LineHighlighter* owner_;
};

LineHighlighter::LineHighlighter(QObject* parent) : QObject(parent) {}

void LineHighlighter::setDocument(QQuickTextDocument* document) {
  if (document_ == document) return;
  document_ = document;
  // The old highlighter goes first so that it stops formatting its document. If that document has
  // already destroyed it, the pointer is null and the delete does nothing.
  delete highlighter_.data();
  highlighter_ = document ? new Highlighter(this, document->textDocument()) : nullptr;
  emit documentChanged();
}

void LineHighlighter::setLanguages(const QStringList& languages) {
  if (languages_ == languages) return;
  languages_ = languages;
  if (highlighter_) highlighter_->rehighlight();
  emit languagesChanged();
}

void LineHighlighter::setMatches(const QVariantList& matches) {
  if (matches_ == matches) return;
  matches_ = matches;
  if (highlighter_) highlighter_->rehighlight();
  emit matchesChanged();
}

}  // namespace norvane::editor
