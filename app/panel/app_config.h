// The reseller's application configuration: the panel's API hosts, the DNS
// TXT domains naming more hosts, the fallback proxy links, the support chat,
// feature switches and the sign-in screen's branding, read from the JSON a
// configuration source publishes.
#pragma once

#include <QDateTime>
#include <QString>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace norvane::panel {

enum class ChatType { none, crisp, tawkto, chatwoot };

ChatType chatTypeFromString(const QString& text);
QString chatTypeText(ChatType type);

struct CarouselItem {
  QString carouselimages;
  bool operator==(const CarouselItem&) const = default;
};

struct AppConfig {
  static constexpr int kMaxFallbackProxies = 30;
  static constexpr int kMaxFallbackLinkLength = 2048;

  QString authentication;
  QString hostSource;
  QString customer;
  ChatType chatType = ChatType::none;
  QString chatLink;
  QString inviteLink;
  QString updateUrl;
  bool notice = false;
  qint64 exchange = 0;
  QString panelType = QStringLiteral("v2board");
  bool trafficDetails = false;
  bool onlineTicket = false;
  QStringList hosts;
  QStringList dnsTxtDomains;
  QStringList fallbackProxies;
  std::vector<CarouselItem> carousel;
  QStringList campusHosts;
  bool preferEncrypt = false;
  QString logo;
  QString description;

  // The reading fails (with a reason) when a strictly read member has
  // another JSON type.
  static std::expected<AppConfig, std::string> fromJson(const Json& json);
  Json toJson() const;

  std::optional<QString> primaryHost() const;
  QString normalizedChatLink() const { return normalizeChatLink(chatType, chatLink); }
  bool hasOnlineSupport() const { return chatType != ChatType::none && !normalizedChatLink().isEmpty(); }

  // The chat link with "https://" added where it names a host without a
  // scheme; a chatwoot link must be an https widget link with a website
  // token, else it is "".
  static QString normalizeChatLink(ChatType type, const QString& link);
  bool operator==(const AppConfig&) const = default;
};

// The configuration kept for starting without the network.
struct CachedConfig {
  static constexpr qint64 kStaleAfterSeconds = 7 * 24 * 3600;
  AppConfig config;
  std::optional<QDateTime> savedAt;
  // More than 7 days since it was saved; never without a save time.
  bool isStale(const QDateTime& now) const { return savedAt && savedAt->secsTo(now) > kStaleAfterSeconds; }
};

}  // namespace norvane::panel
