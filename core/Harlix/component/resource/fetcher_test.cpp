#include "Harlix/component/resource/fetcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "Harlix/component/resource/vehicle.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::resource {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A vehicle whose answers the test scripts: the content to serve, or a
// failure; reads are counted.
class ScriptedVehicle final : public constant::provider::Vehicle {
 public:
  explicit ScriptedVehicle(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }
  const std::string& Proxy() const override { return empty_; }
  Task<Result<Content>> Read(ContextPtr, const common::utils::HashType&) override {
    reads.fetch_add(1);
    std::lock_guard lk(mu);
    if (fail) co_return Fail(Error::New("503 Service Unavailable"));
    Content c;
    c.bytes.assign(serve.begin(), serve.end());
    c.hash = common::utils::MakeHash(c.bytes);
    co_return c;
  }
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::kHTTP; }
  const std::string& Url() const override { return empty_; }
  Error Write(std::span<const std::uint8_t> bytes) override { return SafeWrite(path_, bytes); }

  std::mutex mu;
  bool fail = false;
  std::string serve;
  std::atomic<int> reads{0};

 private:
  std::string path_;
  std::string empty_;
};

// Accepts content that starts with "ok"; records each applied content.
struct Sink {
  ParserFunc parser = [](std::span<const std::uint8_t> b) -> Result<Contents> {
    std::string s(b.begin(), b.end());
    if (!s.starts_with("ok")) return Fail(Error::New("refused"));
    return std::make_shared<const std::string>(s);
  };
  std::shared_ptr<std::vector<std::string>> applied = std::make_shared<std::vector<std::string>>();
  UpdateFunc on_update() {
    auto a = applied;
    return [a](const Contents& c) { a->push_back(*std::static_pointer_cast<const std::string>(c)); };
  }
};

fs::path TempFolder() {
  fs::path p =
      fs::temp_directory_path() / ("fetcher-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(p);
  return p;
}

TEST(FetcherTest, FailedFirstDownloadRetriesAtOnceThenBacksOff) {
  const fs::path dir = TempFolder();
  auto v = std::make_shared<ScriptedVehicle>((dir / "copy.yaml").string());
  v->fail = true;
  Sink sink;
  auto f = Fetcher::New("p", std::chrono::hours(1), v, sink.parser, sink.on_update());
  auto first = testing::RunTask(f->Initial());
  EXPECT_FALSE(first.has_value());
  // The zero update time makes the first wait negative: one more pull at once.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100 && v->reads.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    return v->reads.load() == 2;
  }());
  std::this_thread::sleep_for(300ms);  // Fixed wait: a pull that wrongly comes early gives no event
  EXPECT_EQ(v->reads.load(), 2) << "then the back-off wait (40 s)";
  EXPECT_EQ(f->Attempts(), 2);
  f->Close();
  fs::remove_all(dir);
}

TEST(FetcherTest, StaleLocalCopyIsRefreshedAndSideUpdatesAreWritten) {
  const fs::path dir = TempFolder();
  const fs::path copy = dir / "copy.yaml";
  std::ofstream(copy) << "ok-old";
  fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::hours(2));
  auto v = std::make_shared<ScriptedVehicle>(copy.string());
  v->serve = "ok-new";
  Sink sink;
  auto f = Fetcher::New("p", std::chrono::hours(1), v, sink.parser, sink.on_update());
  auto first = testing::RunTask(f->Initial());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Forced refresh, then at once again (the first wait was already negative).
  for (int i = 0; i < 100 && v->reads.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(v->reads.load(), 2);
  EXPECT_EQ(*sink.applied, (std::vector<std::string>{"ok-old", "ok-new"})) << "unchanged content is not re-applied";

  // Refused content keeps the applied one and the file.
  auto bad = f->SideUpdate(std::span(reinterpret_cast<const std::uint8_t*>("nope"), 4));
  EXPECT_FALSE(bad.has_value());
  // New content is applied and written; equal content only reports unchanged.
  const std::string next = "ok-side";
  auto side = f->SideUpdate(std::span(reinterpret_cast<const std::uint8_t*>(next.data()), next.size()));
  ASSERT_TRUE(side.has_value());
  EXPECT_FALSE(side->same);
  std::ifstream in(copy);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "ok-side");
  auto again = f->SideUpdate(std::span(reinterpret_cast<const std::uint8_t*>(next.data()), next.size()));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->same);
  EXPECT_EQ(sink.applied->size(), 3u);
  f->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace harlix::component::resource

namespace harlix::component::resource {
namespace {

// A parse on the blocking pool leaves the worker free: the parser waits for
// a task of the loading worker itself, which could never run if the parse
// held that worker.
TEST(FetcherTest, ParseOnTheBlockingPoolLeavesTheWorkerFree) {
  const fs::path dir = TempFolder();
  auto v = std::make_shared<ScriptedVehicle>((dir / "copy.yaml").string());
  v->serve = "ok large";
  auto started = std::make_shared<Event>();
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  ParserFunc parser = [started, release](std::span<const std::uint8_t> b) -> Result<Contents> {
    started->Set();
    if (release.wait_for(5s) != std::future_status::ready) return Fail(Error::New("the worker stayed blocked"));
    return std::make_shared<const std::string>(b.begin(), b.end());
  };
  Sink sink;
  auto f = Fetcher::New("p", Duration::zero(), v, parser, sink.on_update(), Fetcher::ParseOn::kBlockingPool);
  auto loaded = testing::RunTask([](std::shared_ptr<Fetcher> f, std::shared_ptr<Event> started,
                                    std::shared_ptr<std::promise<void>> released) -> Task<Result<Contents>> {
    auto result = std::make_shared<Result<Contents>>(Fail(Error::New("not loaded")));
    auto done = std::make_shared<Event>();
    testing::Spawn([](std::shared_ptr<Fetcher> f, auto result, auto done) -> Task<void> {
      *result = co_await f->Initial();
      done->Set();
    }(f, result, done));
    const bool parsing = co_await started->Wait(Clock::now() + 5s);
    released->set_value();
    if (!parsing || !co_await done->Wait(Clock::now() + 10s)) co_return Fail(Error::New("no parse"));
    co_return *result;
  }(f, started, released));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  // The update callback ran once, back on a worker, with the whole content.
  EXPECT_EQ(*sink.applied, std::vector<std::string>{"ok large"});
  f->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace harlix::component::resource
