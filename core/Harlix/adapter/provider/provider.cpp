/*
 * Keeps a provider's proxy list and version in a snapshot that is replaced whole, and passes list
 * changes on to the health check. Readers load the current snapshot and copy what they need from
 * it, so a list that is being read isn't changed under them. SetProxies and InstallInitial store a
 * new snapshot first and then give the health check the same list. MarshalJSON builds the JSON
 * view from the snapshot, the health check and the two virtual methods for load time and
 * subscription.
 */
#include "Harlix/adapter/provider/provider.h"

#include <nlohmann/json.hpp>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/common/runtime/runtime.h"

namespace harlix::adapter::provider {

BaseProvider::BaseProvider(std::string name, constant::provider::VehicleType vehicle,
                           std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
    : name_(std::move(name)), vehicle_(vehicle), hc_(std::move(hc)) {
  // The first snapshot has version 0. The list isn't passed to hc here, so the caller has to give
  // the health check its proxies.
  auto s = std::make_shared<Snapshot>();
  s->proxies = std::move(proxies);
  snapshot_.StoreBox(std::move(s));
}

BaseProvider::~BaseProvider() { Close(); }

Error BaseProvider::Close() {
  // The exchange lets one caller through, so an explicit Close followed by the destructor closes
  // the health check once.
  if (!closed_.exchange(true)) hc_->Close();
  return Error();
}

Task<Error> BaseProvider::Initial() {
  if (hc_->Auto()) hc_->Start();
  co_return Error();
}

int BaseProvider::Count() const { return static_cast<int>(Load()->proxies.size()); }

Task<void> BaseProvider::HealthCheck() { co_await hc_->Check(); }

std::vector<constant::ProxyPtr> BaseProvider::Proxies() const { return Load()->proxies; }

// Proxies and Version each load the snapshot anew, so two calls in a row can see different lists.
std::uint32_t BaseProvider::Version() const { return Load()->version; }

void BaseProvider::RegisterHealthCheckTask(const std::string& url, const constant::StatusRanges& expected,
                                           const std::string& filter, std::uint32_t interval_s) {
  hc_->RegisterHealthCheckTask(url, expected, filter, interval_s);
}

void BaseProvider::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  auto old = Load();
  auto s = std::make_shared<Snapshot>();
  // Copied, not moved, because the health check needs the list too.
  s->proxies = proxies;
  s->version = old->version + 1;
  snapshot_.StoreBox(std::move(s));
  hc_->SetProxies(std::move(proxies));
  if (hc_->Auto()) hc_->CheckInBackground();
}

// Keeps the current version and starts no check, so the placeholder list doesn't look like a load.
void BaseProvider::InstallInitial(std::vector<constant::ProxyPtr> proxies) {
  auto s = std::make_shared<Snapshot>();
  s->proxies = proxies;
  s->version = Load()->version;
  snapshot_.StoreBox(std::move(s));
  hc_->SetProxies(std::move(proxies));
}

Result<std::string> BaseProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["name"] = name_;
  j["type"] = Type().String();
  j["vehicleType"] = vehicle_.String();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : Proxies()) {
    auto text = p->MarshalJSON();
    if (!text.has_value()) return Fail(text.error());
    // The proxy's text is parsed again so that it nests as an object, not as a quoted string.
    list.push_back(nlohmann::ordered_json::parse(*text));
  }
  j["proxies"] = std::move(list);
  j["testUrl"] = hc_->Url();
  j["expectedStatus"] = hc_->ExpectedStatus().String();
  const auto at = UpdatedAt();
  j["updatedAt"] = at == std::chrono::system_clock::time_point{} ? "0001-01-01T00:00:00Z" : adapter::FormatTime(at);
  // An override of SubscriptionJSON must return valid JSON or an empty text, since parse throws on
  // anything else.
  if (std::string sub = SubscriptionJSON(); !sub.empty()) j["subscriptionInfo"] = nlohmann::ordered_json::parse(sub);
  return j.dump();
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  HealthCheckPtr hc) {
  if (proxies.empty()) return Fail(Error::New("provider need one proxy at least"));
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace harlix::adapter::provider
