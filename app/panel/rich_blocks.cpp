#include "app/panel/rich_blocks.h"

#include <gumbo.h>
#include <md4c.h>

#include <optional>
#include <string>

#include "app/panel/openable_url.h"

namespace norvane::panel {

namespace {

using Kind = RichBlock::Kind;

// Collects blocks from the events of either reader.
class BlockBuilder {
 public:
  // `collapse`: runs of blanks are one space (HTML); Markdown gives its text
  // already folded.
  explicit BlockBuilder(bool collapse) : collapse_(collapse) {}

  void openBlock(Kind kind, int level = 0) {
    closeBlock();
    current_ = RichBlock{kind, level, {}, {}, {}};
    if (kind == Kind::listItem && !lists_.empty()) {
      List& list = lists_.back();
      current_->level = static_cast<int>(lists_.size());
      current_->marker = list.ordered ? QString::number(list.next++) + QLatin1Char('.') : QString::fromUtf8("•");
    }
    for (const QString& tag : inlines_) {
      if (!tag.isEmpty()) current_->text += QLatin1Char('<') + tag + QLatin1Char('>');
    }
    pendingSpace_ = false;
  }
  void closeBlock() {
    if (!current_) return;
    for (auto it = inlines_.rbegin(); it != inlines_.rend(); ++it) current_->text += closing(*it);
    if (hasText_ || current_->kind == Kind::rule) blocks_.push_back(std::move(*current_));
    current_.reset();
    hasText_ = false;
  }
  void text(std::string_view raw) {
    if (!current_) openBlock(Kind::paragraph);
    const bool code = current_->kind == Kind::code;
    QString out;
    for (const QChar c : QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()))) {
      if (!code && collapse_ && c.isSpace()) {
        pendingSpace_ = hasText_;
        continue;
      }
      if (pendingSpace_) {
        out += QLatin1Char(' ');
        pendingSpace_ = false;
      }
      if (c == QLatin1Char('<'))
        out += QStringLiteral("&lt;");
      else if (c == QLatin1Char('>'))
        out += QStringLiteral("&gt;");
      else if (c == QLatin1Char('&'))
        out += QStringLiteral("&amp;");
      else if (c == QLatin1Char('"'))
        out += QStringLiteral("&quot;");
      else if (code && c == QLatin1Char('\n'))
        out += QStringLiteral("<br>");
      else if (code && c == QLatin1Char(' '))
        out += QStringLiteral("&nbsp;");
      else
        out += c;
      if (!c.isSpace()) hasText_ = true;
    }
    current_->text += out;
  }
  void lineBreak() {
    if (!current_) return;
    current_->text += QStringLiteral("<br>");
    pendingSpace_ = false;
  }
  // "b", "i", "s"; a link's tag carries its address.
  void openInline(const QString& tag) {
    inlines_.push_back(tag);
    if (!current_) return;
    if (pendingSpace_) {
      current_->text += QLatin1Char(' ');
      pendingSpace_ = false;
    }
    current_->text += QLatin1Char('<') + tag + QLatin1Char('>');
  }
  void openLink(const QString& href) {
    const std::optional<QUrl> url = openablePanelUrl(href);
    if (!url) {
      inlines_.push_back(QString());  // the text stays, unlinked
      return;
    }
    QString escaped = url->toString(QUrl::FullyEncoded).toHtmlEscaped();
    openInline(QStringLiteral("a href=\"") + escaped + QLatin1Char('"'));
  }
  void closeInline() {
    if (inlines_.empty()) return;
    const QString tag = inlines_.back();
    inlines_.pop_back();
    if (current_ && !tag.isEmpty()) current_->text += closing(tag);
  }
  void image(const QString& src) {
    const std::optional<QUrl> url = openablePanelUrl(src);
    if (!url || (url->scheme() != QLatin1String("http") && url->scheme() != QLatin1String("https"))) return;
    closeBlock();
    blocks_.push_back(RichBlock{Kind::image, 0, {}, {}, url->toString(QUrl::FullyEncoded)});
  }
  void rule() {
    closeBlock();
    blocks_.push_back(RichBlock{Kind::rule, 0, {}, {}, {}});
  }
  void openList(bool ordered, int start) { lists_.push_back({ordered, start}); }
  void closeList() {
    closeBlock();
    if (!lists_.empty()) lists_.pop_back();
  }
  bool inBlockOf(Kind kind) const { return current_ && current_->kind == kind; }

  std::vector<RichBlock> finish() {
    closeBlock();
    return std::move(blocks_);
  }

 private:
  struct List {
    bool ordered = false;
    int next = 1;
  };
  static QString closing(const QString& tag) {
    if (tag.isEmpty()) return {};
    return QStringLiteral("</") + tag.section(QLatin1Char(' '), 0, 0) + QLatin1Char('>');
  }

  bool collapse_;
  std::optional<RichBlock> current_;
  bool hasText_ = false;
  bool pendingSpace_ = false;
  std::vector<QString> inlines_;
  std::vector<List> lists_;
  std::vector<RichBlock> blocks_;
};

// ---- HTML ----

const char* attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element.attributes, name);
  return a ? a->value : nullptr;
}

std::optional<QString> inlineTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_B:
    case GUMBO_TAG_STRONG:
      return QStringLiteral("b");
    case GUMBO_TAG_I:
    case GUMBO_TAG_EM:
      return QStringLiteral("i");
    case GUMBO_TAG_S:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_DEL:
      return QStringLiteral("s");
    case GUMBO_TAG_U:
      return QStringLiteral("u");
    default:
      return std::nullopt;
  }
}

// The text under `node` as flat text, without recursion.
void flatText(const GumboNode* node, BlockBuilder& out) {
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out.text(n->v.text.text);
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboVector& children = n->v.element.children;
      for (unsigned i = children.length; i > 0; --i)
        stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
  }
}

void walk(const GumboNode* node, BlockBuilder& out, int depth);

void walkChildren(const GumboElement& element, BlockBuilder& out, int depth) {
  for (unsigned i = 0; i < element.children.length; ++i)
    walk(static_cast<const GumboNode*>(element.children.data[i]), out, depth + 1);
}

void walk(const GumboNode* node, BlockBuilder& out, int depth) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out.text(node->v.text.text);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  if (depth >= kMaxRichDepth) {
    flatText(node, out);
    return;
  }
  const GumboElement& element = node->v.element;
  switch (element.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
      return;
    case GUMBO_TAG_BR:
      out.lineBreak();
      return;
    case GUMBO_TAG_HR:
      out.rule();
      return;
    case GUMBO_TAG_IMG:
      if (const char* src = attribute(element, "src")) out.image(QString::fromUtf8(src));
      return;
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      out.openBlock(Kind::heading, static_cast<int>(element.tag - GUMBO_TAG_H1) + 1);
      walkChildren(element, out, depth);
      out.closeBlock();
      return;
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
      out.openBlock(Kind::paragraph);
      walkChildren(element, out, depth);
      out.closeBlock();
      return;
    case GUMBO_TAG_BLOCKQUOTE:
      out.openBlock(Kind::quote);
      walkChildren(element, out, depth);
      out.closeBlock();
      return;
    case GUMBO_TAG_PRE:
      out.openBlock(Kind::code);
      walkChildren(element, out, depth);
      out.closeBlock();
      return;
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: {
      const char* start = attribute(element, "start");
      out.openList(element.tag == GUMBO_TAG_OL, start ? QString::fromUtf8(start).toInt() : 1);
      walkChildren(element, out, depth);
      out.closeList();
      return;
    }
    case GUMBO_TAG_LI:
      out.openBlock(Kind::listItem);
      walkChildren(element, out, depth);
      out.closeBlock();
      return;
    case GUMBO_TAG_A: {
      const char* href = attribute(element, "href");
      out.openLink(QString::fromUtf8(href ? href : ""));
      walkChildren(element, out, depth);
      out.closeInline();
      return;
    }
    default:
      break;
  }
  if (const std::optional<QString> tag = inlineTag(element.tag)) {
    out.openInline(*tag);
    walkChildren(element, out, depth);
    out.closeInline();
    return;
  }
  walkChildren(element, out, depth);
}

// ---- Markdown ----

struct MarkdownReader {
  BlockBuilder out{false};
  int depth = 0;

  static QString attributeText(const MD_ATTRIBUTE& a) {
    return QString::fromUtf8(a.text, static_cast<qsizetype>(a.size));
  }
  int enterBlock(MD_BLOCKTYPE type, void* detail) {
    if (++depth > kMaxRichDepth) return 0;
    switch (type) {
      case MD_BLOCK_H:
        out.openBlock(Kind::heading, static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level));
        break;
      case MD_BLOCK_P:
        // The paragraph of a list item or quote continues its block.
        if (!out.inBlockOf(Kind::listItem) && !out.inBlockOf(Kind::quote)) out.openBlock(Kind::paragraph);
        break;
      case MD_BLOCK_QUOTE:
        out.openBlock(Kind::quote);
        break;
      case MD_BLOCK_CODE:
        out.openBlock(Kind::code);
        break;
      case MD_BLOCK_HR:
        out.rule();
        break;
      case MD_BLOCK_UL:
        out.openList(false, 1);
        break;
      case MD_BLOCK_OL:
        out.openList(true, static_cast<int>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start));
        break;
      case MD_BLOCK_LI:
        out.openBlock(Kind::listItem);
        break;
      case MD_BLOCK_TR:
        out.openBlock(Kind::paragraph);
        break;
      default:
        break;
    }
    return 0;
  }
  int leaveBlock(MD_BLOCKTYPE type) {
    if (depth-- > kMaxRichDepth) return 0;
    switch (type) {
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        out.closeList();
        break;
      case MD_BLOCK_H:
      case MD_BLOCK_QUOTE:
      case MD_BLOCK_CODE:
      case MD_BLOCK_LI:
      case MD_BLOCK_TR:
        out.closeBlock();
        break;
      case MD_BLOCK_P:
        if (!out.inBlockOf(Kind::listItem) && !out.inBlockOf(Kind::quote)) out.closeBlock();
        break;
      default:
        break;
    }
    return 0;
  }
  int enterSpan(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_STRONG:
        out.openInline(QStringLiteral("b"));
        break;
      case MD_SPAN_EM:
        out.openInline(QStringLiteral("i"));
        break;
      case MD_SPAN_DEL:
        out.openInline(QStringLiteral("s"));
        break;
      case MD_SPAN_A:
        out.openLink(attributeText(static_cast<MD_SPAN_A_DETAIL*>(detail)->href));
        break;
      case MD_SPAN_IMG:
        out.image(attributeText(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src));
        ++imageDepth;
        break;
      default:
        break;
    }
    return 0;
  }
  int leaveSpan(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_STRONG:
      case MD_SPAN_EM:
      case MD_SPAN_DEL:
      case MD_SPAN_A:
        out.closeInline();
        break;
      case MD_SPAN_IMG:
        --imageDepth;
        break;
      default:
        break;
    }
    return 0;
  }
  int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size) {
    if (imageDepth > 0) return 0;  // a picture's words are its alternative
    switch (type) {
      case MD_TEXT_BR:
        out.lineBreak();
        break;
      case MD_TEXT_SOFTBR:
        out.text(" ");
        break;
      case MD_TEXT_HTML:
        break;  // raw markup is not shown
      case MD_TEXT_NULLCHAR:
        out.text("\xEF\xBF\xBD");
        break;
      default:
        out.text(std::string_view(text, size));
        break;
    }
    return 0;
  }
  int imageDepth = 0;
};

}  // namespace

std::vector<RichBlock> htmlToBlocks(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  BlockBuilder out(true);
  walk(parsed->root, out, 0);
  gumbo_destroy_output(&options, parsed);
  return out.finish();
}

std::vector<RichBlock> markdownToBlocks(std::string_view markdown) {
  MarkdownReader reader;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_DIALECT_GITHUB;  // raw HTML arrives as its own text kind, dropped below
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    return static_cast<MarkdownReader*>(u)->enterBlock(t, d);
  };
  parser.leave_block = [](MD_BLOCKTYPE t, void*, void* u) { return static_cast<MarkdownReader*>(u)->leaveBlock(t); };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<MarkdownReader*>(u)->enterSpan(t, d); };
  parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return static_cast<MarkdownReader*>(u)->leaveSpan(t); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* text, MD_SIZE size, void* u) {
    return static_cast<MarkdownReader*>(u)->text(t, text, size);
  };
  // md4c 0.4.8 reads the byte after the text in places (after a link's
  // destination, at the end of the last line) and takes what it finds
  // there for part of the document: a link that runs past the end, then
  // text spans of any length. A copy ends in the NUL std::string keeps
  // after its characters, so that byte is always a harmless one.
  const std::string text(markdown);
  md_parse(text.c_str(), static_cast<MD_SIZE>(text.size()), &parser, &reader);
  return reader.out.finish();
}

}  // namespace norvane::panel
