// The public handles (Endpoint, Incoming, Connection, streams): each
// operation hops onto the endpoint strand, runs there, and either completes
// at once or parks its completion handler in a Waiter until the network
// delivers. Operations already running on the strand skip the hop.
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <future>
#include <vector>

#include "endpoint_impl.h"
#include "vemlo/quic/endpoint.h"

namespace vemlo::quic {

namespace detail {

// Completes a handler with a value that is ready now, on its own executor.
template <class H, class T>
void complete_now(H&& handler, T&& value) {
  // Looked up before the next line moves the handler into the closure, after which its executor
  // could no longer be asked for.
  auto executor = asio::get_associated_executor(handler);
  // Posting never runs the handler inline, so an operation can complete one and still finish its
  // own work before the caller's code resumes. The closure is mutable because both captures are
  // moved out of it, which makes it good for one call.
  asio::post(executor, [h = std::forward<H>(handler), v = std::forward<T>(value)]() mutable { std::move(h)(std::move(v)); });
}

// What an operation gives once the run time that served its endpoint has
// shut down: nothing runs on the strand any more, so a caller that waited
// for it would wait forever.
template <class T>
T when_shut_down() {
  // A wait for the end of the connection gets a real reason here and not an error, because
  // shutting down the run time also ends the connection.
  if constexpr (std::is_same_v<T, CloseReason>) {
    return CloseReason(CloseReason::Kind::LocallyClosed);
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Zero or false, depending on the type: update_keys() yields false, max_datagram_size() and
    // the endpoint counters yield 0.
    return T{};
  } else if constexpr (std::is_same_v<T, std::optional<Incoming>>) {
    // The same answer op_accept gives for a closed endpoint, so a loop that accepts until it sees
    // nullopt ends in both cases.
    return std::nullopt;
  } else {
    // The remaining types are Results, which are built from an Error.
    return Error("run time shut down");
  }
}

// Keeps the handler and the work on it in one object, so that post_unless_on_strand either takes
// both or leaves both with the caller. Good for one call, since running it moves the handler out.
template <class H, class F>
struct StrandTask {
  H handler;
  F fn;
  void operator()() { fn(std::move(handler)); }
};

// Runs `fn(handler)` on the endpoint's strand, at once when already there,
// or completes the handler with when_shut_down<T>() once the endpoint's run
// time has shut down.
template <class T, class H, class F>
void run_on_strand(EndpointImpl& endpoint, H handler, F fn) {
  StrandTask<H, F> task{std::move(handler), std::move(fn)};
  switch (endpoint.post_unless_on_strand(task)) {
    case EndpointImpl::Reach::Gone:
      return complete_now(std::move(task.handler), when_shut_down<T>());
    case EndpointImpl::Reach::OnStrand:
      return task();
    case EndpointImpl::Reach::Queued:
      return;
  }
}

// Runs `init(handler)` on the endpoint's strand (run_on_strand); `init`
// completes the handler itself, now or later. Not a coroutine itself: g++ 12 mishandles temporaries inside co_await
// expressions, so callers that are coroutines await a named local instead.
template <class T, class Init>
asio::awaitable<T> on_strand(EndpointImpl& endpoint, Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [e = endpoint.shared_from_this()](auto handler, Init fn) mutable {
        run_on_strand<T>(*e, std::move(handler), std::move(fn));
      },
      asio::use_awaitable, std::move(init));
}

// on_strand for a wait that Asio per-operation cancellation may end. The
// caller's cancellation slot is bound here, on the caller's thread, where
// whoever cancels it emits (a wait on another endpoint's connection raced
// with Asio's `||`, say): the slot is never touched on the connection's
// strand, and the cancellation reaches the wait there by a queued call.
template <class T, class Init>
asio::awaitable<T> on_strand_cancellable(const std::shared_ptr<ConnectionImpl>& connection, Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [c = connection](auto handler, Init fn) mutable {
        const std::uint64_t id = c->new_cancel_id();
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<ConnectionImpl>(c), id](asio::cancellation_type) {
            if (auto conn = weak.lock()) conn->endpoint().post_if_alive([conn, id] { conn->cancel_wait(id); });
          });
        }
        run_on_strand<T>(c->endpoint(), std::move(handler),
                         [fn = std::move(fn), id](auto h) mutable { fn(std::move(h), id); });
      },
      asio::use_awaitable, std::move(init));
}

// Sorts by state: an established connection answers at once, one past the handshake answers with
// its closing error, and one still in it parks the handler. Being on the strand, the state cannot
// change between these checks and the arming.
template <class H>
void ConnectionImpl::op_handshake(H&& h) {
  if (state_ == State::Established) return complete_now(std::forward<H>(h), Result<Connection>(Connection(shared_from_this())));
  if (state_ != State::Handshaking) return complete_now(std::forward<H>(h), Result<Connection>(closed_error()));
  handshake_waiter_.arm(std::forward<H>(h));
}

template <class H>
void ConnectionImpl::op_accept_bi(H&& h) {
  // Checked before the queue, so streams that arrived but were not accepted are no longer handed
  // out once the connection leaves Established. op_read_datagram has the opposite order.
  if (state_ != State::Established) return complete_now(std::forward<H>(h), Result<BidiStream>(closed_error()));
  if (refuse_bidi_) return complete_now(std::forward<H>(h), Result<BidiStream>(Error("streams refused")));
  if (!incoming_bidi_.empty()) {
    // Copied out before the pop, which ends the life of the queued item.
    std::int64_t id = incoming_bidi_.front();
    incoming_bidi_.pop_front();
    // The lookup counts on finding the stream, so an id may stay in the queue only as long as its
    // stream state exists.
    hand_out(*find_stream(id));
    // Both halves share ownership of the connection but are released separately: dropping the
    // SendStream posts stream_release_send, dropping the RecvStream posts stream_release_recv.
    auto p = shared_from_this();
    return complete_now(std::forward<H>(h), Result<BidiStream>(BidiStream{SendStream(p, id), RecvStream(p, id)}));
  }
  accept_bi_waiter_.arm(std::forward<H>(h));
}

// Works like op_accept_bi on the queue, refusal flag and waiter of one-way streams, and hands out
// a receiving half alone.
template <class H>
void ConnectionImpl::op_accept_uni(H&& h) {
  if (state_ != State::Established) return complete_now(std::forward<H>(h), Result<RecvStream>(closed_error()));
  if (refuse_uni_) return complete_now(std::forward<H>(h), Result<RecvStream>(Error("streams refused")));
  if (!incoming_uni_.empty()) {
    std::int64_t id = incoming_uni_.front();
    incoming_uni_.pop_front();
    hand_out(*find_stream(id));
    return complete_now(std::forward<H>(h), Result<RecvStream>(RecvStream(shared_from_this(), id)));
  }
  accept_uni_waiter_.arm(std::forward<H>(h));
}

template <class H>
void ConnectionImpl::op_open_bi(H&& h) {
  if (state_ != State::Established) return complete_now(std::forward<H>(h), Result<BidiStream>(closed_error()));
  // Every opener goes through the list, even if a stream could be opened right away, so that a
  // newcomer takes its place behind those already waiting.
  open_bi_waiters_.emplace_back().arm(std::forward<H>(h));
  // Comes after the arming, so that the new waiter is already in the list when the openers are
  // looked at.
  wake_openers();
}

// Arms `handler` at the back of `list` under the id its cancellation names
// (see on_strand_cancellable); a cancellation that comes after the wait
// has ended finds nothing.
template <class T, class H>
void ConnectionImpl::arm_cancellable(std::list<Cancellable<T>>& list, H&& handler, std::uint64_t id) {
  Cancellable<T>& entry = list.emplace_back();
  entry.id = id;
  entry.waiter.arm(std::forward<H>(handler));
}

void ConnectionImpl::cancel_wait(std::uint64_t id) {
  auto end_in = [id](auto& list, auto value) {
    auto it = std::find_if(list.begin(), list.end(), [id](const auto& e) { return e.id == id; });
    if (it == list.end()) return false;
    it->waiter.complete(std::move(value));
    list.erase(it);
    return true;
  };
  if (!end_in(open_uni_waiters_, Result<SendStream>(Error("cancelled")))) end_in(closed_waiters_, CloseReason{});
}

template <class H>
void ConnectionImpl::op_open_uni(H&& h, std::uint64_t cancel_id) {
  if (state_ != State::Established) return complete_now(std::forward<H>(h), Result<SendStream>(closed_error()));
  arm_cancellable(open_uni_waiters_, std::forward<H>(h), cancel_id);
  wake_openers();
}

template <class H>
void ConnectionImpl::op_read_datagram(H&& h) {
  using R = Result<std::span<const std::uint8_t>>;
  // A read per datagram: its wait must not allocate.
  static_assert(decltype(dgram_waiter_)::fits_inline<H>(), "the datagram reader's handler is kept in place");
  // Compared in place: wrapping the strand in an any_io_executor would
  // allocate on every datagram.
  const auto executor = asio::get_associated_executor(h);
  const Strand* caller = executor.template target<Strand>();
  if (caller == nullptr || *caller != endpoint_->strand()) {
    // A view handed to another thread would dangle.
    return complete_now(std::forward<H>(h), R(Error("read_datagram must run on the connection's executor")));
  }
  if (!dgram_rx_queue_.empty()) return complete_now(std::forward<H>(h), R(take_queued_datagram()));
  if (state_ != State::Established) return complete_now(std::forward<H>(h), R(closed_error()));
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto c = weak.lock()) {
        c->endpoint().post_if_alive([c] { c->dgram_waiter_.complete(Error("cancelled")); });
      }
    });
  }
  dgram_waiter_.arm(std::forward<H>(h));
}

template <class H>
void ConnectionImpl::op_closed(H&& h, std::uint64_t cancel_id) {
  if (!is_live()) {
    return complete_now(std::forward<H>(h), close_reason_);
  }
  arm_cancellable(closed_waiters_, std::forward<H>(h), cancel_id);
}

template <class H>
void ConnectionImpl::stream_read_exact(std::int64_t id, std::span<std::uint8_t> out, H&& h) {
  StreamState* s = find_stream(id);
  if (!s) return complete_now(std::forward<H>(h), Result<void>(Error("stream closed")));
  if (s->rx_stopped) return complete_now(std::forward<H>(h), Result<void>(Error("stream stopped")));
  // The bytes go straight into the caller's buffer, which must stay valid until the read
  // completes. Target and count are set before arming and advancing, because advance_reads works
  // from them.
  s->read_target = out;
  s->read_filled = 0;
  s->read_waiter.arm(std::forward<H>(h));
  // Data may have arrived before anyone asked for it. Without this call the read would sit until
  // the next packet, which might never come.
  advance_reads(*s);
}

template <class H>
void ConnectionImpl::stream_read_to_end(std::int64_t id, std::size_t limit, H&& h) {
  using R = Result<std::vector<std::uint8_t>>;
  StreamState* s = find_stream(id);
  if (!s) return complete_now(std::forward<H>(h), R(Error("stream closed")));
  if (s->rx_stopped) return complete_now(std::forward<H>(h), R(Error("stream stopped")));
  s->read_limit = limit;
  // Starts from nothing, so that bytes gathered by an earlier read on this stream do not turn up
  // in this one.
  s->read_accum.clear();
  s->read_all_waiter.arm(std::forward<H>(h));
  // As in stream_read_exact, what is already buffered is looked at once the waiter is in place.
  advance_reads(*s);
}

template <class H>
void ConnectionImpl::op_write(std::int64_t id, std::span<const std::uint8_t> bytes, H&& h) {
  // Writers wait in order while the connection's unacknowledged stream bytes
  // would exceed the send window; a single write larger than the window is
  // admitted alone so it cannot wait forever.
  if (!blocked_writes_.empty() || window_full_for(bytes.size())) {
    if (state_ != State::Established) return complete_now(std::forward<H>(h), Result<void>(closed_error()));
    BlockedWrite& w = blocked_writes_.emplace_back();
    w.id = id;
    // Only the view is kept, not a copy, so the caller's bytes must stay valid until this write's
    // waiter completes.
    w.bytes = bytes;
    w.waiter.arm(std::forward<H>(h));
    return;
  }
  complete_now(std::forward<H>(h), stream_write(id, bytes));
}

template <class H>
void EndpointImpl::op_accept(H&& h) {
  // Comes before the closed check, so connections already queued are still handed out first.
  if (!accept_queue_.empty()) {
    auto conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return complete_now(std::forward<H>(h), std::optional<Incoming>(Incoming(std::move(conn))));
  }
  // Without this, a wait begun after the endpoint closed would be parked with no new connection to
  // end it.
  if (closed_ || !socket_) return complete_now(std::forward<H>(h), std::optional<Incoming>());
  accept_waiter_.arm(std::forward<H>(h));
}

}  // namespace detail

using detail::on_strand;

// ------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}

// An empty handle gives 0, a number next_stable_id() does not start from: it increments first, so
// its first id is 1.
std::uint64_t Connection::stable_id() const { return impl_ ? impl_->stable_id() : 0; }

asio::any_io_executor Connection::executor() const { return impl_->endpoint().executor_if_alive(); }

asio::awaitable<Result<BidiStream>> Connection::accept_bi() {
  // The closure owns a share of the connection, so the handle may be dropped while the operation
  // is still on its way to the strand. The other operations here do the same.
  return on_strand<Result<BidiStream>>(impl_->endpoint(),
                                       [c = impl_](auto h) { c->op_accept_bi(std::move(h)); });
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() {
  return on_strand<Result<RecvStream>>(impl_->endpoint(),
                                       [c = impl_](auto h) { c->op_accept_uni(std::move(h)); });
}

asio::awaitable<Result<BidiStream>> Connection::open_bi() {
  return on_strand<Result<BidiStream>>(impl_->endpoint(),
                                       [c = impl_](auto h) { c->op_open_bi(std::move(h)); });
}

asio::awaitable<Result<SendStream>> Connection::open_uni() {
  return on_strand_cancellable<Result<SendStream>>(
      impl_, [c = impl_](auto h, std::uint64_t id) { c->op_open_uni(std::move(h), id); });
}

asio::awaitable<Result<void>> Connection::send_datagram(std::span<const std::uint8_t> payload) {
  // The forwarding path runs on the strand already: send without a hop.
  if (impl_->endpoint().running_on_strand()) {
    co_return impl_->op_send_datagram(payload);
  }
  // `payload` is captured as a view, so the caller's bytes must outlive the await and not just the
  // call.
  auto op = on_strand<Result<void>>(impl_->endpoint(), [c = impl_, payload](auto h) {
    detail::complete_now(std::move(h), c->op_send_datagram(payload));
  });
  co_return co_await std::move(op);
}

Result<void> Connection::send_datagram_now(std::span<const std::uint8_t> payload) {
  // The forwarding path: no lock. On the strand, as the contract asks, the
  // run time cannot release the endpoint under us.
  if (!impl_->endpoint().io_alive() || !impl_->endpoint().strand().running_in_this_thread()) {
    return Error("send_datagram_now must run on the connection's executor");
  }
  return impl_->op_send_datagram(payload);
}

Result<Connection::Hop> Connection::send_datagram_from(const Connection& from,
                                                      std::span<const std::uint8_t> payload) const {
  detail::EndpointImpl& here = from.impl_->endpoint();
  // No lock: on `from`'s strand, as the contract asks, the run time cannot
  // release that endpoint under us, and the other one is only reached
  // through its hand-off's lock.
  if (!here.io_alive() || !here.strand().running_in_this_thread()) {
    return Error("send_datagram_from must run on the sending connection's executor");
  }
  detail::EndpointImpl& there = impl_->endpoint();
  if (&there == &here) {
    if (auto sent = impl_->op_send_datagram(payload); !sent) return std::move(sent).error();
    return Hop::Direct;
  }
  if (!here.hand_datagram(*impl_, payload)) return Error("hand-off full");
  return Hop::Handed;
}

void Connection::on_datagram(DatagramSink sink) {
  // Returns before the sink is in place, even when called on the strand. If the run time has
  // released the endpoint, the sink is dropped and nothing is reported.
  impl_->endpoint().post_if_alive([c = impl_, s = std::move(sink)]() mutable { c->op_set_datagram_sink(std::move(s)); });
}

asio::awaitable<Result<std::span<const std::uint8_t>>> Connection::read_datagram() {
  return on_strand<Result<std::span<const std::uint8_t>>>(impl_->endpoint(),
                                                          [c = impl_](auto h) { c->op_read_datagram(std::move(h)); });
}

asio::awaitable<std::size_t> Connection::max_datagram_size() {
  return on_strand<std::size_t>(impl_->endpoint(), [c = impl_](auto h) {
    detail::complete_now(std::move(h), c->op_max_datagram_size());
  });
}

std::string_view Connection::alpn() const { return impl_ ? impl_->selected_alpn() : std::string_view(); }

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::export_keying_material(std::string label,
                                                                                     std::size_t length) {
  auto op = on_strand<Result<std::vector<std::uint8_t>>>(
      impl_->endpoint(), [c = impl_, label = std::move(label), length](auto h) {
        detail::complete_now(std::move(h), c->op_export_keying_material(label, length));
      });
  co_return co_await std::move(op);
}

asio::awaitable<CloseReason> Connection::closed() {
  return on_strand_cancellable<CloseReason>(impl_,
                                            [c = impl_](auto h, std::uint64_t id) { c->op_closed(std::move(h), id); });
}

void Connection::refuse_streams(StreamKinds kinds) {
  impl_->endpoint().post_if_alive([c = impl_, kinds] { c->op_refuse_streams(kinds); });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  // The reason is copied into a string because the posted work runs after this call has returned,
  // when the caller's view may be gone.
  impl_->endpoint().post_if_alive([c = impl_, code, r = std::string(reason)] {
    // The time is read when the close runs, not when it was asked for, so a wait in the strand's
    // queue does not make it stale.
    c->close_local(code, r, detail::now_ns());
  });
}

asio::awaitable<bool> Connection::update_keys() {
  // False also stands for a run time that has shut down, so it does not tell a refused update from
  // an endpoint that is gone.
  return on_strand<bool>(impl_->endpoint(), [c = impl_](auto h) {
    detail::complete_now(std::move(h), c->op_update_keys(detail::now_ns()));
  });
}

std::vector<std::vector<std::uint8_t>> Connection::peer_certificates() const { return impl_->peer_certificates; }

// ---------------------------------------------------------------- streams

SendStream::SendStream(std::shared_ptr<detail::ConnectionImpl> conn, std::int64_t id)
    : conn_(std::move(conn)), id_(id) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is let go before the new one is taken over. The self-assignment check
    // above keeps this from releasing the very stream that should be kept.
    release();
    conn_ = std::move(other.conn_);
    id_ = other.id_;
    finished_ = other.finished_;
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() noexcept {
  if (!conn_) return;
  // Moving the pointer out empties the handle, so a second release, or the destructor of a
  // moved-from handle, does nothing.
  auto conn = std::move(conn_);
  // Posted and never run inline, so a handle can be destroyed on any thread. The closure keeps the
  // connection alive until the stream has been released on the strand.
  conn->endpoint().post_if_alive([c = conn, id = id_] { c->stream_release_send(id); });
}

asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  if (!conn_) co_return Error("stream closed");
  // Connection, id and view are captured by value, so the queued write does not look at this
  // handle again. The bytes themselves must stay valid until the await ends.
  auto op = on_strand<Result<void>>(conn_->endpoint(),
                                    [c = conn_, id = id_, bytes](auto h) { c->op_write(id, bytes, std::move(h)); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> SendStream::finish() {
  if (!conn_) co_return Error("stream closed");
  finished_ = true;
  auto op = on_strand<Result<void>>(conn_->endpoint(), [c = conn_, id = id_](auto h) {
    detail::complete_now(std::move(h), c->stream_finish(id));
  });
  co_return co_await std::move(op);
}

void SendStream::reset(std::uint64_t code) {
  if (!conn_) return;
  // The handle keeps its connection after a reset, so its destructor still posts the release of
  // the stream.
  conn_->endpoint().post_if_alive([c = conn_, id = id_, code] { c->stream_reset(id, code); });
}

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionImpl> conn, std::int64_t id)
    : conn_(std::move(conn)), id_(id) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    id_ = other.id_;
    done_ = other.done_;
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() noexcept {
  if (!conn_) return;
  auto conn = std::move(conn_);
  conn->endpoint().post_if_alive([c = conn, id = id_] { c->stream_release_recv(id); });
}

asio::awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  if (!conn_) co_return Error("stream closed");
  // `out` is filled on the strand while the caller is suspended, so the buffer must not be freed
  // or reused before the await ends.
  auto op = on_strand<Result<void>>(conn_->endpoint(), [c = conn_, id = id_, out](auto h) {
    c->stream_read_exact(id, out, std::move(h));
  });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  if (!conn_) co_return Error("stream closed");
  auto op = on_strand<Result<std::vector<std::uint8_t>>>(
      conn_->endpoint(),
      [c = conn_, id = id_, limit](auto h) { c->stream_read_to_end(id, limit, std::move(h)); });
  co_return co_await std::move(op);
}

void RecvStream::stop(std::uint64_t code) {
  if (!conn_) return;
  conn_->endpoint().post_if_alive([c = conn_, id = id_, code] { c->stream_stop(id, code); });
}

// --------------------------------------------------------------- Endpoint

Incoming::Incoming(std::shared_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}

asio::awaitable<Result<Connection>> Incoming::handshake() {
  // The Connection this yields shares the ConnectionImpl held here, so closed() on either handle
  // reports on the same connection.
  return on_strand<Result<Connection>>(impl_->endpoint(),
                                       [c = impl_](auto h) { c->op_handshake(std::move(h)); });
}

asio::awaitable<CloseReason> Incoming::closed() {
  return on_strand_cancellable<CloseReason>(impl_,
                                            [c = impl_](auto h, std::uint64_t id) { c->op_closed(std::move(h), id); });
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}

Result<Endpoint> Endpoint::bind(Runtime& runtime, const asio::ip::udp::endpoint& address,
                                std::optional<ServerConfig> server) {
  auto impl = std::make_shared<detail::EndpointImpl>(runtime.contexts(), runtime.io_executor(), std::move(server),
                                                     std::make_shared<detail::EndpointGroup>(1), 0);
  if (auto r = impl->open(address, false); !r) return std::move(r).error();
  runtime.register_resource(impl);
  impl->start();
  return Endpoint(std::move(impl));
}

bool Endpoint::ports_shareable() { return detail::PacketIo::ports_shareable(); }

Result<std::vector<Endpoint>> Endpoint::bind_shared(Runtime& runtime, const asio::ip::udp::endpoint& address,
                                                    std::optional<ServerConfig> server, SharedPort shared) {
  const std::size_t wanted = std::max<std::size_t>(1, std::min<std::size_t>(shared.endpoints, 255));
  if (wanted == 1) {
    auto one = bind(runtime, address, std::move(server));
    if (!one) return std::move(one).error();
    return std::vector<Endpoint>{std::move(*one)};
  }
  // A port that anyone holds fails here, as bind() would: a socket of
  // another program that shares ports too would otherwise take part of
  // this group's packets.
  if (address.port() != 0) {
    asio::io_context probe_context;
    asio::ip::udp::socket probe(probe_context);
    std::error_code ec;
    probe.open(address.protocol(), ec);
    if (!ec) probe.bind(address, ec);
    if (ec) return Error(ec.message(), ec.message());
  }
  auto group = std::make_shared<detail::EndpointGroup>(wanted);
  std::vector<std::shared_ptr<detail::EndpointImpl>> impls;
  asio::ip::udp::endpoint at = address;
  for (std::size_t i = 0; i < wanted; ++i) {
    auto impl = std::make_shared<detail::EndpointImpl>(runtime.contexts(), runtime.io_executor(i), server, group, i);
    if (auto r = impl->open(at, true); !r) {
      if (i == 0) return std::move(r).error();
      break;  // the group is as large as the system let it be
    }
    const bool shared_port = impl->port_shared();
    if (i == 0) at.port(impl->local_endpoint.port());
    impls.push_back(std::move(impl));
    if (!shared_port) break;
  }
  group->resize(impls.size());
  if (impls.size() > 1 && shared.steering) (void)impls.front()->steer_group();
  std::vector<std::weak_ptr<detail::EndpointImpl>> members(impls.begin(), impls.end());
  group->set_members(std::move(members));
  std::vector<Endpoint> endpoints;
  for (auto& impl : impls) {
    runtime.register_resource(impl);
    impl->start();
    endpoints.push_back(Endpoint(std::move(impl)));
  }
  return endpoints;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto op = on_strand<std::optional<Incoming>>(*impl_, [e = impl_](auto h) { e->op_accept(std::move(h)); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<Connection>> Endpoint::connect(asio::ip::udp::endpoint remote, ClientConfig config) {
  // A quick answer that may be out of date a moment later. If the run time releases the endpoint
  // after this check, on_strand still completes the call with an error.
  if (!impl_->io_alive()) co_return Error("endpoint closed");
  auto op = on_strand<Result<Connection>>(
      *impl_, [e = impl_, remote, config = std::move(config)](auto h) {
        // Starting the client and waiting for its handshake happen in one turn on the strand, so
        // no packet can be handled between the two and the outcome cannot slip past the waiter.
        auto conn = e->start_client(remote, config);
        if (!conn) return detail::complete_now(std::move(h), Result<Connection>(std::move(conn).error()));
        (*conn)->op_handshake(std::move(h));
      });
  co_return co_await std::move(op);
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  if (!impl_) return;
  // The run time's own threads never wait for its strand; others wait until
  // the closes are sent and the port released (or the run time is gone,
  // which breaks the promise).
  auto done = std::make_shared<std::promise<void>>();
  // The promise is shared because a caller on a run time thread returns without waiting, possibly
  // before the posted work has set it.
  std::future<void> closed = done->get_future();
  bool by_io_thread = false;
  const bool posted = impl_->post_if_alive(
      [e = impl_, code, r = std::string(reason), done] {
        e->close_all(code, r);
        done->set_value();
      },
      &by_io_thread);
  // Waiting on a run time thread could block the very thread the strand needs to run close_all. If
  // nothing was posted, nobody would set the promise, so there is nothing to wait for.
  if (posted && !by_io_thread) closed.wait();
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return impl_->local_endpoint; }

asio::any_io_executor Endpoint::executor() const { return impl_->executor_if_alive(); }

void Endpoint::send_raw(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data) {
  if (!impl_) return;
  impl_->post_if_alive([e = impl_, to, bytes = std::vector<std::uint8_t>(data.begin(), data.end())] {
    e->send_raw(to, bytes);
  });
}

void Endpoint::set_raw_sink(RawSink sink) {
  if (!impl_) return;
  impl_->post_if_alive([e = impl_, sink = std::move(sink)]() mutable { e->raw_sink = std::move(sink); });
}

namespace {

// Reads one of the endpoint's counters on its strand; 0 once its I/O is gone.
template <class T>
asio::awaitable<T> read_counter(std::shared_ptr<detail::EndpointImpl> e, T (detail::EndpointImpl::*counter)() const) {
  // The counters are plain fields changed on the strand, so they are read there too and not from
  // the caller's thread. `e` is taken by value, which keeps the endpoint alive in the coroutine
  // frame until the number is back.
  auto op = on_strand<T>(*e, [e, counter](auto h) { detail::complete_now(std::move(h), ((*e).*counter)()); });
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<std::size_t> Endpoint::connection_count() {
  return read_counter(impl_, &detail::EndpointImpl::connection_count);
}

asio::awaitable<std::uint64_t> Endpoint::deadlines_served() {
  return read_counter(impl_, &detail::EndpointImpl::deadlines_served);
}

asio::awaitable<std::uint64_t> Endpoint::packets_handed_in() {
  return read_counter(impl_, &detail::EndpointImpl::packets_handed_in);
}

}  // namespace vemlo::quic
