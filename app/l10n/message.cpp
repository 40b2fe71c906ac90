/*
 * Turns static message tables into catalogues and builds texts from their messages.
 * makeCatalogue() copies the arrays into Message objects held by a MessageLookup; find() hands one
 * out and apply() fills it in. A plural message first reads its count, then picks a form and
 * expands it like a formatted one, with the Other form standing in for absent ones.
 */
#include "app/l10n/message.h"

namespace norvane::l10n {
namespace {

QString expand(const MessageTemplate& parts, const MessageArgs& args) {
  QString out;
  for (const MessageSegment& part : parts) {
    if (part.arg < 0) {
      out += part.literal;
    } else if (part.arg < args.size()) {
      out += plainText(args[part.arg]);
    }
  }
  return out;
}

std::optional<qint64> countOf(const MessageArg& arg) {
  if (const auto* n = std::get_if<qint64>(&arg)) return *n;
  bool ok = false;
  // A count may arrive as text: "5" gives 5, while "abc" or a number beyond 64 bits clears ok and
  // gives no count.
  const qint64 n = std::get<QString>(arg).toLongLong(&ok);
  return ok ? std::optional<qint64>(n) : std::nullopt;
}

}  // namespace

QString plainText(const MessageArg& arg) {
  if (const auto* n = std::get_if<qint64>(&arg)) return QString::number(*n);
  return std::get<QString>(arg);
}

Message Message::text(QString text) {
  Message m;
  m.text_ = std::move(text);
  return m;
}

Message Message::format(MessageTemplate parts) {
  Message m;
  m.kind_ = Kind::Format;
  m.forms_[static_cast<int>(PluralCategory::Other)] = std::move(parts);
  return m;
}

Message Message::plural(int selector, std::array<std::optional<MessageTemplate>, 6> forms) {
  Message m;
  m.kind_ = Kind::Plural;
  m.selector_ = selector;
  m.forms_ = std::move(forms);
  return m;
}

QString Message::apply(const MessageArgs& args, const QString& localeName) const {
  const auto& other = forms_[static_cast<int>(PluralCategory::Other)];
  switch (kind_) {
    case Kind::Text:
      return text_;
    case Kind::Format:
      return expand(*other, args);
    case Kind::Plural:
      break;
  }
  const std::optional<qint64> count = selector_ < args.size() ? countOf(args[selector_]) : std::nullopt;
  PluralCategory category = PluralCategory::Other;
  // Exactly 1 takes the One form where there is one, whatever the locale's rule says; 21 goes to
  // the rule, which makes it One in Russian.
  if (count && *count == 1 && forms_[static_cast<int>(PluralCategory::One)]) {
    category = PluralCategory::One;
  } else if (count) {
    category = pluralCategory(localeName, *count);
  }
  const auto& form = forms_[static_cast<int>(category)];
  // The rule may name a form the message lacks, so Other must be present.
  return expand(form ? *form : *other, args);
}

MessageLookup::MessageLookup(QString localeName, QList<std::pair<QString, Message>> messages)
    : localeName_(std::move(localeName)) {
  keys_.reserve(messages.size());
  messages_.reserve(messages.size());
  for (auto& [key, message] : messages) {
    keys_ << key;
    // For a repeated key the last message wins, though keys_ lists the key each time.
    messages_.insert(key, std::move(message));
  }
}

const Message* MessageLookup::find(const QString& key) const {
  const auto it = messages_.constFind(key);
  // messages_ does not change after construction, so the pointer holds as long as the lookup does.
  return it == messages_.cend() ? nullptr : &*it;
}

MessageLookup makeCatalogue(const char16_t* localeName, std::span<const CatalogueEntry> entries,
                            std::span<const CatalogueSegment> segments) {
  const auto formOf = [&](const CatalogueForm& form) -> std::optional<MessageTemplate> {
    // A negative count marks an absent form; a count of 0 is a present form with an empty text.
    // First 4 and count 2 take segments 4 and 5.
    if (form.count < 0) return std::nullopt;
    MessageTemplate parts;
    for (const CatalogueSegment& segment : segments.subspan(form.first, form.count)) {
      parts.append(segment.literal ? MessageSegment{QString::fromUtf16(segment.literal), -1}
                                   : MessageSegment{QString(), segment.arg});
    }
    return parts;
  };
  QList<std::pair<QString, Message>> messages;
  messages.reserve(entries.size());
  for (const CatalogueEntry& entry : entries) {
    Message message = Message::text(QString());
    if (entry.text) {
      message = Message::text(QString::fromUtf16(entry.text));
    } else if (entry.selector < 0) {
      // The Other form has to be present here, since its optional is dereferenced.
      message = Message::format(*formOf(entry.forms[static_cast<int>(PluralCategory::Other)]));
    } else {
      std::array<std::optional<MessageTemplate>, 6> forms;
      for (int i = 0; i < 6; ++i) forms[i] = formOf(entry.forms[i]);
      message = Message::plural(entry.selector, std::move(forms));
    }
    messages.append({QString::fromUtf16(entry.key), std::move(message)});
  }
  return MessageLookup(QString::fromUtf16(localeName), std::move(messages));
}

}  // namespace norvane::l10n
