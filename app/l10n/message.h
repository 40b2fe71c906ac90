#pragma once
// A catalogue's message (a fixed text, a text built from arguments, or a
// plural choice) and the catalogue of one locale.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <span>
#include <variant>

#include "app/l10n/plural_rules.h"

namespace norvane::l10n {

// An argument of a message: a text, or a whole number written in decimal.
using MessageArg = std::variant<QString, qint64>;
using MessageArgs = QList<MessageArg>;

QString plainText(const MessageArg& arg);

// A segment of a message text: a literal, or the argument at index `arg`.
struct MessageSegment {
  QString literal;
  int arg = -1;
};
using MessageTemplate = QList<MessageSegment>;

class Message {
 public:
  static Message text(QString text);
  static Message format(MessageTemplate parts);
  // `forms` is indexed by PluralCategory; `other` must be given. The argument
  // at `selector` is the count that chooses the form.
  static Message plural(int selector, std::array<std::optional<MessageTemplate>, 6> forms);

  // Builds the text from the arguments, by position; a plural message picks
  // its form by the plural rule of `localeName`. Missing arguments read as
  // empty texts.
  QString apply(const MessageArgs& args, const QString& localeName) const;

 private:
  enum class Kind { Text, Format, Plural };
  Kind kind_ = Kind::Text;
  QString text_;
  int selector_ = -1;
  std::array<std::optional<MessageTemplate>, 6> forms_;  // Format keeps its template in forms_[Other]
};

// The catalogue of one locale: its name and its messages by key, made once
// and never changed afterwards.
class MessageLookup {
 public:
  MessageLookup(QString localeName, QList<std::pair<QString, Message>> messages);

  const QString& localeName() const { return localeName_; }
  const Message* find(const QString& key) const;
  // The keys in the order the catalogue lists them.
  const QStringList& keys() const { return keys_; }

 private:
  QString localeName_;
  QStringList keys_;
  QHash<QString, Message> messages_;
};

// The static form in which generated catalogues describe their messages:
// plain arrays, cheap to compile, turned into a MessageLookup on first use.
struct CatalogueSegment {
  const char16_t* literal;  // nullptr: the argument at `arg`
  int arg;
};
struct CatalogueForm {
  int first;  // index of the first segment
  int count;  // number of segments; -1 when the form is absent
};
struct CatalogueEntry {
  const char16_t* key;
  const char16_t* text;    // a fixed text; nullptr for a message with arguments
  int selector;            // the count argument of a plural message, else -1
  CatalogueForm forms[6];  // by PluralCategory; a formatted text uses Other
};

MessageLookup makeCatalogue(const char16_t* localeName, std::span<const CatalogueEntry> entries,
                            std::span<const CatalogueSegment> segments);

}  // namespace norvane::l10n
