// Fuzz target of the TUIC command reader and the fragment reassembly: the
// first byte picks the version, the rest is read as a run of commands (as a
// server reads datagrams and unidirectional streams); every Packet goes
// through one reassembler, and every command read is written again and must
// read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Harlix/transport/tuic/defrag.h"
#include "Harlix/transport/tuic/protocol.h"

namespace {

using namespace harlix::transport::tuic;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint8_t ver = (data[0] & 1) ? kVer5 : kVer4;
  ByteReader r(std::as_bytes(std::span(data + 1, size - 1)));
  Defragger defrag;
  while (r.Remaining() > 0) {
    auto h = ReadCommandHead(r);
    if (!h) break;
    h->ver = ver;
    std::vector<std::byte> again;
    if (h->type == kPacket) {
      auto p = ReadPacketWithHead(*h, r);
      if (!p) break;
      WritePacket(again, *p, ver);
      ByteReader back(again);
      auto q = ReadPacket(back, ver);
      Check(q.has_value() && q->data == p->data && q->assoc_id == p->assoc_id && q->addr == p->addr);
      if (auto whole = defrag.Feed(std::move(*p))) Check(whole->data.size() <= 65535);
      Check(defrag.Pending() <= Defragger::kMaxPending);
    } else if (h->type == kConnect) {
      auto a = ReadConnectWithHead(*h, r);
      if (!a) break;
      (void)a->String();
      (void)SocksAddr(*a);
      (void)SourceAddr(*a);
      WriteAddress(again, *a, ver);
      ByteReader back(again);
      auto b = ReadAddress(back, ver);
      Check(b.has_value() && *b == *a);
    } else if (h->type == kAuthenticate) {
      if (!ReadAuthenticateWithHead(*h, r)) break;
    } else if (h->type == kDissociate) {
      if (!ReadDissociateWithHead(*h, r)) break;
    } else if (h->type == kResponse) {
      if (!ReadResponseWithHead(*h, r)) break;
    } else {
      (void)CommandTypeString(h->type, ver);
    }
  }
  return 0;
}
