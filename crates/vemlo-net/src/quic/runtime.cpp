#include "vemlo/quic/runtime.h"

#include <string>
#include <system_error>

#include "../platform/thread_name.h"

namespace vemlo::quic {

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads, unsigned io_threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  io_threads = std::max(1u, io_threads);
  std::unique_ptr<Runtime> rt(new Runtime());
  for (unsigned i = 0; i < io_threads; ++i) rt->io_contexts_.push_back(std::make_unique<detail::DrainableContext>(1));
  try {
    // Named, so that an operator's top and a benchmark tell the packet
    // threads apart from the workers.
    for (unsigned i = 0; i < io_threads; ++i) {
      rt->io_threads_.emplace_back([ctx = rt->io_contexts_[i].get(), name = "vemlo-io-" + std::to_string(i)] {
        platform::name_this_thread(name);
        auto guard = asio::make_work_guard(*ctx);
        ctx->run();
      });
    }
    for (unsigned i = 0; i < threads; ++i) {
      rt->workers_.emplace_back([ctx = &*rt->context_] {
        platform::name_this_thread("vemlo-worker");
        auto guard = asio::make_work_guard(*ctx);
        ctx->run();
      });
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return Error(e.code().message(), e.what());
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::register_resource(std::weak_ptr<detail::IoResource> resource) {
  std::lock_guard lock(resources_mutex_);
  // Drop entries of resources that are already gone, so a long-lived run
  // time with many short endpoints does not grow.
  std::erase_if(resources_, [](const auto& w) { return w.expired(); });
  resources_.push_back(std::move(resource));
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  context_->stop();
  for (auto& io : io_contexts_) io->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  io_threads_.clear();
  std::vector<std::weak_ptr<detail::IoResource>> resources;
  {
    std::lock_guard lock(resources_mutex_);
    resources.swap(resources_);
  }
  for (auto& weak : resources) {
    if (auto r = weak.lock()) r->release_io();
  }
  // Dropping a pending handler can post into the other context (a coroutine
  // of the workers suspended on an endpoint's operation hands its frame back
  // to the workers' queue) or end work counted there. Each pass empties both
  // queues while both contexts still exist; what one pass posts across, the
  // next one drops. Three passes cover the chains the transport creates.
  // Several I/O contexts post into each other too (a datagram handed to
  // the endpoint that owns its connection), so every pass empties them all.
  for (int pass = 0; pass < 3; ++pass) {
    for (auto& io : io_contexts_) io->destroy_pending_handlers();
    context_->destroy_pending_handlers();
  }
  context_.reset();
  io_contexts_.clear();
}

}  // namespace vemlo::quic
