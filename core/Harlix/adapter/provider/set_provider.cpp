/*
 * Builds two kinds of proxy provider from YAML content. An inline list is first rendered as a YAML
 * document, so that it passes through the same parser as fetched bytes. For a fetched provider,
 * Setup wires the fetcher's callbacks, Initial performs the first load, and later content reaches
 * SetProxies through the update callback. Subscription figures come from a response header or the
 * cache file and are shared under sub_mu_. Setup must succeed before Initial, Update or UpdatedAt,
 * since these use fetcher_ without a null check.
 */
#include "Harlix/adapter/provider/set_provider.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/profile/cachefile/cachefile.h"
#include "Harlix/component/resource/vehicle.h"
#include "Harlix/constant/engine_services.h"

namespace harlix::adapter::provider {
namespace {

// Recurses through lists and maps, so nested options keep their structure and map entries keep
// their iteration order.
void Emit(YAML::Emitter& out, const structure::Value& v) {
  switch (v.kind()) {
    case structure::Value::Kind::kNull:
      out << YAML::Null;
      break;
    case structure::Value::Kind::kBool:
      out << v.AsBool();
      break;
    case structure::Value::Kind::kInt:
      out << v.AsInt();
      break;
    case structure::Value::Kind::kUint:
      out << v.AsUint();
      break;
    case structure::Value::Kind::kFloat:
      out << v.AsFloat();
      break;
    case structure::Value::Kind::kString:
      // Quoting keeps a string a string when the document is read back: a password of 123 or true
      // would otherwise look like a number or a boolean.
      out << YAML::DoubleQuoted << v.AsString();
      break;
    case structure::Value::Kind::kList:
      out << YAML::BeginSeq;
      for (const auto& item : v.AsList()) Emit(out, item);
      out << YAML::EndSeq;
      break;
    case structure::Value::Kind::kMap:
      out << YAML::BeginMap;
      for (const auto& e : v.AsMap()) {
        out << YAML::Key << e.key << YAML::Value;
        Emit(out, e.value);
      }
      out << YAML::EndMap;
      break;
  }
}

// The payload as a YAML document with the single key `proxies`.
std::string PayloadDocument(const structure::List& payload) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "proxies" << YAML::Value;
  Emit(out, structure::Value(payload));
  out << YAML::EndMap;
  return out.c_str();
}

}  // namespace

// The vehicle must not be null. Base classes are initialised before members, so vehicle->Type() is
// read before the pointer is moved into vehicle_.
ProxySetProvider::ProxySetProvider(std::string name, std::shared_ptr<constant::provider::Vehicle> vehicle,
                                   HealthCheckPtr hc)
    : BaseProvider(std::move(name), vehicle->Type(), {}, std::move(hc)), vehicle_(std::move(vehicle)) {}

// Also runs after an explicit Close, in which case the closing steps happen twice.
ProxySetProvider::~ProxySetProvider() { Close(); }

Error ProxySetProvider::Close() {
  BaseProvider::Close();
  // The fetcher is null when Setup returned early on an unparsable payload; the destructor still
  // comes through here.
  if (fetcher_) fetcher_->Close();
  return Error();
}

// Needs an object already owned by a shared_ptr, because weak_from_this yields an empty pointer
// inside a constructor. A null payload means there is no initial list, whereas an empty one is
// still handed to the parser.
Error ProxySetProvider::Setup(Duration interval, ProxiesParser parser, const structure::List* payload) {
  if (payload != nullptr) {
    const std::string doc = PayloadDocument(*payload);
    auto list = parser(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
    if (!list.has_value()) return list.error();
    InstallInitial(std::move(*list));
  }
  // Wraps the parsed list as the fetcher's generic contents. The update callback casts it back
  // without a check, so the vector type here and there must stay identical.
  auto as_contents = [parser](std::span<const std::uint8_t> bytes) -> Result<component::resource::Contents> {
    auto list = parser(bytes);
    if (!list.has_value()) return Fail(list.error());
    return std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(*list));
  };
  // The fetcher outlives no provider: the callback holds the provider weakly.
  std::weak_ptr<ProxySetProvider> weak = weak_from_this();
  auto on_update = [weak](const component::resource::Contents& c) {
    if (auto self = weak.lock()) {
      self->SetProxies(*std::static_pointer_cast<const std::vector<constant::ProxyPtr>>(c));
    }
  };
  fetcher_ =
      component::resource::Fetcher::New(Name(), interval, vehicle_, std::move(as_contents), std::move(on_update));
  // Only an HTTP vehicle has response headers to read; other vehicles leave the subscription to
  // whatever the cache file holds.
  if (auto http = std::dynamic_pointer_cast<component::resource::HTTPVehicle>(vehicle_)) {
    http->SetInRead([weak](const component::http::Response& resp) {
      const std::string text = resp.Header("subscription-userinfo");
      // A response without the header leaves the earlier figures in place.
      if (text.empty()) return;
      auto self = weak.lock();
      if (!self) return;
      // The raw header text is stored under the provider's name, and Initial parses it again with
      // the same function after a restart.
      component::profile::cachefile::Cache().SetSubscriptionInfo(self->Name(), text);
      std::lock_guard lk(self->sub_mu_);
      self->subscription_ = NewSubscriptionInfo(text);
    });
  }
  return Error();
}

std::optional<SubscriptionInfo> ProxySetProvider::Subscription() const {
  std::lock_guard lk(sub_mu_);
  return subscription_;
}

std::string ProxySetProvider::SubscriptionJSON() const {
  // Works on a copy, so the lock is not held while formatting. With no figures known the result is
  // an empty string, not an empty JSON object.
  auto sub = Subscription();
  if (!sub) return "";
  return Sprintf("{\"Upload\":%d,\"Download\":%d,\"Total\":%d,\"Expire\":%d}", sub->upload, sub->download, sub->total,
                 sub->expire);
}

Task<Error> ProxySetProvider::Initial() {
  if (Check()->Auto()) Check()->Start();
  auto first = co_await fetcher_->Initial();
  // A failed first load returns here with the health check possibly already started, and without
  // restoring figures or closing connections.
  if (!first.has_value()) co_return first.error();
  // Restores stored figures even when the first load brought no header.
  if (std::string text = component::profile::cachefile::Cache().GetSubscriptionInfo(Name()); !text.empty()) {
    std::lock_guard lk(sub_mu_);
    subscription_ = NewSubscriptionInfo(text);
  }
  // Connections through this provider's proxies (by their names; a proxy
  // elsewhere that merely shares the provider's name is left alone).
  std::set<std::string> own;
  // Collected after the load, so the names are those of the list now in force.
  for (const auto& p : Proxies()) own.insert(p->Name());
  if (const constant::EngineServicesPtr services = constant::Services(); services->close_connections) {
    services->close_connections(own);
  }
  co_return Error();
}

Task<Error> ProxySetProvider::Update() {
  // Only the error is passed on; a changed list is installed by the callback given in Setup.
  auto r = co_await fetcher_->Update();
  co_return r.has_value() ? Error() : r.error();
}

// There is nothing to fetch, so an update only moves the timestamp; the proxies stay as built.
Task<Error> InlineProvider::Update() {
  std::lock_guard lk(mu_);
  update_at_ = std::chrono::system_clock::now();
  co_return Error();
}

std::chrono::system_clock::time_point InlineProvider::UpdatedAt() const {
  std::lock_guard lk(mu_);
  return update_at_;
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, Duration interval,
                                                              const structure::List* payload, ProxiesParser parser,
                                                              std::shared_ptr<constant::provider::Vehicle> vehicle,
                                                              HealthCheckPtr hc) {
  // Construction and Setup are separate because Setup takes weak references to the finished shared
  // object. On failure the half-built provider is destroyed here, which closes it.
  auto p = std::make_shared<ProxySetProvider>(std::move(name), std::move(vehicle), std::move(hc));
  if (Error err = p->Setup(interval, std::move(parser), payload)) return Fail(err);
  return p;
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const structure::List& payload,
                                                          ProxiesParser parser, HealthCheckPtr hc) {
  const std::string doc = PayloadDocument(payload);
  auto list = parser(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
  if (!list.has_value()) return Fail(list.error());
  // The health check receives the list before both the list and the check are moved into the
  // provider.
  hc->SetProxies(*list);
  return std::make_shared<InlineProvider>(std::move(name), std::move(*list), std::move(hc));
}

}  // namespace harlix::adapter::provider
