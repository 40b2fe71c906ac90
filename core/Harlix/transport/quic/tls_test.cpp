#include "Harlix/transport/quic/tls.h"

#include <gtest/gtest.h>

#include <ctime>

namespace harlix::transport::quic {
namespace {

TEST(ReplayStore, AClientHelloWithEarlyDataIsTakenOnceWithinItsWindow) {
  ReplayStore store;
  const std::int64_t later = static_cast<std::int64_t>(std::time(nullptr)) + 60;
  EXPECT_TRUE(store.Add("hello-1", later));
  EXPECT_FALSE(store.Add("hello-1", later)) << "a replay";
  EXPECT_TRUE(store.Add("hello-2", later));
  // Entries past their window are forgotten, so the store does not grow
  // for ever; GnuTLS itself refuses hellos older than the window.
  const std::int64_t past = static_cast<std::int64_t>(std::time(nullptr)) - 1;
  EXPECT_TRUE(store.Add("hello-3", past));
  EXPECT_TRUE(store.Add("hello-3", later));
}

}  // namespace
}  // namespace harlix::transport::quic
