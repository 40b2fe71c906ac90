// The context of one DNS query: the parent context's deadline, cancellation
// and values, a fresh id, and how the query was answered ("raw", "host" or
// "fakeip", set by the handler that answered).
#pragma once

#include <string>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/utils/uuid.h"

namespace harlix::context {

inline constexpr const char* kDNSTypeRaw = "raw";
inline constexpr const char* kDNSTypeHost = "host";
inline constexpr const char* kDNSTypeFakeIP = "fakeip";

class DNSContext {
 public:
  DNSContext(ContextPtr parent, common::utils::UUID id) : parent_(std::move(parent)), id_(id) {}

  // The parent context (deadline, cancellation, values).
  const ContextPtr& Context() const { return parent_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }
  common::utils::UUID ID() const { return id_; }

 private:
  ContextPtr parent_;
  common::utils::UUID id_;
  std::string tp_;
};

// A context for one query under `parent`, with a fresh random id and no type.
// The query message itself is not kept.
template <class Message>
DNSContext NewDNSContext(ContextPtr parent, const Message& /*query*/) {
  return DNSContext(std::move(parent), common::utils::NewUUIDV4());
}

}  // namespace harlix::context
