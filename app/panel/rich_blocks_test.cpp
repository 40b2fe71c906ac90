#include "app/panel/rich_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace norvane::panel {

void PrintTo(const RichBlock& b, std::ostream* out) {
  *out << "{" << static_cast<int>(b.kind) << " " << b.level << " '" << b.text.toStdString() << "' '"
       << b.marker.toStdString() << "' '" << b.image.toStdString() << "'}";
}

namespace {

using Kind = RichBlock::Kind;

RichBlock block(Kind kind, const char* text, int level = 0, const char* marker = "") {
  return RichBlock{kind, level, QString::fromUtf8(text), QString::fromUtf8(marker), {}};
}
RichBlock picture(const char* src) { return RichBlock{Kind::image, 0, {}, {}, QString::fromUtf8(src)}; }

TEST(RichBlocks, HtmlBecomesBlocksWithOnlySafeInlineMarkup) {
  const std::vector<std::pair<const char*, std::vector<RichBlock>>> cases = {
      {"<p>hi</p>", {block(Kind::paragraph, "hi")}},
      {"<h2>Title</h2><p>a  <b>bold</b>\n<em>it</em></p>",
       {block(Kind::heading, "Title", 2), block(Kind::paragraph, "a <b>bold</b> <i>it</i>")}},
      {"<ul><li>one</li><li>two</li></ul><ol start=\"3\"><li>x</li></ol>",
       {block(Kind::listItem, "one", 1, "•"), block(Kind::listItem, "two", 1, "•"),
        block(Kind::listItem, "x", 1, "3.")}},
      // Text that looks like markup stays text.
      {"<p>1 &lt; 2 &amp; &quot;q&quot;</p>", {block(Kind::paragraph, "1 &lt; 2 &amp; &quot;q&quot;")}},
      // Scripts, styles and frames vanish with their content; unknown elements
      // leave their text.
      {"<script>alert(1)</script><style>p{}</style><iframe src=x>f</iframe><p><span onclick=x>kept</span></p>",
       {block(Kind::paragraph, "kept")}},
      {"<p><a href=\"https://example.com/a?b=1&c=2\">go</a> <a href=\"javascript:alert(1)\">js</a> "
       "<a href=\"file:///etc/passwd\">f</a></p>",
       {block(Kind::paragraph, "<a href=\"https://example.com/a?b=1&amp;c=2\">go</a> js f")}},
      {"<img src=\"https://example.com/p.png\"><img src=\"file:///x.png\"><img src=\"mailto:a@b\">",
       {picture("https://example.com/p.png")}},
      {"<p>a<br>b</p><hr><pre>x  y\nz</pre><blockquote>q</blockquote>",
       {block(Kind::paragraph, "a<br>b"), block(Kind::rule, ""), block(Kind::code, "x&nbsp;&nbsp;y<br>z"),
        block(Kind::quote, "q")}},
      {"bare text", {block(Kind::paragraph, "bare text")}},
      {"<p> </p><p></p>", {}},
      // An unclosed bold ends with its paragraph and goes on in the next one.
      {"<p><b>x</p><p>y</b></p>", {block(Kind::paragraph, "<b>x</b>"), block(Kind::paragraph, "<b>y</b>")}},
  };
  for (const auto& [html, blocks] : cases) EXPECT_EQ(htmlToBlocks(html), blocks) << html;
}

TEST(RichBlocks, DeepNestingIsReadAsFlatText) {
  std::string html;
  for (int i = 0; i < 5000; ++i) html += "<div><b>";
  html += "deep";
  const std::vector<RichBlock> blocks = htmlToBlocks(html);
  ASSERT_FALSE(blocks.empty());
  EXPECT_TRUE(blocks.back().text.contains(QStringLiteral("deep")));
}

TEST(RichBlocks, MarkdownBecomesTheSameBlocks) {
  const std::vector<std::pair<const char*, std::vector<RichBlock>>> cases = {
      {"# Title\n\nsome **bold** and *it* ~~gone~~",
       {block(Kind::heading, "Title", 1), block(Kind::paragraph, "some <b>bold</b> and <i>it</i> <s>gone</s>")}},
      {"- one\n- two\n\n3. three",
       {block(Kind::listItem, "one", 1, "•"), block(Kind::listItem, "two", 1, "•"),
        block(Kind::listItem, "three", 1, "3.")}},
      {"[site](https://example.com) [bad](javascript:x)",
       {block(Kind::paragraph, "<a href=\"https://example.com\">site</a> bad")}},
      {"<script>alert(1)</script>\n\ntext <b>raw</b>", {block(Kind::paragraph, "text raw")}},
      {"![alt](https://example.com/i.png)", {picture("https://example.com/i.png")}},
      {"> quoted\n\n---\n\n```\na < b\n```",
       {block(Kind::quote, "quoted"), block(Kind::rule, ""), block(Kind::code, "a&nbsp;&lt;&nbsp;b<br>")}},
  };
  for (const auto& [markdown, blocks] : cases) EXPECT_EQ(markdownToBlocks(markdown), blocks) << markdown;
}

// The text handed over is often a view into a larger buffer: what lies
// after its end is never read as part of it. An open link at the end
// followed by ")" in the buffer made the Markdown reader take a link that
// ran past the end (a crash, or text spans gigabytes long).
TEST(RichBlocks, MarkdownEndsWhereItsTextEnds) {
  const std::vector<std::pair<const char*, std::vector<RichBlock>>> cases = {
      {"a [l](x", {block(Kind::paragraph, "a [l](x")}},
      {"**b** [l]([_h", {block(Kind::paragraph, "<b>b</b> [l]([_h")}},
      // The address alone is a link of its own (an autolink).
      {"see [l](https://example.com",
       {block(Kind::paragraph, "see [l](<a href=\"https://example.com\">https://example.com</a>")}},
  };
  for (const char* after : {")", ") and more\n\n# Heading", "  \n)", "\n"}) {
    for (const auto& [markdown, blocks] : cases) {
      const std::string buffer = std::string(markdown) + after;
      EXPECT_EQ(markdownToBlocks(std::string_view(buffer).substr(0, std::strlen(markdown))), blocks)
          << markdown << " followed by " << after;
    }
  }
}

}  // namespace
}  // namespace norvane::panel
