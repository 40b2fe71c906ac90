// Addresses that the panel, the remote configuration and notices hand the
// app (support pages, invitation links, update downloads, links in notices)
// are opened only as web pages, e-mail or telephone links: any other scheme
// (file, javascript, custom handlers) could reach the local machine.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace norvane::panel {

// The trimmed address when its scheme is http or https with a host, or
// mailto or tel with a target; none otherwise.
std::optional<QUrl> openablePanelUrl(const QString& text);

}  // namespace norvane::panel
