/*
 * Converts DNS messages between wire form and Msg, and builds the records, queries and replies
 * made from them. Reading goes through Reader, a bounds-checked cursor that expands compression
 * pointers, so the data of known record types holds whole names and can be packed again at another
 * position. Writing goes through Writer, which can replace a name's tail with a pointer to an
 * earlier copy. Packing and truncating share PackWithEnds, whose record offsets tell Truncate what
 * fits. Response codes above 15 are split between header and OPT record when packing and joined
 * when unpacking, so both directions must change together.
 */
#include "Harlix/dns/msg/msg.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <unordered_map>

#include "Harlix/common/errors/format.h"

namespace harlix::dns {

namespace {

// Six 16-bit fields: id, flags and the four section counts.
constexpr size_t kHeaderSize = 12;
// Counts every length byte and the final root byte, not only the letters.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// More jumps than a 255-byte name has labels can only be a loop.
constexpr int kMaxPointers = 128;

Error Malformed(std::string_view what) { return ErrorfKind(ErrorKind::kInvalid, "dns: %s", what); }

struct TypeName {
  std::uint16_t t;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {type::kA, "A"},     {type::kNS, "NS"},     {type::kCNAME, "CNAME"}, {type::kSOA, "SOA"}, {type::kPTR, "PTR"},
    {type::kMX, "MX"},   {type::kTXT, "TXT"},   {type::kAAAA, "AAAA"},   {type::kSRV, "SRV"}, {type::kDNAME, "DNAME"},
    {type::kOPT, "OPT"}, {type::kSVCB, "SVCB"}, {type::kHTTPS, "HTTPS"}, {type::kANY, "ANY"},
};

// The index is the response code, so the order must not change.
constexpr const char* kRcodeNames[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                       "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};

// ---- names ----

// Appends one label in presentation form.
void AppendLabel(std::string& out, std::span<const std::uint8_t> label) {
  // Dots and backslashes inside a label are escaped and bytes outside 0x21 to 0x7e become three
  // decimal digits, so a space is written \032. SplitName undoes this, and without the escapes a
  // dot inside a label would come back as a separator.
  for (std::uint8_t c : label) {
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x21 || c > 0x7e) {
      out += Sprintf("\\%03d", static_cast<int>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '.';
}

// A presentation-form name as wire labels (without the final root label).
Result<std::vector<std::string>> SplitName(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string cur;
  // Starts at 1 for the root byte; each label then adds its length plus one. For both.example that
  // is 1 + 5 + 8 = 14.
  size_t wire = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail(Malformed("bad escape in name"));
      // Three digits make one byte by its decimal value: \046 adds a dot to the current label
      // without ending it. With fewer digits the character after the backslash is taken as it
      // stands.
      if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Fail(Malformed("bad escape in name"));
        cur += static_cast<char>(v);
        i += 3;
      } else {
        cur += name[++i];
      }
      continue;
    }
    if (c == '.') {
      if (cur.empty()) return Fail(Malformed("empty label in name"));
      if (cur.size() > kMaxLabel) return Fail(Malformed("label longer than 63 octets"));
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  // Only a name without a final dot gets here with something left, so "a" and "a." give the same
  // labels.
  if (!cur.empty()) {
    if (cur.size() > kMaxLabel) return Fail(Malformed("label longer than 63 octets"));
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxNameWire) return Fail(Malformed("domain name exceeded 255 wire-format octets"));
  return labels;
}

// A cursor over wire bytes. `off_` stays within the data, which keeps left() from wrapping below
// zero, and a failed read of a number or of bytes leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> wire) : w_(wire) {}

  size_t off() const { return off_; }
  size_t left() const { return w_.size() - off_; }
  void seek(size_t off) { off_ = off; }

  Result<std::uint16_t> U16() {
    if (left() < 2) return Fail(Malformed("overflow unpacking uint16"));
    std::uint16_t v = static_cast<std::uint16_t>(w_[off_] << 8 | w_[off_ + 1]);
    off_ += 2;
    return v;
  }
  Result<std::uint32_t> U32() {
    if (left() < 4) return Fail(Malformed("overflow unpacking uint32"));
    // Each byte is widened before the shift, since an int shifted by 24 could run into the sign
    // bit.
    std::uint32_t v = std::uint32_t(w_[off_]) << 24 | std::uint32_t(w_[off_ + 1]) << 16 |
                      std::uint32_t(w_[off_ + 2]) << 8 | std::uint32_t(w_[off_ + 3]);
    off_ += 4;
    return v;
  }
  Result<std::span<const std::uint8_t>> Bytes(size_t n) {
    if (left() < n) return Fail(Malformed("overflow unpacking bytes"));
    auto s = w_.subspan(off_, n);
    off_ += n;
    return s;
  }

  // A name at the cursor, following compression pointers; `wire_out`, when
  // given, receives the name in uncompressed wire form.
  Result<std::string> Name(std::vector<std::uint8_t>* wire_out = nullptr) {
    std::string text;
    size_t pos = off_;
    // Counts the expanded name, so a short message cannot use pointers to build a name above 255
    // bytes.
    size_t wire_len = 1;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
      if (pos >= w_.size()) return Fail(Malformed("buffer size too small for name"));
      std::uint8_t len = w_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= w_.size()) return Fail(Malformed("buffer size too small for name"));
        // A pointer that leads to itself would loop forever; it fails here on the 129th jump.
        if (++jumps > kMaxPointers) return Fail(Malformed("too many compression pointers"));
        // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12,
        // right behind the header.
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | w_[pos + 1];
        // Only the first pointer moves the cursor, because the caller reads on right after it: a
        // pointer at offset 40 leaves the cursor at 42, wherever the rest of the name lies.
        if (!jumped) off_ = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      // The top bits 01 and 10 are neither a label nor a pointer. With them refused, `len` is at
      // most 63.
      if (len & 0xC0) return Fail(Malformed("bad label type in name"));
      if (len == 0) {
        if (!jumped) off_ = pos + 1;
        break;
      }
      if (pos + 1 + len > w_.size()) return Fail(Malformed("buffer size too small for name"));
      wire_len += len + 1;
      if (wire_len > kMaxNameWire) return Fail(Malformed("domain name exceeded 255 wire-format octets"));
      auto label = w_.subspan(pos + 1, len);
      AppendLabel(text, label);
      if (wire_out) {
        wire_out->push_back(len);
        wire_out->insert(wire_out->end(), label.begin(), label.end());
      }
      pos += 1 + len;
    }
    // The loop copies labels only, so the root byte is added here to complete the wire form.
    if (wire_out) wire_out->push_back(0);
    if (text.empty()) text.push_back('.');  // the root
    return text;
  }

 private:
  std::span<const std::uint8_t> w_;
  size_t off_ = 0;
};

// Builds the wire form by appending, apart from PutU16At, which overwrites two bytes already
// written. The offsets in `seen_` therefore stay correct.
class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) {}

  std::vector<std::uint8_t>& buf() { return b_; }
  void U8(std::uint8_t v) { b_.push_back(v); }
  void U16(std::uint16_t v) {
    b_.push_back(static_cast<std::uint8_t>(v >> 8));
    b_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Bytes(std::span<const std::uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void PutU16At(size_t at, std::uint16_t v) {
    b_[at] = static_cast<std::uint8_t>(v >> 8);
    b_[at + 1] = static_cast<std::uint8_t>(v);
  }

  Error Name(std::string_view name) {
    // The whole name is checked before anything is written, so a bad name leaves the buffer
    // unchanged.
    auto labels = SplitName(name);
    if (!labels) return labels.error();
    for (size_t i = 0; i < labels->size(); ++i) {
      if (compress_) {
        std::string key = SuffixKey(*labels, i);
        if (auto it = seen_.find(key); it != seen_.end()) {
          // The two top bits mark a pointer. It also ends the name, so no root byte follows.
          U16(static_cast<std::uint16_t>(0xC000 | it->second));
          return {};
        }
        // A pointer holds 14 bits, so tails written further into the message are not remembered.
        if (b_.size() < 0x3FFF) seen_.emplace(std::move(key), static_cast<std::uint16_t>(b_.size()));
      }
      const std::string& l = (*labels)[i];
      U8(static_cast<std::uint8_t>(l.size()));
      Bytes({reinterpret_cast<const std::uint8_t*>(l.data()), l.size()});
    }
    U8(0);
    return {};
  }

 private:
  // Compression matches names exactly (letter case kept), label by label.
  static std::string SuffixKey(const std::vector<std::string>& labels, size_t from) {
    std::string k;
    for (size_t i = from; i < labels.size(); ++i) {
      // The length byte keeps tails apart that would otherwise read alike, such as one label "a.b"
      // and the two labels "a" and "b".
      k += static_cast<char>(labels[i].size());
      k += labels[i];
    }
    return k;
  }

  bool compress_;
  std::vector<std::uint8_t> b_;
  std::unordered_map<std::string, std::uint16_t> seen_;
};

// How many names lead the data of a type whose names are expanded on reading,
// after a fixed number of bytes, and what follows them.
struct NameLayout {
  size_t fixed_before = 0;
  int names = 0;
};
// Names in these types may be compressed in a message, and their pointers would lead astray once
// the record is packed elsewhere. Data of other types is kept byte for byte.
std::optional<NameLayout> LayoutOf(std::uint16_t t) {
  switch (t) {
    case type::kCNAME:
    case type::kNS:
    case type::kPTR:
    case type::kDNAME:
      return NameLayout{0, 1};
    case type::kMX:
      return NameLayout{2, 1};
    case type::kSRV:
      // Priority, weight and port take two bytes each before the target name.
      return NameLayout{6, 1};
    case type::kSOA:
      // The five numbers behind the two names have no entry here; ReadRR copies them as the rest
      // of the data.
      return NameLayout{0, 2};
    default:
      return std::nullopt;
  }
}

Result<std::vector<EdnsOption>> ReadOptions(std::span<const std::uint8_t> data) {
  std::vector<EdnsOption> out;
  Reader r(data);
  while (r.left() > 0) {
    auto code = r.U16();
    auto len = r.U16();
    // One to three stray bytes after the last option also fail here, as an option needs four bytes
    // for code and length.
    if (!code || !len) return Fail(Malformed("bad EDNS0 option"));
    auto body = r.Bytes(*len);
    if (!body) return Fail(Malformed("bad EDNS0 option"));
    out.push_back(EdnsOption{*code, {body->begin(), body->end()}});
  }
  return out;
}

// Reads one record and leaves the cursor at its end. OPT data becomes options, data with names is
// rebuilt with the names in full, and anything else is copied.
Result<RR> ReadRR(Reader& r) {
  RR rr;
  auto name = r.Name();
  if (!name) return Fail(name.error());
  rr.name = std::move(*name);
  auto t = r.U16();
  auto c = r.U16();
  auto ttl = r.U32();
  auto len = r.U16();
  if (!t || !c || !ttl || !len) return Fail(Malformed("overflow unpacking resource record header"));
  rr.rtype = *t;
  rr.rclass = *c;
  rr.ttl = *ttl;
  // Because of this check the reads of the whole data below cannot fail, and their results are
  // used without a test.
  if (r.left() < *len) return Fail(Malformed("overflow unpacking resource record data"));
  const size_t start = r.off(), end = start + *len;
  if (rr.rtype == type::kOPT) {
    auto data = r.Bytes(*len);
    auto opts = ReadOptions(*data);
    if (!opts) return Fail(opts.error());
    rr.options = std::move(*opts);
    return rr;
  }
  auto layout = LayoutOf(rr.rtype);
  if (!layout) {
    auto data = r.Bytes(*len);
    rr.rdata.assign(data->begin(), data->end());
    return rr;
  }
  // Limited to the record's own length, so a short record fails on the next line instead of taking
  // bytes from its neighbour.
  auto fixed = r.Bytes(std::min<size_t>(layout->fixed_before, *len));
  if (!fixed || fixed->size() < layout->fixed_before) return Fail(Malformed("overflow unpacking resource record data"));
  rr.rdata.assign(fixed->begin(), fixed->end());
  for (int i = 0; i < layout->names; ++i) {
    // A pointer may lead outside the record, but the cursor passes only the bytes the name takes
    // up here. The expanded name is appended behind the fixed bytes.
    auto n = r.Name(&rr.rdata);
    if (!n) return Fail(n.error());
    // Without this check a name could reach into the next record, and the subtraction for the rest
    // would wrap around.
    if (r.off() > end) return Fail(Malformed("name runs past resource record data"));
  }
  auto rest = r.Bytes(end - r.off());
  rr.rdata.insert(rr.rdata.end(), rest->begin(), rest->end());
  return rr;
}

// The header and every section; `ends` receives the end offset of each
// record in answer, authority and additional order.
Result<std::vector<std::uint8_t>> PackWithEnds(const Msg& m, std::vector<size_t>* ends) {
  // Each count has only 16 bits in the header; a larger one would be cut by the casts below.
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.ns.size() > 0xFFFF || m.extra.size() > 0xFFFF) {
    return Fail(Malformed("too many records to pack"));
  }
  Writer w(m.compress);
  w.U16(m.id);
  std::uint16_t flags = 0;
  if (m.response) flags |= 1 << 15;
  // Opcode and response code are masked to four bits so that they cannot spill into neighbouring
  // flags.
  flags |= static_cast<std::uint16_t>((m.opcode & 0xF) << 11);
  if (m.authoritative) flags |= 1 << 10;
  if (m.truncated) flags |= 1 << 9;
  if (m.recursion_desired) flags |= 1 << 8;
  if (m.recursion_available) flags |= 1 << 7;
  if (m.zero) flags |= 1 << 6;
  if (m.authenticated_data) flags |= 1 << 5;
  if (m.checking_disabled) flags |= 1 << 4;
  flags |= static_cast<std::uint16_t>(m.rcode & 0xF);
  w.U16(flags);
  w.U16(static_cast<std::uint16_t>(m.question.size()));
  w.U16(static_cast<std::uint16_t>(m.answer.size()));
  w.U16(static_cast<std::uint16_t>(m.ns.size()));
  w.U16(static_cast<std::uint16_t>(m.extra.size()));
  for (const auto& q : m.question) {
    if (auto e = w.Name(q.name)) return Fail(e);
    w.U16(q.qtype);
    w.U16(q.qclass);
  }
  // The message's EDNS record is the first OPT record of the additional
  // section, as unpacking reads it; an OPT record elsewhere keeps its TTL.
  const RR* edns = nullptr;
  for (const auto& rr : m.extra) {
    if (rr.rtype == type::kOPT) {
      edns = &rr;
      break;
    }
  }
  // Unpack and Truncate rely on this section order, the latter when it turns a number of fitting
  // records into sections.
  for (const auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *section) {
      if (auto e = w.Name(rr.name)) return Fail(e);
      w.U16(rr.rtype);
      w.U16(rr.rclass);
      std::uint32_t ttl = rr.ttl;
      // Compares addresses, not contents, so only that one record gets the code. Code 16 leaves 0
      // in the header and puts 1 in the top byte of the TTL.
      if (&rr == edns) {
        // The upper eight bits of the response code travel in the OPT record.
        ttl = (ttl & 0x00FFFFFF) | (static_cast<std::uint32_t>((m.rcode >> 4) & 0xFF) << 24);
      }
      w.U32(ttl);
      const size_t len_at = w.buf().size();
      // Holds the place of the data length, which is filled in once the data has been written.
      w.U16(0);
      if (rr.rtype == type::kOPT) {
        for (const auto& o : rr.options) {
          w.U16(o.code);
          w.U16(static_cast<std::uint16_t>(o.data.size()));
          w.Bytes(o.data);
        }
      } else {
        // Written as stored, without compression, so a record's data takes the same space wherever
        // it stands.
        w.Bytes(rr.rdata);
      }
      const size_t len = w.buf().size() - len_at - 2;
      // Also catches an option too long for its own 16-bit length, since the data then exceeds the
      // limit as well.
      if (len > 0xFFFF) return Fail(Malformed("resource record data too long"));
      w.PutU16At(len_at, static_cast<std::uint16_t>(len));
      if (ends) ends->push_back(w.buf().size());
    }
  }
  if (w.buf().size() > kMaxMsgSize) return Fail(Malformed("message too large"));
  // buf() returns a reference, so without the move the whole message would be copied.
  return std::move(w.buf());
}

}  // namespace

std::string TypeString(std::uint16_t t) {
  for (const auto& n : kTypeNames) {
    if (n.t == t) return n.name;
  }
  // A type outside the table shows its number, for example TYPE99.
  return Sprintf("TYPE%d", t);
}

std::string ClassString(std::uint16_t c) {
  switch (c) {
    case kClassINET:
      return "IN";
    case kClassCHAOS:
      return "CH";
    case 4:
      return "HS";
    case 254:
      return "NONE";
    case 255:
      return "ANY";
    default:
      return Sprintf("CLASS%d", c);
  }
}

std::string RcodeString(int rc) {
  if (rc >= 0 && rc < static_cast<int>(std::size(kRcodeNames))) return kRcodeNames[rc];
  return Sprintf("%d", rc);
}

std::string Fqdn(std::string_view name) {
  std::string s(name);
  // An empty name becomes ".", the root, and a name that already ends in a dot stays as it is.
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

std::string Question::String() const { return Sprintf(";%s\t%s\t %s", name, ClassString(qclass), TypeString(qtype)); }

// Goes by the length of the data and not by the type, so callers check the type first. Other
// lengths give an invalid address.
netip::Addr RR::Address() const {
  if (rdata.size() == 4) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), rdata.data(), 4);
    return netip::Addr::From4(b);
  }
  if (rdata.size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), rdata.data(), 16);
    return netip::Addr::From16(b).Unmap();
  }
  return {};
}

std::string RR::Target() const {
  if (rtype != type::kCNAME && rtype != type::kDNAME && rtype != type::kNS && rtype != type::kPTR) return "";
  // Reading the data without its message works because these types store the name in full. Data
  // that does not hold a valid name gives an empty string.
  Reader r(rdata);
  auto n = r.Name();
  return n ? *n : "";
}

namespace {
std::vector<std::uint8_t> AddrBytes(const netip::Addr& ip, bool v4) {
  if (v4) {
    // Unwraps a mapped address first, because an A record must hold exactly four bytes.
    auto b = ip.Unmap().As4();
    return {b.begin(), b.end()};
  }
  auto b = ip.As16();
  return {b.begin(), b.end()};
}
}  // namespace

RR NewA(std::string name, std::uint32_t ttl, const netip::Addr& ip) {
  return RR{std::move(name), type::kA, kClassINET, ttl, AddrBytes(ip, true), {}};
}

RR NewAAAA(std::string name, std::uint32_t ttl, const netip::Addr& ip) {
  return RR{std::move(name), type::kAAAA, kClassINET, ttl, AddrBytes(ip, false), {}};
}

RR NewCNAME(std::string name, std::uint32_t ttl, std::string_view target) {
  RR rr{std::move(name), type::kCNAME, kClassINET, ttl, {}, {}};
  // Compression is off because the data must be readable by itself. If the target is not a valid
  // name the data stays empty, and Target() then returns an empty string.
  Writer w(false);
  if (!w.Name(Fqdn(target))) rr.rdata = std::move(w.buf());
  return rr;
}

RR NewTXT(std::string name, std::uint32_t ttl, const std::vector<std::string>& texts) {
  RR rr{std::move(name), type::kTXT, kClassINET, ttl, {}, {}};
  for (const auto& t : texts) {
    // One length byte goes before each text, so anything after 255 bytes is cut. "upstream"
    // becomes the byte 8 and its eight letters.
    const size_t n = std::min<size_t>(t.size(), 255);
    rr.rdata.push_back(static_cast<std::uint8_t>(n));
    rr.rdata.insert(rr.rdata.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return rr;
}

// An OPT record has no class of its own: the field carries the UDP size the sender accepts.
RR NewOPT(std::uint16_t udp_size) { return RR{".", type::kOPT, udp_size, 0, {}, {}}; }

Msg Msg::Query(std::string_view name, std::uint16_t qtype) {
  Msg m;
  m.id = NewID();
  m.recursion_desired = true;
  m.question.push_back(Question{Fqdn(name), qtype, kClassINET});
  return m;
}

Result<Msg> Msg::Unpack(std::span<const std::byte> wire) {
  return Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
}

Result<Msg> Msg::Unpack(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderSize) return Fail(Malformed("message shorter than a header"));
  Reader r(wire);
  Msg m;
  // The length check above covers all six header fields, so these reads need no test of their own.
  m.id = *r.U16();
  const std::uint16_t flags = *r.U16();
  m.response = flags & (1 << 15);
  m.opcode = (flags >> 11) & 0xF;
  m.authoritative = flags & (1 << 10);
  m.truncated = flags & (1 << 9);
  m.recursion_desired = flags & (1 << 8);
  m.recursion_available = flags & (1 << 7);
  m.zero = flags & (1 << 6);
  m.authenticated_data = flags & (1 << 5);
  m.checking_disabled = flags & (1 << 4);
  m.rcode = flags & 0xF;
  // The declarators are evaluated from left to right, which matches the order of the counts in the
  // header.
  const size_t qd = *r.U16(), an = *r.U16(), ns = *r.U16(), ar = *r.U16();
  // Every question takes at least 5 bytes and every record at least 11:
  // counts that cannot fit are refused before anything is reserved.
  if (qd * 5 + (an + ns + ar) * 11 > r.left()) return Fail(Malformed("section counts exceed the message"));
  m.question.reserve(qd);
  for (size_t i = 0; i < qd; ++i) {
    auto name = r.Name();
    if (!name) return Fail(name.error());
    auto t = r.U16();
    auto c = r.U16();
    if (!t || !c) return Fail(Malformed("overflow unpacking question"));
    m.question.push_back(Question{std::move(*name), *t, *c});
  }
  const std::pair<std::vector<RR>*, size_t> sections[] = {{&m.answer, an}, {&m.ns, ns}, {&m.extra, ar}};
  for (auto [section, count] : sections) {
    section->reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto rr = ReadRR(r);
      if (!rr) return Fail(rr.error());
      section->push_back(std::move(*rr));
    }
  }
  // Must wait until the additional section has been read. With 0 in the header and 1 in the top
  // byte the code becomes 1 << 4 = 16.
  if (const RR* opt = m.IsEdns0()) m.rcode |= static_cast<int>((opt->ttl >> 24) & 0xFF) << 4;
  return m;
}

Result<std::vector<std::uint8_t>> Msg::Pack() const { return PackWithEnds(*this, nullptr); }

Result<size_t> Msg::PackInto(std::span<std::uint8_t> out) const {
  // Packs into a buffer of its own first, so `out` is untouched when packing fails or the result
  // does not fit.
  auto wire = Pack();
  if (!wire) return Fail(wire.error());
  if (wire->size() > out.size()) return Fail(Malformed("buffer size too small"));
  std::memcpy(out.data(), wire->data(), wire->size());
  return wire->size();
}

void Msg::SetReplyHeader(const Msg& query) {
  id = query.id;
  response = true;
  opcode = query.opcode;
  // The two flags are taken over only for standard queries. Response code, sections and the other
  // flags are left as they are.
  if (opcode == kOpcodeQuery) {
    recursion_desired = query.recursion_desired;
    checking_disabled = query.checking_disabled;
  }
}

// The pointer leads into `extra` and is no longer valid once that vector grows or is replaced.
RR* Msg::IsEdns0() {
  for (auto& rr : extra) {
    if (rr.rtype == type::kOPT) return &rr;
  }
  return nullptr;
}

const RR* Msg::IsEdns0() const { return const_cast<Msg*>(this)->IsEdns0(); }

void Msg::Truncate(size_t size) {
  // Pack once with the OPT record moved last: since names only point
  // backwards, the first k records pack alike in any shorter message, so
  // their end offsets tell how many fit ahead of the OPT record.
  // A message carries one OPT record: the first is kept, any further one
  // is left out (its size would otherwise go uncounted).
  Msg probe = *this;
  std::optional<RR> opt;
  size_t opts = 0;
  // Takes every OPT record out of the copy and keeps the first, so what is left can be measured
  // without it.
  std::erase_if(probe.extra, [&](const RR& rr) {
    if (rr.rtype != type::kOPT) return false;
    if (!opt) opt = rr;
    ++opts;
    return true;
  });
  size_t opt_size = 0;
  if (opt) {
    Msg only;
    only.extra.push_back(*opt);
    auto w = only.Pack();
    // Packed alone, the message is header plus record, so the difference is the record's size: 11
    // bytes when it has no options.
    opt_size = w ? w->size() - kHeaderSize : 0;
  }
  std::vector<size_t> ends;
  auto wire = PackWithEnds(probe, &ends);
  if (wire && wire->size() + opt_size <= size) {
    // The message fits, so it is rewritten only to drop surplus OPT records. With at most one, it
    // stays exactly as it was, order included.
    if (opts > 1) {
      extra = std::move(probe.extra);
      extra.push_back(std::move(*opt));
    }
    return;
  }
  // Counts the records that end early enough to leave room for the OPT record: with a size of 512
  // and 11 bytes of OPT they must end by byte 501. If packing failed it stays 0.
  size_t keep = 0;
  if (wire) {
    while (keep < ends.size() && ends[keep] + opt_size <= size) ++keep;
  }
  const size_t total_an_ns = probe.answer.size() + probe.ns.size();
  // Losing only additional records does not set the flag. With three answers, one authority record
  // and two additional ones, keeping four leaves it alone and keeping three sets it.
  truncated = truncated || keep < total_an_ns;
  // Spends `keep` section by section, so the calls must follow the packing order. Keeping four of
  // three answers and two authority records leaves one authority record.
  auto take = [&](std::vector<RR>& dst, std::vector<RR>& src) {
    const size_t n = std::min(keep, src.size());
    dst.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
    keep -= n;
  };
  take(answer, probe.answer);
  take(ns, probe.ns);
  take(extra, probe.extra);
  if (opt) extra.push_back(std::move(*opt));
}

std::string Msg::QuestionString() const { return question.empty() ? "" : question.front().String(); }

Msg ReplyTo(const Msg& query, int rc) {
  Msg m;
  m.SetReplyHeader(query);
  // Copes with a query that has no question; otherwise only the first one is repeated.
  if (!query.question.empty()) m.question.push_back(query.question.front());
  m.rcode = rc;
  return m;
}

// Ids come from OpenSSL's generator a block at a time: one call per 256 ids
// instead of one per id (each call checks the process id and runs the
// generator, which showed as a tenth of a cached lookup's time).
std::uint16_t NewID() {
  thread_local std::array<unsigned char, 512> block;
  // Starts at the full size so that the first call on each thread fills the block. Being local to
  // the thread, block and position need no lock.
  thread_local size_t used = block.size();
  if (used + sizeof(std::uint16_t) > block.size()) {
    if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) {
      // `used` is not reset on failure, so the next call tries to fill the block again and old ids
      // are not handed out twice.
      return static_cast<std::uint16_t>(std::random_device{}());
    }
    used = 0;
  }
  std::uint16_t id = 0;
  std::memcpy(&id, block.data() + used, sizeof id);
  used += sizeof id;
  return id;
}

}  // namespace harlix::dns
