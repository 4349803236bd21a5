// One pending completion of an awaitable operation, type-erased.
//
// Our operations are initiated with asio::async_initiate and complete later,
// when the network delivers what they wait for. Waiter stores the completion
// handler in place (no allocation for the handlers Asio's awaitables use) and
// hands the result to it on the handler's own executor. Used only on the
// connection strand; not thread-safe by itself.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace vemlo::quic::detail {

enum class Delivery {
  // Resume the waiting coroutine inline when it runs on the current strand.
  // Only safe outside ngtcp2 callbacks.
  Inline,
  // Always queue the resumption; safe anywhere.
  Deferred,
};

template <class T>
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { reset(); }

  bool armed() const noexcept { return base_ != nullptr; }

  template <class Handler>
  void arm(Handler&& handler) {
    using Impl = Holder<std::decay_t<Handler>>;
    reset();
    if constexpr (sizeof(Impl) <= kInline && alignof(Impl) <= alignof(std::max_align_t)) {
      base_ = new (storage_) Impl(std::forward<Handler>(handler), false);
    } else {
      base_ = new Impl(std::forward<Handler>(handler), true);
    }
  }

  // Completes the pending operation (if any) with `value`. The waiter is
  // free again before the handler runs, so the handler may re-arm it.
  void complete(T value, Delivery delivery = Delivery::Deferred) {
    if (!base_) return;
    Base* base = std::exchange(base_, nullptr);
    base->fire(std::move(value), delivery);
  }

  // Destroys a pending handler without running it (its coroutine is dropped).
  void reset() noexcept {
    if (!base_) return;
    Base* base = std::exchange(base_, nullptr);
    base->discard();
  }

 private:
  static constexpr std::size_t kInline = 64;

  struct Base {
    virtual void fire(T&& value, Delivery delivery) = 0;
    virtual void discard() noexcept = 0;

   protected:
    ~Base() = default;
  };

  template <class Handler>
  struct Holder final : Base {
    Holder(Handler&& h, bool heap) : handler(std::move(h)), on_heap(heap) {}
    Handler handler;
    bool on_heap;

    void destroy_self() noexcept {
      if (on_heap) {
        delete this;
      } else {
        this->~Holder();
      }
    }
    void fire(T&& value, Delivery delivery) override {
      Handler h = std::move(handler);
      destroy_self();
      auto executor = asio::get_associated_executor(h);
      auto resume = [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); };
      if (delivery == Delivery::Inline) {
        asio::dispatch(executor, std::move(resume));
      } else {
        asio::post(executor, std::move(resume));
      }
    }
    void discard() noexcept override { destroy_self(); }
  };

  alignas(std::max_align_t) std::byte storage_[kInline];
  Base* base_ = nullptr;
};

}  // namespace vemlo::quic::detail
