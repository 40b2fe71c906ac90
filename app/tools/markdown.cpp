#include "app/tools/markdown.h"

#include <cmark.h>

#include <cstdlib>

namespace norvane {

QString markdownToHtml(const QString& markdown) {
  const QByteArray text = markdown.toUtf8();
  // Notices come from the service's own panel, whose HTML blocks are meant to show.
  char* html = cmark_markdown_to_html(text.constData(), static_cast<size_t>(text.size()), CMARK_OPT_UNSAFE);
  const QString out = QString::fromUtf8(html) + QLatin1Char('\n');
  std::free(html);
  return out;
}

}  // namespace norvane
