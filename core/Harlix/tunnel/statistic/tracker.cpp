/*
 * Wraps an outbound connection so that its traffic is counted while calls pass through to it. A
 * factory builds the wrapper, fills in its record and then lists it with the manager; from then on
 * a read or write goes to the wrapped connection first, and the bytes that crossed are added to
 * the record and, if pushing is on, to the manager's totals. A listed tracker and the manager hold
 * references to each other, so Close, which unlists the tracker before it closes the connection,
 * is also what breaks that cycle.
 */
#include "Harlix/tunnel/statistic/tracker.h"

#include <mutex>

#include "Harlix/common/net/op_error.h"
#include "Harlix/common/pool/buffer.h"
#include "Harlix/constant/conn_decorator.h"

namespace harlix::tunnel::statistic {
namespace {

// The counting shared by both trackers.
class Counter {
 public:
  Counter(ManagerPtr manager, bool push) : manager_(std::move(manager)), push_(push) {}

  // The record is counted in every case, the manager only with push_ set. The chain is judged on
  // each call, so bytes go by the carrier it names at that moment. Relaxed order is enough: the
  // counts are plain sums that guard no other data.
  void Download(TrackerInfo& info, const constant::Chain& chain, std::int64_t n) {
    info.download_total.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_->PushDownloaded(n, IsProxied(chain));
  }
  void Upload(TrackerInfo& info, const constant::Chain& chain, std::int64_t n) {
    info.upload_total.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_->PushUploaded(n, IsProxied(chain));
  }
  const ManagerPtr& manager() const { return manager_; }

 private:
  ManagerPtr manager_;
  bool push_;
};

// The text form of a record's id, made on the first ask: most connections
// end without the control plane ever listing them.
class LazyID {
 public:
  // call_once makes the text a single time even when threads ask together, and the reference stays
  // good for the life of this object. The UUID must be set before the first call, as a later
  // change to it would not show.
  const std::string& Of(const TrackerInfo& info) const {
    std::call_once(once_, [&] { text_ = info.uuid.String(); });
    return text_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::string text_;
};

// Fills the record in.
void FillInfo(TrackerInfo& info, Counter& counter, const constant::Connection& conn,
              const constant::MetadataPtr& metadata, const constant::Rule* rule, std::int64_t up, std::int64_t down) {
  // Writes into the metadata object shared with the caller, not into a copy.
  if (metadata) metadata->remote_dst = conn.RemoteDestination();
  info.uuid = common::utils::NewUUIDV4();
  info.start = std::chrono::system_clock::now();
  info.metadata = metadata;
  info.chain = conn.Chains();
  // Earlier bytes take the same path as later ones, so with pushing on, a start of 7 up and 3 down
  // also reaches the manager's totals and its next rates.
  if (up > 0) counter.Upload(info, conn.Chains(), up);
  if (down > 0) counter.Download(info, conn.Chains(), down);
  if (rule) {
    info.rule = rule->RuleType().String();
    info.rule_payload = rule->Payload();
  }
}

// Has three faces: a connection to its user, a CountingConn to a copy that works beneath it, and a
// Tracker to the manager.
class TcpTracker final : public constant::PassThroughOutboundConn, public net::CountingConn, public Tracker {
 public:
  TcpTracker(constant::ConnPtr conn, ManagerPtr manager, bool push)
      : PassThroughOutboundConn(std::move(conn)), counter_(std::move(manager), push) {}

  void Init(const constant::MetadataPtr& metadata, const constant::Rule* rule, std::int64_t up, std::int64_t down) {
    FillInfo(info_, counter_, *inner_, metadata, rule, up, down);
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto r = co_await inner_->Read(buf);
    if (r.has_value()) CountRead(*r);
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto r = co_await inner_->Write(buf);
    // A failed write still counts what it handed over before failing.
    CountWrite(r.has_value() ? *r : net::WrittenBefore(r.error()));
    co_return r;
  }
  Task<Error> ReadBuffer(common::pool::Buffer& buf) override {
    const size_t before = buf.Len();
    Error err = co_await inner_->ReadBuffer(buf);
    // The call returns just an error, so the size is taken from the buffer's growth: 10 bytes
    // before and 60 after count as 50, even if an error came with them.
    if (buf.Len() > before) CountRead(buf.Len() - before);
    co_return err;
  }
  Task<Error> WriteBuffer(common::pool::Buffer buf) override {
    // Taken before the move, after which the length of `buf` can't be relied on.
    const size_t n = buf.Len();
    Error err = co_await inner_->WriteBuffer(std::move(buf));
    CountWrite(n);
    co_return err;
  }

  // A copy may move bytes on this connection directly; it must then report them through CountRead
  // and CountWrite, or they are missing from the counts.
  const net::NetConnPtr& CountedUpstream() const override { return upstream_; }
  void CountRead(size_t n) override { counter_.Download(info_, inner_->Chains(), static_cast<std::int64_t>(n)); }
  void CountWrite(size_t n) override { counter_.Upload(info_, inner_->Chains(), static_cast<std::int64_t>(n)); }

  const std::string& ID() const override { return id_.Of(info_); }
  TrackerInfo& Info() override { return info_; }
  Error Close() override {
    // Kept until the close is done: the list's reference may be the last.
    TrackerPtr listed = counter_.manager()->Leave(*this);
    return inner_->Close();
  }
  const constant::Chain& Chains() const override { return inner_->Chains(); }
  void AppendToChains(const constant::ProxyAdapter& adapter) override { inner_->AppendToChains(adapter); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 private:
  Counter counter_;
  TrackerInfo info_;
  LazyID id_;
};

// Unlike TcpTracker it is no CountingConn, so a datagram is counted only when it goes through
// ReadFrom, WaitReadFrom or WriteTo.
class UdpTracker final : public constant::PassThroughOutboundPacketConn, public Tracker {
 public:
  UdpTracker(constant::PacketConnPtr conn, ManagerPtr manager, bool push)
      : PassThroughOutboundPacketConn(std::move(conn)), counter_(std::move(manager), push) {}

  void Init(const constant::MetadataPtr& metadata, const constant::Rule* rule, std::int64_t up, std::int64_t down) {
    FillInfo(info_, counter_, *pc_, metadata, rule, up, down);
  }

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (r.has_value()) Down(r->first);
    co_return r;
  }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    auto r = co_await pc_->WaitReadFrom();
    // A result without data adds 0.
    Down(r.data.size());
    co_return r;
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    auto r = co_await pc_->WriteTo(buf, addr);
    const size_t n = r.has_value() ? *r : net::WrittenBefore(r.error());
    counter_.Upload(info_, pc_->Chains(), static_cast<std::int64_t>(n));
    co_return r;
  }
  // Datagrams must pass through the tracker to be counted.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  const std::string& ID() const override { return id_.Of(info_); }
  TrackerInfo& Info() override { return info_; }
  Error Close() override {
    // Kept until the close is done: the list's reference may be the last.
    TrackerPtr listed = counter_.manager()->Leave(*this);
    return pc_->Close();
  }
  const constant::Chain& Chains() const override { return pc_->Chains(); }
  void AppendToChains(const constant::ProxyAdapter& adapter) override { pc_->AppendToChains(adapter); }
  std::string RemoteDestination() const override { return pc_->RemoteDestination(); }

 private:
  void Down(size_t n) { counter_.Download(info_, pc_->Chains(), static_cast<std::int64_t>(n)); }

  Counter counter_;
  TrackerInfo info_;
  LazyID id_;
};

}  // namespace

std::shared_ptr<constant::Conn> NewTCPTracker(constant::ConnPtr conn, const ManagerPtr& manager,
                                              const constant::MetadataPtr& metadata, const constant::Rule* rule,
                                              std::int64_t upload_total, std::int64_t download_total,
                                              bool push_to_manager) {
  auto t = std::make_shared<TcpTracker>(std::move(conn), manager, push_to_manager);
  // Init comes before Join: the list is keyed by the UUID that Init sets, and Join hands the
  // filled record to the hook and the recorder.
  t->Init(metadata, rule, upload_total, download_total);
  manager->Join(t);
  return t;
}

std::shared_ptr<constant::PacketConn> NewUDPTracker(constant::PacketConnPtr conn, const ManagerPtr& manager,
                                                    const constant::MetadataPtr& metadata, const constant::Rule* rule,
                                                    std::int64_t upload_total, std::int64_t download_total,
                                                    bool push_to_manager) {
  auto t = std::make_shared<UdpTracker>(std::move(conn), manager, push_to_manager);
  t->Init(metadata, rule, upload_total, download_total);
  manager->Join(t);
  return t;
}

// Installs makers whose trackers have no rule and no earlier bytes and do not push, so their
// traffic shows in their own records and not in the manager's totals. The lambdas hold the manager
// by shared pointer and keep it alive as long as `services` keeps them.
void TrackInnerWith(constant::EngineServices& services, const ManagerPtr& manager) {
  services.track_inner_conn = [manager](constant::ConnPtr conn, const constant::MetadataPtr& metadata) {
    return constant::ConnPtr(NewTCPTracker(std::move(conn), manager, metadata, nullptr, 0, 0, false));
  };
  services.track_inner_packet_conn = [manager](constant::PacketConnPtr conn, const constant::MetadataPtr& metadata) {
    return constant::PacketConnPtr(NewUDPTracker(std::move(conn), manager, metadata, nullptr, 0, 0, false));
  };
}

// Null when the connection is not a tracker; otherwise the result shares ownership with `conn`.
TrackerPtr AsTracker(const std::shared_ptr<constant::Conn>& conn) { return std::dynamic_pointer_cast<Tracker>(conn); }
TrackerPtr AsTracker(const std::shared_ptr<constant::PacketConn>& conn) {
  return std::dynamic_pointer_cast<Tracker>(conn);
}

}  // namespace harlix::tunnel::statistic
