// Fuzz target of the panel's answers: any body is refused with a reason or
// decoded; every record reader then reads its "data" (and each element of a
// list) or refuses it with FormatError, and the records that have writers
// read back equal from what they write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/panel/panel_records.h"

namespace {

using namespace norvane::panel;

template <class T>
void readOne(const Json& json) {
  try {
    (void)T::fromJson(json);
  } catch (const FormatError&) {
  }
}

template <class T>
void roundTrip(const Json& json) {
  try {
    const T record = T::fromJson(json);
    if (!(T::fromJson(record.toJson()) == record)) std::abort();
  } catch (const FormatError&) {
  }
}

void readAll(const Json& data) {
  readOne<UserNotice>(data);
  readOne<Plan>(data);
  readOne<Order>(data);
  readOne<PaymentMethod>(PaymentMethod::normalized(data));
  readOne<Ticket>(data);
  readOne<InviteCode>(data);
  readOne<GuestConfig>(data);
  readOne<UserCommConfig>(data);
  roundTrip<TrafficLog>(data);
  roundTrip<UserSubscribe>(data);
  roundTrip<LoginResult>(data);
  try {
    const InviteData invites = InviteData::fromJson(data);
    (void)(invites.totalInvites() + invites.totalEarned() + invites.confirmingCommission() + invites.commissionRate() +
           invites.availableCommission());
  } catch (const FormatError&) {
  }
  try {
    (void)UserSubscribe::fromJson(data).planName();
  } catch (const FormatError&) {
  }
  (void)panelToInt(&data, true);
  (void)panelToDouble(&data);
  (void)panelToNullableInt(&data);
  (void)textFormOf(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);
  const auto data = panelResponseData(body);
  if (!data) {
    if (data.error().empty()) std::abort();
    return 0;
  }
  readAll(*data);
  for (const Json& item : asPanelStringKeyedMapList(*data)) readAll(item);
  return 0;
}
