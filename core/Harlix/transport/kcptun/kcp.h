// The KCP protocol engine: a reliable, ordered byte stream over datagrams
// with selective acknowledgement, fast resend and optional congestion
// control. Not thread-safe and does no I/O: the session feeds it packets
// and the clock, and takes the packets it wants sent.
//
// Segment (all little-endian): conversation (4), command (1: 81 push,
// 82 ack, 83 window ask, 84 window tell), fragment (1), window (2),
// timestamp (4), sequence number (4), unacknowledged (4), length (4), data.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace harlix::transport::kcptun {

inline constexpr size_t kKcpOverhead = 24;

class Kcp {
 public:
  // `output` is called with each packet to send (at most mtu bytes).
  Kcp(std::uint32_t conv, std::function<void(std::span<const std::byte>)> output);

  // Feeds one received packet; false when it is not for this conversation
  // or malformed (nothing of it is used past the first bad segment).
  bool Input(std::span<const std::byte> data, std::uint32_t now_ms);
  // Appends `data` to the send queue (stream mode: filling the last
  // segment first).
  void Send(std::span<const std::byte> data);
  // Moves received bytes in order into `buf`; the count (0: none ready).
  size_t Recv(std::span<std::byte> buf);
  size_t Readable() const { return readable_; }
  // Sends what is due: acknowledgements, window probes, new and resent data.
  void Flush(std::uint32_t now_ms, bool ack_only = false);

  void SetMtu(int mtu);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindow(int snd, int rcv);
  // Segments waiting to be sent or acknowledged.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  std::uint32_t SndWnd() const { return snd_wnd_; }
  std::uint32_t Conv() const { return conv_; }
  // True once a segment was sent so often that the link counts as dead.
  bool Dead() const { return dead_; }
  bool HasAcks() const { return !acks_.empty(); }
  // True once the pending acknowledgements fill a packet.
  bool AcksFillPacket() const { return (acks_.size() + 1) * kKcpOverhead > mtu_; }
  int mss() const { return static_cast<int>(mss_); }

  // The conversation id of a packet, 0 when too short.
  static std::uint32_t PeekConv(std::span<const std::byte> data);

 private:
  struct Segment {
    std::uint32_t conv = 0, cmd = 0, frg = 0, wnd = 0, ts = 0, sn = 0, una = 0;
    std::uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::vector<std::byte> data;
  };

  void UpdateAck(std::int32_t rtt);
  void ShrinkBuf();
  void ParseAck(std::uint32_t sn);
  void ParseUna(std::uint32_t una);
  void ParseFastAck(std::uint32_t sn, std::uint32_t ts);
  void ParseData(Segment seg);
  std::uint32_t WndUnused() const;
  void Encode(const Segment& seg);
  void Emit();

  std::uint32_t conv_, mtu_ = 1400, mss_ = 1400 - kKcpOverhead;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rx_rttval_ = 0, rx_srtt_ = 0, rx_rto_ = 200, rx_minrto_ = 100;
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, probe_ = 0;
  std::uint32_t interval_ = 100, nodelay_ = 0;
  std::uint32_t ts_probe_ = 0, probe_wait_ = 0, dead_link_ = 20, incr_ = 0;
  int fastresend_ = 0;
  bool nocwnd_ = false, dead_ = false;
  std::deque<Segment> snd_queue_, rcv_queue_, snd_buf_, rcv_buf_;
  size_t rcv_front_used_ = 0;  // bytes of rcv_queue_.front() already read
  size_t readable_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // (sn, ts)
  std::vector<std::byte> buffer_;
  std::function<void(std::span<const std::byte>)> output_;
};

}  // namespace harlix::transport::kcptun
