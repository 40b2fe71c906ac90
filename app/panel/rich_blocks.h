// The panel's formatted texts (notices, plan descriptions) as a column of
// blocks that the screens draw with their own text items: HTML read by
// gumbo, Markdown by md4c. Only what the screens can show safely comes
// through: text (escaped), bold, italic, strike-through, line breaks and
// links whose address is a web, e-mail or telephone one; headings,
// paragraphs, list items, quotes, code, rules and pictures from web
// addresses. Scripts, styles, forms and frames are dropped with their
// content; other elements leave their text.
#pragma once

#include <QString>
#include <string_view>
#include <vector>

namespace norvane::panel {

struct RichBlock {
  enum class Kind { paragraph, heading, listItem, quote, code, rule, image };
  Kind kind = Kind::paragraph;
  int level = 0;   // heading 1 to 6; list nesting from 1
  QString text;    // the inline markup of a Qt styled text (escaped)
  QString marker;  // a list item's bullet or number ("•", "3.")
  QString image;   // a picture's address
  bool operator==(const RichBlock&) const = default;
};

// Nesting deeper than this is read as flat text; the readers never recurse
// further.
inline constexpr int kMaxRichDepth = 48;

std::vector<RichBlock> htmlToBlocks(std::string_view html);
std::vector<RichBlock> markdownToBlocks(std::string_view markdown);

}  // namespace norvane::panel
