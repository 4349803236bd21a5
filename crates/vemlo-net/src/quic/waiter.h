// One pending completion of an awaitable operation, type-erased.
//
// Our operations are initiated with asio::async_initiate and complete later,
// when the network delivers what they wait for. Waiter stores the completion
// handler in place (no allocation for the handlers Asio's awaitables use) and
// hands the result to it on the handler's own executor. Used only on the
// connection strand; not thread-safe by itself.
//
// Its room is sized for what this transport's operations are given: every
// one is an awaitable, so its handler is Asio's awaitable handler, one
// pointer. A connection holds four waiters and each stream two, nearly all
// of them idle, so room beyond that is memory every idle connection pays
// for; a larger handler still works, from the heap.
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

  // Whether a handler of type `Handler` is kept in place, without allocating.
  template <class Handler>
  static constexpr bool fits_inline() {
    using Impl = Holder<std::decay_t<Handler>>;
    return sizeof(Impl) <= kInline && alignof(Impl) <= kAlign;
  }

  template <class Handler>
  void arm(Handler&& handler) {
    using Impl = Holder<std::decay_t<Handler>>;
    reset();
    if constexpr (fits_inline<Handler>()) {
      base_ = new (storage_) Impl(std::forward<Handler>(handler));
    } else {
      base_ = new Impl(std::forward<Handler>(handler));
    }
  }

  // Completes the pending operation (if any) with `value`. The waiter is
  // free again before the handler runs, so the handler may re-arm it.
  void complete(T value, Delivery delivery = Delivery::Deferred) {
    if (!base_) return;
    Base* base = std::exchange(base_, nullptr);
    base->fire(std::move(value), delivery, storage_);
  }

  // Destroys a pending handler without running it (its coroutine is dropped).
  void reset() noexcept {
    if (!base_) return;
    Base* base = std::exchange(base_, nullptr);
    base->discard(storage_);
  }

 private:
  // A vtable pointer and Asio's awaitable handler.
  static constexpr std::size_t kInline = 2 * sizeof(void*);
  static constexpr std::size_t kAlign = alignof(void*);

  // `room`: the waiter's storage, which tells a holder kept in place from
  // one on the heap.
  struct Base {
    virtual void fire(T&& value, Delivery delivery, const void* room) = 0;
    virtual void discard(const void* room) noexcept = 0;

   protected:
    ~Base() = default;
  };

  template <class Handler>
  struct Holder final : Base {
    explicit Holder(Handler&& h) : handler(std::move(h)) {}
    Handler handler;

    void destroy_self(const void* room) noexcept {
      if (static_cast<const void*>(this) == room) {
        this->~Holder();
      } else {
        delete this;
      }
    }
    void fire(T&& value, Delivery delivery, const void* room) override {
      Handler h = std::move(handler);
      destroy_self(room);
      auto executor = asio::get_associated_executor(h);
      auto resume = [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); };
      if (delivery == Delivery::Inline) {
        asio::dispatch(executor, std::move(resume));
      } else {
        asio::post(executor, std::move(resume));
      }
    }
    void discard(const void* room) noexcept override { destroy_self(room); }
  };

  alignas(kAlign) std::byte storage_[kInline];
  Base* base_ = nullptr;
};

}  // namespace vemlo::quic::detail
