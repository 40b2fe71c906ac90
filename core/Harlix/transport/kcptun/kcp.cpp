/*
 * Turns a byte stream into numbered segments over lossy datagrams and back. Send cuts bytes into
 * snd_queue_; Flush numbers them as the windows allow, moves them to snd_buf_, and sends or
 * resends what is due through output_. Input reads the peer's datagrams, removes acknowledged
 * segments from snd_buf_, and sorts incoming data through rcv_buf_ into rcv_queue_, which Recv
 * drains. Acknowledgements and window notices gathered by Input and Recv wait for the next Flush.
 * There is no clock inside: the caller passes milliseconds to Input and Flush, which must come
 * from the same clock.
 */
#include "Harlix/transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>

namespace harlix::transport::kcptun {
namespace {

constexpr std::uint32_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;
// Bits of probe_: ask for the peer's window, and tell the peer ours.
constexpr std::uint32_t kAskSend = 1, kAskTell = 2;
constexpr std::int32_t kRtoNoDelay = 30, kRtoMin = 100, kRtoMax = 60000;
constexpr std::uint32_t kThreshMin = 2, kProbeInit = 7000, kProbeLimit = 120000;

// Signed distance that survives the wrap of 32-bit counters: Diff(5, 0xFFFFFFFE) is 7. It holds
// while the two values are less than 2^31 apart.
std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

std::uint32_t LE32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}
void PutLE32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

}  // namespace

Kcp::Kcp(std::uint32_t conv, std::function<void(std::span<const std::byte>)> output)
    : conv_(conv), output_(std::move(output)) {
  buffer_.reserve(mtu_);
}

// Short input gives 0, which looks the same as a real conv of 0.
std::uint32_t Kcp::PeekConv(std::span<const std::byte> data) { return data.size() < 4 ? 0 : LE32(data.data()); }

void Kcp::SetMtu(int mtu) {
  // A smaller value is ignored and the former mtu stays, which leaves room for payload behind the
  // segment header.
  if (mtu < 50) return;
  mtu_ = static_cast<std::uint32_t>(mtu);
  mss_ = mtu_ - kKcpOverhead;
  buffer_.reserve(mtu_);
}

// A negative argument leaves its setting as it was. Nonzero nodelay lowers the floor of the resend
// timeout from 100 to 30 ms, and nc turns the congestion window off just when it is 1.
void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<std::uint32_t>(nodelay);
    rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc == 1;
}

void Kcp::SetWindow(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = static_cast<std::uint32_t>(snd);
  // The receive window is raised to at least 128 segments; the send window is taken as given.
  if (rcv > 0) rcv_wnd_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(rcv), 128);
}

void Kcp::Send(std::span<const std::byte> data) {
  // Queued segments have no number yet, so the last one can still grow. With mss 1326 and 1000
  // bytes in it, a Send of 2000 adds 326 there, then queues segments of 1326 and 348.
  if (!snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      const size_t n = std::min(data.size(), mss_ - last.data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
    }
  }
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), mss_);
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(n);
  }
}

size_t Kcp::Recv(std::span<std::byte> buf) {
  // Taken before draining, to notice below that a closed window has opened again.
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (n < buf.size() && !rcv_queue_.empty()) {
    Segment& seg = rcv_queue_.front();
    const size_t k = std::min(buf.size() - n, seg.data.size() - rcv_front_used_);
    // A segment may carry no data (its vector then has no storage at all).
    if (k > 0) std::memcpy(buf.data() + n, seg.data.data() + rcv_front_used_, k);
    n += k;
    rcv_front_used_ += k;
    if (rcv_front_used_ == seg.data.size()) {
      rcv_queue_.pop_front();
      rcv_front_used_ = 0;
    }
  }
  readable_ -= n;
  // Draining made room, so segments that were in order but held back by a full queue can follow.
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    readable_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
  // The peer may have stopped at a zero window, so the next full Flush announces the new one.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

void Kcp::UpdateAck(std::int32_t sample) {
  // The sample comes from the peer's echo of our timestamp, which a peer
  // can forge: one beyond the largest RTO says nothing more than that one,
  // and with it the smoothed values stay far from the int32 range.
  const std::int64_t rtt = std::clamp<std::int64_t>(sample, 0, kRtoMax);
  std::int64_t srtt = rx_srtt_, rttval = rx_rttval_;
  // The first sample seeds both values: 100 ms gives srtt 100, rttval 50 and, with an interval up
  // to 200, a timeout of 300. A second sample of 180 gives rttval 57, srtt 110 and a timeout of
  // 338.
  if (srtt == 0) {
    srtt = rtt;
    rttval = rtt / 2;
  } else {
    const std::int64_t delta = rtt > srtt ? rtt - srtt : srtt - rtt;
    rttval = (3 * rttval + delta) / 4;
    srtt = std::max<std::int64_t>((7 * srtt + rtt) / 8, 1);
  }
  rx_srtt_ = static_cast<std::int32_t>(srtt);
  rx_rttval_ = static_cast<std::int32_t>(rttval);
  const std::int64_t rto = srtt + std::max<std::int64_t>(interval_, 4 * rttval);
  rx_rto_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(rto, rx_minrto_, kRtoMax));
}

// snd_buf_ is in sequence order, so its front is the oldest unacknowledged segment. Run it after
// each removal, since the range checks on acknowledgements rely on snd_una_.
void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

void Kcp::ParseAck(std::uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      break;
    }
    // The list is ordered, so a larger number means sn was removed earlier.
    if (Diff(sn, it->sn) < 0) break;
  }
}

// una is the next number the peer expects, so everything before it has arrived.
void Kcp::ParseUna(std::uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void Kcp::ParseFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Segment& seg : snd_buf_) {
    if (Diff(sn, seg.sn) < 0) break;
    // Counts a segment as passed over when a later one was acknowledged. The timestamp test leaves
    // out acknowledgements of packets sent before this segment's latest copy, which say nothing
    // about that copy.
    if (sn != seg.sn && Diff(ts, seg.ts) >= 0) ++seg.fastack;
  }
}

void Kcp::ParseData(Segment seg) {
  const std::uint32_t sn = seg.sn;
  // Accepts numbers from rcv_nxt_ up to, but not including, rcv_nxt_ + rcv_wnd_.
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  auto it = rcv_buf_.end();
  bool repeat = false;
  // Searches from the back, so data arriving in order finds its place at once.
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (Diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) rcv_buf_.insert(it, std::move(seg));
  // Moves the gapless run to the reader: with rcv_nxt_ 5 and 6 and 7 waiting, the arrival of 5
  // releases all three and rcv_nxt_ becomes 8.
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    readable_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

// Reads the segments packed in one datagram in turn. On false, those ahead of the bad one have
// already taken effect.
bool Kcp::Input(std::span<const std::byte> data, std::uint32_t now_ms) {
  const std::uint32_t prev_una = snd_una_;
  bool flag = false;
  std::uint32_t maxack = 0, latest_ts = 0;
  if (data.size() < kKcpOverhead) return false;
  while (data.size() >= kKcpOverhead) {
    const std::byte* p = data.data();
    const std::uint32_t conv = LE32(p);
    const std::uint32_t cmd = std::to_integer<std::uint32_t>(p[4]);
    const std::uint32_t frg = std::to_integer<std::uint32_t>(p[5]);
    const std::uint32_t wnd = std::to_integer<std::uint32_t>(p[6]) | std::to_integer<std::uint32_t>(p[7]) << 8;
    const std::uint32_t ts = LE32(p + 8), sn = LE32(p + 12), una = LE32(p + 16), len = LE32(p + 20);
    data = data.subspan(kKcpOverhead);
    if (conv != conv_) return false;
    if (data.size() < len) return false;
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) return false;
    rmt_wnd_ = wnd;
    ParseUna(una);
    ShrinkBuf();
    if (cmd == kCmdAck) {
      if (Diff(now_ms, ts) >= 0) UpdateAck(Diff(now_ms, ts));
      ParseAck(sn);
      ShrinkBuf();
      // Keeps the highest acknowledged number, so that a datagram raises each fastack at most once
      // however many acknowledgements it holds.
      if (!flag) {
        flag = true;
        maxack = sn;
        latest_ts = ts;
      } else if (Diff(sn, maxack) > 0) {
        maxack = sn;
        latest_ts = ts;
      }
    } else if (cmd == kCmdPush) {
      if (Diff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
        // Repeats are acknowledged too, because the earlier acknowledgement may have been lost.
        // Data beyond the window is not, so the peer will send it again.
        acks_.emplace_back(sn, ts);
        if (Diff(sn, rcv_nxt_) >= 0) {
          Segment seg;
          seg.conv = conv;
          seg.cmd = cmd;
          seg.frg = frg;
          seg.wnd = wnd;
          seg.ts = ts;
          seg.sn = sn;
          seg.una = una;
          seg.data.assign(data.begin(), data.begin() + len);
          ParseData(std::move(seg));
        }
      }
    } else if (cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    data = data.subspan(len);
  }
  if (flag) ParseFastAck(maxack, latest_ts);
  // The window grows at most once per datagram, and just when the oldest unacknowledged number
  // moved forward.
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const std::uint32_t mss = mss_;
    // Below ssthresh_ the window gains a whole segment; above it, incr_ collects bytes until they
    // make up one more. With mss 1326, cwnd_ 4 and incr_ 5304, one step adds 331 + 82 for 5717,
    // short of 6630, so cwnd_ stays 4.
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  return true;
}

std::uint32_t Kcp::WndUnused() const {
  return rcv_queue_.size() < rcv_wnd_ ? rcv_wnd_ - static_cast<std::uint32_t>(rcv_queue_.size()) : 0;
}

void Kcp::Emit() {
  if (!buffer_.empty()) output_(buffer_);
  buffer_.clear();
}

void Kcp::Encode(const Segment& seg) {
  // Sends what has gathered if this segment would push it past the mtu, so segments are never
  // split across datagrams.
  if (buffer_.size() + kKcpOverhead + seg.data.size() > mtu_) Emit();
  PutLE32(buffer_, seg.conv);
  buffer_.push_back(static_cast<std::byte>(seg.cmd));
  buffer_.push_back(static_cast<std::byte>(seg.frg));
  buffer_.push_back(static_cast<std::byte>(seg.wnd & 0xFF));
  buffer_.push_back(static_cast<std::byte>((seg.wnd >> 8) & 0xFF));
  PutLE32(buffer_, seg.ts);
  PutLE32(buffer_, seg.sn);
  PutLE32(buffer_, seg.una);
  PutLE32(buffer_, static_cast<std::uint32_t>(seg.data.size()));
  buffer_.insert(buffer_.end(), seg.data.begin(), seg.data.end());
}

void Kcp::Flush(std::uint32_t now, bool ack_only) {
  Segment seg;
  seg.conv = conv_;
  seg.cmd = kCmdAck;
  // The window field has 16 bits on the wire. This value and una also go out with the data
  // segments below.
  seg.wnd = std::min<std::uint32_t>(WndUnused(), 0xFFFF);
  seg.una = rcv_nxt_;
  for (const auto& [sn, ts] : acks_) {
    seg.sn = sn;
    seg.ts = ts;
    Encode(seg);
  }
  acks_.clear();
  if (ack_only) {
    Emit();
    return;
  }
  if (rmt_wnd_ == 0) {
    // A zero window first starts a timer; the question goes out once it expires. The wait then
    // grows by half, 7000, 10500, 15750 and so on up to 120000 ms.
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      probe_wait_ = std::min(std::max(probe_wait_, kProbeInit) + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdWask;
    Encode(seg);
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdWins;
    Encode(seg);
  }
  probe_ = 0;

  std::uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // Sequence numbers are given here and not in Send, so at most cwnd numbers from snd_una_ on are
  // in flight.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.wnd = seg.wnd;
    s.ts = now;
    s.sn = snd_nxt_++;
    s.una = rcv_nxt_;
    s.resendts = now;
    s.rto = static_cast<std::uint32_t>(rx_rto_);
    snd_buf_.push_back(std::move(s));
  }
  // With fast resend off, the limit is a count that fastack will not reach in practice.
  const std::uint32_t resent = fastresend_ > 0 ? static_cast<std::uint32_t>(fastresend_) : 0xFFFFFFFFu;
  const std::uint32_t rtomin = nodelay_ == 0 ? static_cast<std::uint32_t>(rx_rto_ >> 3) : 0;
  bool change = false, lost = false;
  for (Segment& s : snd_buf_) {
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      s.xmit = 1;
      s.rto = static_cast<std::uint32_t>(rx_rto_);
      s.resendts = now + s.rto + rtomin;
    } else if (Diff(now, s.resendts) >= 0) {
      needsend = true;
      ++s.xmit;
      // Without nodelay the timeout at least doubles, 200 to 400. With nodelay 1 it grows by half
      // of itself, 200 to 300 to 450; from 2 on, by half of the current estimate.
      if (nodelay_ == 0) {
        s.rto += std::max(s.rto, static_cast<std::uint32_t>(rx_rto_));
      } else {
        const std::uint32_t step = nodelay_ < 2 ? s.rto : static_cast<std::uint32_t>(rx_rto_);
        s.rto += step / 2;
      }
      s.resendts = now + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      needsend = true;
      ++s.xmit;
      s.fastack = 0;
      s.resendts = now + s.rto;
      change = true;
    }
    if (needsend) {
      // A resend carries a fresh timestamp, so the peer's echo measures this copy and not the
      // first.
      s.ts = now;
      s.wnd = seg.wnd;
      s.una = rcv_nxt_;
      Encode(s);
      if (s.xmit >= dead_link_) dead_ = true;
    }
  }
  Emit();
  // A fast resend shows that later packets still arrive, so the window falls to about half of what
  // is in flight: 20 segments give ssthresh_ 10 and cwnd_ 10 + resent.
  if (change) {
    const std::uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  // Placed after the fast resend case so that a timeout, the stronger sign of loss, has the last
  // word and restarts from one segment.
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace harlix::transport::kcptun
