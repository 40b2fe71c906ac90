/*
 * Puts a general settings record into force in a fixed order: one Apply call fills and publishes
 * the snapshot, AfterPublish follows, and only then are the listeners recreated, since they read
 * the published inbound settings. RunningGeneral goes the other way and builds a record from the
 * settings in force, which a caller can change and hand back to ApplyGeneral.
 */
#include "Harlix/hub/executor/general.h"

#include "Harlix/config/running_general.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/listener/listener.h"

namespace harlix::hub::executor {

void ApplyGeneral(const config::General& next, const GeneralScope& scope) {
  component::settings::Engine().Apply([&](component::settings::Snapshot& s) {
    config::PutGeneral(s, next);
    s.LogLevel = next.LogLevel;
    s.Sniffing = next.Sniffing;
    if (scope.listeners) config::PutInbound(s, next);
    // Runs last, so a field it writes wins over the value the general record gave it.
    if (scope.also) scope.also(s);
  });
  config::AfterPublish(next, scope.log_lines);
  if (!scope.listeners) return;

  // In the order the listener manager documents; each recreation reads the
  // inbound settings published above.
  const auto tunnel = constant::Services()->tunnel;
  listener::ReCreateHTTP(static_cast<int>(next.Port), tunnel);
  listener::ReCreateSocks(static_cast<int>(next.SocksPort), tunnel);
  listener::ReCreateRedir(static_cast<int>(next.RedirPort), tunnel);
  listener::ReCreateTProxy(static_cast<int>(next.TProxyPort), tunnel);
  listener::ReCreateMixed(static_cast<int>(next.MixedPort), tunnel);
  listener::ReCreateShadowSocks(next.ShadowSocksConfig, tunnel);
  listener::ReCreateVmess(next.VmessConfig, tunnel);
  listener::ReCreateTuic(config::ListenerTuic(next.TuicServer), tunnel);
  listener::ReCreateTun(config::ListenerTun(next.Tun), tunnel);
}

config::General RunningGeneral() {
  config::General g = config::GetGeneral();
  // Overwrites the switch with the one in the current snapshot, so a patch laid over this record
  // carries on the published value.
  g.Sniffing = component::settings::Current()->Sniffing;
  return g;
}

}  // namespace harlix::hub::executor
