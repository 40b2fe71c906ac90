// Notices written in Markdown, converted to HTML by the CommonMark rules.
#pragma once

#include <QString>

namespace norvane {

// CommonMark HTML of the text (HTML blocks pass through), then one line break.
QString markdownToHtml(const QString& markdown);

}  // namespace norvane
