#include "vemlo/quic/runtime.h"

#include <system_error>

namespace vemlo::quic {

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->io_thread_ = std::thread([ctx = &*rt->io_context_] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
    for (unsigned i = 0; i < threads; ++i) {
      rt->workers_.emplace_back([ctx = &*rt->context_] {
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
  io_context_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  if (io_thread_.joinable()) io_thread_.join();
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
  for (int pass = 0; pass < 3; ++pass) {
    io_context_->destroy_pending_handlers();
    context_->destroy_pending_handlers();
  }
  context_.reset();
  io_context_.reset();
}

}  // namespace vemlo::quic
