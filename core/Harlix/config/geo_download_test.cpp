/*
 * Fetches geodata files from a loopback HTTP server through the real download function and checks
 * what ends up on disk. One request succeeds and one gets a 404, both in a temporary directory
 * that is removed at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Harlix/component/geodata/geodata.h"
#include "Harlix/component/http/httptest/server.h"
#include "Harlix/config/config.h"
#include "Harlix/constant/engine_services.h"

namespace harlix::config {
namespace {

namespace httptest = component::http::httptest;

// Opened in binary mode so the bytes are compared unchanged; a file that cannot be opened reads as
// empty text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The installed downloader writes what a loopback server answers into the
// named file, whole or not at all.
TEST(GeoDownload, WritesTheBodyOrNothing) {
  auto server = httptest::Server::Start([](const std::string& line, const std::string&) {
    // The space after the path makes the match exact, and Content-Length 9 is the length of "geo
    // bytes".
    if (line.starts_with("GET /geo.dat ")) {
      return httptest::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\ngeo bytes", true};
    }
    return httptest::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true};
  });
  ASSERT_TRUE(server.has_value());
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("geo_download_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Has to be in place before DownloadToPath is called, which reaches DownloadGeoFile through this
  // service.
  const constant::ServicesOverride wired([](constant::EngineServices& s) { s.download_geo_file = &DownloadGeoFile; });
  const std::string base = "http://" + (*server)->HostPort();
  Error ok = component::geodata::DownloadToPath(base + "/geo.dat", (dir / "GeoSite.dat").string());
  EXPECT_FALSE(ok) << ok.Text();
  EXPECT_EQ(ReadFile(dir / "GeoSite.dat"), "geo bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "GeoSite.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  Error missing = component::geodata::DownloadToPath(base + "/gone.dat?token=secret", (dir / "Country.mmdb").string());
  ASSERT_TRUE(missing);
  // The error must not repeat the URL's query, which can carry a token.
  EXPECT_EQ(missing.Text().find("secret"), std::string::npos) << missing.Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "Country.mmdb"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Country.mmdb.download"));

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace harlix::config
