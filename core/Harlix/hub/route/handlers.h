// The route handlers of the control interface, by route group. Each takes
// the request the lookup steps filled and gives the answer.
#pragma once

#include "Harlix/common/runtime/sync.h"
#include "Harlix/hub/route/message.h"

namespace harlix::hub::route {

// hello and version.
Task<Response> hello(Request& r);
Task<Response> version(Request& r);

// Proxies and groups (the lookup steps answer 404 themselves).
std::optional<Response> parseProxyName(Request& r);
std::optional<Response> findProxyByName(Request& r);
Task<Response> getProxies(Request& r);
Task<Response> getProxy(Request& r);
Task<Response> getProxyDelay(Request& r);
Task<Response> updateProxy(Request& r);
Task<Response> unfixedProxy(Request& r);
Task<Response> getGroups(Request& r);
Task<Response> getGroup(Request& r);
Task<Response> getGroupDelay(Request& r);

// Providers and rules.
std::optional<Response> parseProviderName(Request& r);
std::optional<Response> findProviderByName(Request& r);
std::optional<Response> findProviderProxyByName(Request& r);
std::optional<Response> parseRuleProviderName(Request& r);
std::optional<Response> findRuleProviderByName(Request& r);
Task<Response> getProviders(Request& r);
Task<Response> getProvider(Request& r);
Task<Response> updateProvider(Request& r);
Task<Response> healthCheckProvider(Request& r);
Task<Response> getRuleProviders(Request& r);
Task<Response> updateRuleProvider(Request& r);
Task<Response> getRules(Request& r);

// Configuration, restart and upgrades.
Task<Response> getConfigs(Request& r);
Task<Response> updateConfigs(Request& r);
Task<Response> patchConfigs(Request& r);
Task<Response> updateGeoDatabases(Request& r);
Task<Response> restart(Request& r);
Task<Response> upgradeCore(Request& r);
Task<Response> updateUI(Request& r);

// Connections and live streams.
Task<Response> getConnections(Request& r);
Task<Response> closeAllConnections(Request& r);
Task<Response> closeConnection(Request& r);
Task<Response> traffic(Request& r);
Task<Response> memory(Request& r);
Task<Response> getLogs(Request& r);

// DNS and caches.
Task<Response> queryDNS(Request& r);
Task<Response> flushFakeIPPool(Request& r);
Task<Response> flushDnsCache(Request& r);
Task<Response> dohHandler(Request& r);

}  // namespace harlix::hub::route
