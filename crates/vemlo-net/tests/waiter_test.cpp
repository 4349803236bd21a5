#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <array>
#include <utility>

#include "quic/waiter.h"

namespace {

using vemlo::quic::detail::Delivery;
using vemlo::quic::detail::Waiter;

// What the handlers report to: the context they run on, the values they
// got, and how many of them (copies and moves included) are alive.
struct Probe {
  asio::io_context ctx;
  int fired = 0;
  int value = 0;
  int alive = 0;
  Waiter<int>* rearm = nullptr;  // a waiter the next handler arms again
};

// A handler that counts itself in its probe and, when asked, arms the
// probe's waiter again with one of its own kind.
template <class Self>
struct Counted {
  Probe* probe;
  explicit Counted(Probe* p) : probe(p) { ++probe->alive; }
  Counted(const Counted& o) : probe(o.probe) { ++probe->alive; }
  Counted(Counted&& o) noexcept : probe(o.probe) { ++probe->alive; }
  ~Counted() { --probe->alive; }
  using executor_type = asio::io_context::executor_type;
  executor_type get_executor() const noexcept { return probe->ctx.get_executor(); }
  void operator()(int v) {
    ++probe->fired;
    probe->value = v;
    if (Waiter<int>* w = std::exchange(probe->rearm, nullptr)) w->arm(Self(probe));
  }
};

// One pointer, as Asio's awaitable handler: kept in the waiter's room.
struct SmallHandler : Counted<SmallHandler> {
  using Counted::Counted;
};

// Larger than the room: kept on the heap.
struct LargeHandler : Counted<LargeHandler> {
  using Counted::Counted;
  std::array<char, 64> ballast{};
};

static_assert(Waiter<int>::fits_inline<SmallHandler>());
static_assert(!Waiter<int>::fits_inline<LargeHandler>());

template <class H>
class WaiterTest : public ::testing::Test {};
using Handlers = ::testing::Types<SmallHandler, LargeHandler>;
TYPED_TEST_SUITE(WaiterTest, Handlers);

TYPED_TEST(WaiterTest, CompletesOnceOnTheHandlersExecutor) {
  for (const Delivery delivery : {Delivery::Deferred, Delivery::Inline}) {
    Probe p;
    Waiter<int> w;
    w.arm(TypeParam(&p));
    EXPECT_TRUE(w.armed());
    w.complete(7, delivery);
    EXPECT_FALSE(w.armed());
    w.complete(8, delivery);  // nothing waits any more
    EXPECT_EQ(p.fired, 0);    // not on the context's thread: queued either way
    p.ctx.run();
    EXPECT_EQ(p.fired, 1);
    EXPECT_EQ(p.value, 7);
    EXPECT_EQ(p.alive, 0);
  }
}

TYPED_TEST(WaiterTest, ResettingOrDestroyingDropsTheHandlerUnrun) {
  Probe p;
  {
    Waiter<int> w;
    w.arm(TypeParam(&p));
    w.reset();
    EXPECT_FALSE(w.armed());
    EXPECT_EQ(p.alive, 0);
    w.arm(TypeParam(&p));
    w.arm(TypeParam(&p));  // in place of the first
    EXPECT_EQ(p.alive, 1);
  }
  EXPECT_EQ(p.alive, 0);
  p.ctx.run();
  EXPECT_EQ(p.fired, 0);
}

TYPED_TEST(WaiterTest, AHandlerMayArmItsWaiterAgain) {
  Probe p;
  Waiter<int> w;
  p.rearm = &w;
  w.arm(TypeParam(&p));
  w.complete(1);
  p.ctx.run();
  ASSERT_TRUE(w.armed());
  w.complete(2);
  p.ctx.restart();
  p.ctx.run();
  EXPECT_EQ(p.fired, 2);
  EXPECT_EQ(p.value, 2);
  EXPECT_EQ(p.alive, 0);
}

}  // namespace
