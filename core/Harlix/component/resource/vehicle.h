// Where a provider's content comes from: a local file, or an HTTP URL with a
// local copy (conditional requests with the ETag the cache file remembers).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "Harlix/component/http/request.h"
#include "Harlix/constant/provider/interface.h"

namespace harlix::component::resource {

// Whether downloads are conditional: etag-support of the engine's current
// settings.
bool ETag();

// Writes `bytes` to `path` whole (creating missing parent folders with mode
// 0755), truncating an existing file.
Error SafeWrite(const std::string& path, std::span<const std::uint8_t> bytes);

class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }
  const std::string& Proxy() const override { return empty_; }
  // The whole file and its MD5; the given hash is not used.
  Task<Result<Content>> Read(ContextPtr ctx, const common::utils::HashType& old_hash) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::kFile; }
  const std::string& Url() const override { return empty_; }
  Error Write(std::span<const std::uint8_t> bytes) override { return SafeWrite(path_, bytes); }

 private:
  std::string path_;
  std::string empty_;
};

class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  using InReadFunc = std::function<void(const http::Response&)>;
  // `size_limit` <= 0: bodies up to the request helper's own bound.
  HTTPVehicle(std::string url, std::string path, std::string proxy, http::HeaderMap header, Duration timeout,
              std::int64_t size_limit);
  const std::string& Path() const override { return path_; }
  const std::string& Proxy() const override { return proxy_; }
  // A GET of the URL, conditional when the cache file holds an ETag for the
  // content now applied (`old_hash`). A 304 answer to a conditional request
  // gives no bytes and `old_hash`; statuses outside 2xx are errors.
  Task<Result<Content>> Read(ContextPtr ctx, const common::utils::HashType& old_hash) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::kHTTP; }
  const std::string& Url() const override { return url_; }
  Error Write(std::span<const std::uint8_t> bytes) override { return SafeWrite(path_, bytes); }
  // Sees every response, whatever its status.
  void SetInRead(InReadFunc hook) { in_read_ = std::move(hook); }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  http::HeaderMap header_;
  Duration timeout_;
  std::int64_t size_limit_;
  InReadFunc in_read_;
};

}  // namespace harlix::component::resource
