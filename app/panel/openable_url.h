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

// The address a panel text stands for: none when blank or a fragment ("#…");
// a text with a scheme as it stands; without one, with `addHttpsScheme`,
// the text as an https address when that has a host. The scheme is not
// judged here: opening goes through `openablePanelUrl`.
std::optional<QUrl> normalizePanelExternalUri(const QString& text, bool addHttpsScheme);
// The normalised address when it may open outside the app (web, e-mail,
// telephone); none otherwise.
std::optional<QUrl> openablePanelLink(const QString& text, bool addHttpsScheme);

}  // namespace norvane::panel
