#include "Harlix/common/net/capability.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/kernel_stream.h"

namespace harlix::net {
namespace {

// A stream that is nothing but a stream: an in-memory pipe end.
NetConnPtr Plain() { return deadline::Pipe().first; }

// Capabilities placed after other bases (so at an offset of their own), and
// over a virtual base.
class Counting : public PassThroughConn, public CountingConn {
 public:
  using PassThroughConn::PassThroughConn;
  const NetConnPtr& CountedUpstream() const override { return Upstream(); }
  void CountRead(size_t) override {}
  void CountWrite(size_t) override {}
};
class Owing : public PassThroughConn, public HandshakeAware {
 public:
  using PassThroughConn::PassThroughConn;
  bool NeedHandshake() const override { return true; }
};
class Kernel : public PassThroughConn, public KernelStream {
 public:
  using PassThroughConn::PassThroughConn;
  int NativeHandle() const override { return -1; }
  Task<Result<bool>> WaitData(bool) override { co_return false; }
  Task<Error> WaitWritable() override { co_return Error(); }
  int DuplicateHandle() override { return -1; }
};
struct Padding {
  virtual ~Padding() = default;
  char bytes[40] = {};
};
class VirtualBase : public Padding, public virtual PassThroughConn, public virtual CountingConn {
 public:
  explicit VirtualBase(NetConnPtr inner) : PassThroughConn(std::move(inner)) {}
  const NetConnPtr& CountedUpstream() const override { return Upstream(); }
  void CountRead(size_t) override {}
  void CountWrite(size_t) override {}
};
class DerivedFromVirtual : public VirtualBase {
 public:
  explicit DerivedFromVirtual(NetConnPtr inner) : PassThroughConn(inner), VirtualBase(inner) {}

 private:
  char more_[24] = {};
};

template <class Capability>
void ExpectSameAsDynamicCast(const std::vector<NetConnPtr>& conns) {
  for (const NetConnPtr& c : conns) {
    EXPECT_EQ(CapabilityOf<Capability>(c.get()), dynamic_cast<Capability*>(c.get()))
        << "for a " << typeid(*c).name() << " asking for " << typeid(Capability).name();
  }
}

TEST(CapabilityOf, AnswersAsDynamicCastForEveryObjectOfEveryType) {
  // Two objects of each type, so a remembered answer is applied to an
  // object other than the one it was worked out for; asked in rounds, so
  // answers come from the memory after the first round.
  std::vector<NetConnPtr> conns;
  for (int i = 0; i < 2; ++i) {
    NetConnPtr plain = Plain();
    conns.push_back(plain);
    conns.push_back(std::make_shared<Counting>(plain));
    conns.push_back(std::make_shared<Owing>(std::make_shared<Counting>(plain)));
    conns.push_back(std::make_shared<Kernel>(plain));
    conns.push_back(std::make_shared<VirtualBase>(plain));
    conns.push_back(std::make_shared<DerivedFromVirtual>(plain));
  }
  for (int round = 0; round < 3; ++round) {
    ExpectSameAsDynamicCast<ConnDecorator>(conns);
    ExpectSameAsDynamicCast<CountingConn>(conns);
    ExpectSameAsDynamicCast<HandshakeAware>(conns);
    ExpectSameAsDynamicCast<KernelStream>(conns);
  }
  EXPECT_EQ(CapabilityOf<ConnDecorator>(nullptr), nullptr);
}

// More types than the memory keeps: answers stay right as types are pushed out.
template <int N>
class Numbered : public PassThroughConn, public HandshakeAware {
 public:
  Numbered() : PassThroughConn(Plain()) {}
  bool NeedHandshake() const override { return N % 2 == 0; }
};

template <int... N>
std::vector<NetConnPtr> MakeNumbered(std::integer_sequence<int, N...>) {
  return {std::make_shared<Numbered<N>>()...};
}

TEST(CapabilityOf, StaysRightWithMoreTypesThanItRemembers) {
  std::vector<NetConnPtr> conns = MakeNumbered(std::make_integer_sequence<int, 40>{});
  conns.push_back(std::make_shared<Counting>(Plain()));
  for (int round = 0; round < 3; ++round) {
    ExpectSameAsDynamicCast<HandshakeAware>(conns);
    ExpectSameAsDynamicCast<CountingConn>(conns);
    for (size_t i = 0; i + 1 < conns.size(); ++i) {
      EXPECT_EQ(CapabilityOf<HandshakeAware>(conns[i].get())->NeedHandshake(), i % 2 == 0);
    }
  }
}

}  // namespace
}  // namespace harlix::net
