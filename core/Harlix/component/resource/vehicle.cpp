/*
 * Loads a provider's content from a local file or with an HTTP GET, and writes content to disk
 * through SafeWrite. HTTPVehicle::Read links two successive downloads through the cache file: a
 * 2xx answer stores its ETag next to the MD5 of the body, and a later Read sends that ETag only
 * when the caller's old hash equals the stored MD5. Neither Read writes to the local path; that
 * takes a separate Write call.
 */
#include "Harlix/component/resource/vehicle.h"

#include <filesystem>
#include <fstream>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/profile/cachefile/cachefile.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::component::resource {
namespace {

Result<std::vector<std::uint8_t>> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Errorf("read %s: I/O error", path));
  return out;
}

// The copy has no bound of its own, so the hash must not give more than 16 bytes.
std::array<std::uint8_t, 16> Md5Of(const common::utils::HashType& h) {
  std::array<std::uint8_t, 16> out{};
  const auto b = h.Bytes();
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace

bool ETag() { return settings::Current()->ETagSupport; }

Error SafeWrite(const std::string& path, std::span<const std::uint8_t> bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent, and there is then no folder to create.
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return Errorf("mkdir %s: %s", parent.string(), ec.message());
    // create_directories is subject to the umask, so the mode is set again here, on the innermost
    // folder only. A failure is not reported and the write goes on.
    fs::permissions(parent, fs::perms(0755), ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check after it also catches errors that show up only then,
  // such as a full disk.
  out.close();
  if (!out) return Errorf("write %s: I/O error", path);
  return Error();
}

Task<Result<constant::provider::Vehicle::Content>> FileVehicle::Read(ContextPtr, const common::utils::HashType&) {
  const std::string path = path_;
  auto read = [path] { return ReadWhole(path); };
  auto bytes = co_await RunBlocking(std::move(read));
  if (!bytes.has_value()) co_return Fail(bytes.error());
  Content c;
  // The hash has to be taken before the bytes are moved out of the result.
  c.hash = common::utils::MakeHash(*bytes);
  c.bytes = std::move(*bytes);
  co_return c;
}

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, http::HeaderMap header, Duration timeout,
                         std::int64_t size_limit)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      size_limit_(size_limit) {}

Task<Result<constant::provider::Vehicle::Content>> HTTPVehicle::Read(ContextPtr ctx,
                                                                     const common::utils::HashType& old_hash) {
  auto [rctx, cancel] = Context::WithTimeout(ctx, timeout_);
  http::HeaderMap header = header_;
  bool conditional = false;
  if (ETag() && old_hash.IsValid()) {
    auto rec = profile::cachefile::Cache().GetETagWithHash(url_);
    // A 304 means "same as the content this ETag came with". If the caller holds other content,
    // the ETag is left out and the body is fetched in full.
    if (rec.Hash == Md5Of(old_hash) && !rec.ETag.empty()) {
      header["If-None-Match"] = {rec.ETag};
      conditional = true;
    }
  }
  std::vector<http::RequestOptionFunc> opts = {http::WithSpecialProxy(proxy_)};
  // A body longer than the limit is cut there and parsed as far as it goes.
  if (size_limit_ > 0) opts.push_back(http::WithBodyCutAt(static_cast<size_t>(size_limit_)));
  auto resp = co_await http::HttpRequest(rctx, url_, "GET", std::move(header), "", std::move(opts));
  cancel();
  if (!resp.has_value()) co_return Fail(resp.error());
  if (in_read_) in_read_(*resp);
  Content c;
  if (resp->status_code >= 200 && resp->status_code <= 299) {
    c.bytes.assign(resp->body.begin(), resp->body.end());
    c.hash = common::utils::MakeHash(c.bytes);
    if (ETag()) {
      profile::cachefile::Cache().SetETagWithHash(url_, Md5Of(c.hash), resp->Header("ETag"),
                                                  std::chrono::system_clock::now());
    }
    co_return c;
  }
  // A 304 that was not asked for falls through to the error below, as there is no matching old
  // content to keep.
  if (resp->status_code == 304 && conditional) {
    c.hash = old_hash;
    co_return c;
  }
  co_return Fail(Error::New(resp->status));
}

}  // namespace harlix::component::resource
