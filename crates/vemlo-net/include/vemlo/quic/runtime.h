// The async run time: I/O threads for the packet I/O of the endpoints bound
// on it and the tasks that drive their connections (one by default; a relay
// that spreads one port over several endpoints has one each), and a pool of
// worker threads for work that may block.
//
// Each endpoint's socket, timers and connections run on one I/O thread, so a
// datagram is received, decrypted, forwarded to another connection,
// encrypted and sent without being handed between threads (a hand-off per
// wake-up cost a futex call and a context switch per forwarded datagram).
// Tasks that drive connections run there too, on their endpoint's executor
// (a relay's connection handlers do). Work that may block or take long, such
// as a database read, runs on the workers (executor(), block_on()).
//
// Ownership: a Runtime owns its context and threads. Endpoints bound on it
// register themselves so that shutdown() can release their sockets and timers
// before the context goes away, even while other threads still hold handles
// to those endpoints or their connections (the control panel's registry, for
// instance). Thread safety: executor() and block_on() from any thread;
// shutdown() from one thread that is not a worker.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vemlo/error.h"

namespace vemlo::quic {

namespace detail {
// An I/O context whose pending handlers can be destroyed while the context
// itself stays: the run time's two contexts hold handlers that post into, or
// keep work counted on, each other, so both are emptied before either goes.
class DrainableContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroy_pending_handlers() { shutdown(); }
};

// Something that holds I/O objects of the context and must let go of them
// before the context is destroyed.
class IoResource {
 public:
  virtual ~IoResource() = default;
  virtual void release_io() noexcept = 0;
};
}  // namespace detail

class Runtime {
 public:
  // Starts `threads` workers (0: one per logical processor) and
  // `io_threads` I/O threads (at least one). Fails with the system's text
  // when a thread cannot be started.
  static Result<std::unique_ptr<Runtime>> create(unsigned threads = 0, unsigned io_threads = 1);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The workers' executor. Valid until shutdown().
  asio::any_io_executor executor() { return context_->get_executor(); }
  asio::io_context& context() { return *context_; }
  std::size_t worker_count() const { return workers_.size(); }
  // I/O thread `i`'s executor (taken modulo their number), where endpoints
  // run. Valid until shutdown().
  asio::io_context::executor_type io_executor(std::size_t i = 0) {
    return io_contexts_[i % io_contexts_.size()]->get_executor();
  }
  std::size_t io_thread_count() const { return io_contexts_.size(); }

  // Runs `task` on the workers and blocks the calling thread until it ends.
  // Exceptions never escape a task; one that does is a fault and terminates.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(*context_, std::move(task), [&done](std::exception_ptr error, auto... value) {
      if (error) std::terminate();
      done.set_value(std::move(value)...);
    });
    return result.get();
  }

  // Stops the workers, releases every registered endpoint's I/O objects and
  // drops every task still pending. Idempotent.
  void shutdown();

  void register_resource(std::weak_ptr<detail::IoResource> resource);

 private:
  Runtime() = default;

  std::optional<detail::DrainableContext> context_{std::in_place};
  std::vector<std::thread> workers_;
  // One thread runs each: the hint lets Asio keep its queue per thread.
  std::vector<std::unique_ptr<detail::DrainableContext>> io_contexts_;
  std::vector<std::thread> io_threads_;
  std::mutex resources_mutex_;
  std::vector<std::weak_ptr<detail::IoResource>> resources_;
  bool shut_down_ = false;
};

}  // namespace vemlo::quic
