// Streams of one connection: what each side has sent and received, the
// peer's streams waiting to be accepted or refused, and the stream and
// connection credit given back as the application reads.
#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "connection_impl.h"
#include "endpoint_impl.h"

namespace vemlo::quic::detail {

StreamState* ConnectionImpl::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

StreamState& ConnectionImpl::add_stream(std::int64_t id, bool local) {
  auto s = std::make_unique<StreamState>();
  s->id = id;
  s->local = local;
  s->bidi = (id & 0x2) == 0;
  StreamState& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

void ConnectionImpl::maybe_erase_stream(std::int64_t id) {
  StreamState* s = find_stream(id);
  if (s && s->finished_with()) streams_.erase(id);
}

// A peer's stream leaves its accept queue for the application: its bytes no
// longer count against the unaccepted budget.
void ConnectionImpl::hand_out(StreamState& s) {
  s.accepted = true;
  s.rx_handle = true;
  if (s.bidi) s.tx_handle = true;
  unaccepted_bytes_ -= s.unread();
  if (s.closed) return_stream_credit(s.bidi);
}

// Drops a peer's stream that nobody accepted and nobody will read: its bytes
// go and their connection credit comes back, it leaves the accept queue, our
// record of it goes (so later data for it is only counted and dropped), and
// the stream is stopped and reset after the current packet. May run inside
// an ngtcp2 callback; `s` is gone afterwards.
void ConnectionImpl::discard_unaccepted(StreamState& s) {
  const std::int64_t id = s.id;
  const std::size_t held = s.drop_unread();
  unaccepted_bytes_ -= held;
  return_connection_credit(held);
  auto& queue = s.bidi ? incoming_bidi_ : incoming_uni_;
  queue.erase(id);
  const bool still_open = !s.closed;
  if (s.closed) return_stream_credit(s.bidi);
  streams_.erase(id);
  if (still_open) streams_to_stop_.push_back(id);
}

// Stops the read side (STOP_SENDING) and resets the send side of a
// bidirectional stream; ngtcp2 shuts only the read side of a peer's
// unidirectional one. A stream ngtcp2 has let go meanwhile is skipped by it.
void ConnectionImpl::stop_refused_streams() {
  if (streams_to_stop_.empty()) return;
  if (conn() && state_ == State::Established) {
    for (std::int64_t id : streams_to_stop_) (void)ngtcp2_conn_shutdown_stream(conn(), 0, id, STREAM_REFUSED_CODE);
    mark_dirty();
  }
  streams_to_stop_.clear();
}

void ConnectionImpl::op_refuse_streams(StreamKinds kinds) {
  refuse_bidi_ = refuse_bidi_ || kinds.bidirectional;
  refuse_uni_ = refuse_uni_ || kinds.unidirectional;
  auto refuse_queued = [this](Fifo<std::int64_t>& queue) {
    while (!queue.empty()) {
      StreamState* s = find_stream(queue.front());
      if (!s) {
        queue.pop_front();
        continue;
      }
      discard_unaccepted(*s);
    }
  };
  if (refuse_bidi_) {
    refuse_queued(incoming_bidi_);
    accept_bi_waiter_.complete(Error("streams refused"));
  }
  if (refuse_uni_) {
    refuse_queued(incoming_uni_);
    accept_uni_waiter_.complete(Error("streams refused"));
  }
  stop_refused_streams();
}

int ConnectionImpl::cb_stream_open(std::int64_t id) {
  const bool bidi = (id & 0x2) == 0;
  if (bidi ? refuse_bidi_ : refuse_uni_) {
    // Never recorded: what arrives for it is counted and dropped.
    streams_to_stop_.push_back(id);
    return 0;
  }
  StreamState& s = add_stream(id, false);
  if (s.bidi) {
    if (accept_bi_waiter_.armed()) {
      hand_out(s);
      auto self_ptr = shared_from_this();
      accept_bi_waiter_.complete(BidiStream{SendStream(self_ptr, id), RecvStream(self_ptr, id)});
    } else {
      incoming_bidi_.push_back(id);
    }
  } else {
    if (accept_uni_waiter_.armed()) {
      hand_out(s);
      accept_uni_waiter_.complete(RecvStream(shared_from_this(), id));
    } else {
      incoming_uni_.push_back(id);
    }
  }
  return 0;
}

int ConnectionImpl::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data) {
  StreamState* s = find_stream(id);
  // A stream refused or dropped before ngtcp2 heard of it, or one we
  // stopped: nobody reads these bytes, so their credit comes back at once.
  if (!s || s->rx_stopped) {
    ngtcp2_conn_extend_max_stream_offset(conn(), id, data.size());
    ngtcp2_conn_extend_max_offset(conn(), data.size());
    if (!s) return 0;
  } else {
    if (!s->local && !s->accepted) {
      if (unaccepted_bytes_ + data.size() > UNACCEPTED_STREAM_BYTES) {
        ngtcp2_conn_extend_max_offset(conn(), data.size());
        discard_unaccepted(*s);
        return 0;
      }
      unaccepted_bytes_ += data.size();
    }
    s->keep(data);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->peer_finished();
  advance_reads(*s);
  return 0;
}

void ConnectionImpl::consume_rx(StreamState& s, std::size_t n) {
  s.consume(n);
  if (conn() && state_ == State::Established) {
    // A closed stream has no window of its own left; the connection's
    // window still gets the bytes back.
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn(), s.id, n);
    return_connection_credit(n);
  }
}

// Moves buffered bytes into a pending read and completes it when it can.
void ConnectionImpl::advance_reads(StreamState& s) {
  if (s.read_waiter.armed()) {
    std::size_t avail = s.unread();
    std::size_t want = s.read_target.size() - s.read_filled;
    std::size_t n = std::min(avail, want);
    if (n > 0) std::memcpy(s.read_target.data() + s.read_filled, s.rx.data() + s.rx_head, n);
    s.read_filled += n;
    consume_rx(s, n);
    if (s.read_filled == s.read_target.size()) {
      s.read_waiter.complete({});
    } else if (s.recv == RecvState::Reset) {
      s.read_waiter.complete(Error("stream reset by peer"));
    } else if (s.recv == RecvState::Finished) {
      s.read_waiter.complete(Error("stream ended early"));
    } else if (!is_live()) {
      s.read_waiter.complete(closed_error());
    }
  }
  if (s.read_all_waiter.armed()) {
    std::size_t avail = s.unread();
    if (s.read_accum.size() + avail > s.read_limit) {
      s.read_all_waiter.complete(Error("stream too long"));
      return;
    }
    s.read_accum.insert(s.read_accum.end(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_head), s.rx.end());
    consume_rx(s, avail);
    if (s.recv == RecvState::Reset) {
      s.read_all_waiter.complete(Error("stream reset by peer"));
    } else if (s.recv == RecvState::Finished) {
      s.read_all_waiter.complete(std::move(s.read_accum));
      s.read_accum.clear();
    } else if (!is_live()) {
      s.read_all_waiter.complete(closed_error());
    }
  }
}

int ConnectionImpl::cb_acked_stream_data_offset(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  StreamState* s = find_stream(id);
  if (!s) return 0;
  tx_buffered_ -= s->acknowledged(offset + len);
  resume_blocked_writes();
  return 0;
}

void ConnectionImpl::resume_blocked_writes() {
  while (!blocked_writes_.empty() && !window_full_for(blocked_writes_.front().bytes.size())) {
    BlockedWrite& w = blocked_writes_.front();
    w.waiter.complete(stream_write(w.id, w.bytes));
    blocked_writes_.pop_front();
  }
}

int ConnectionImpl::cb_stream_close(std::uint32_t, std::int64_t id, std::uint64_t) {
  StreamState* s = find_stream(id);
  if (!s) {
    // A refused or dropped stream of the peer has ended: its credit comes
    // back like any other's.
    const bool peer_opened = ((id & 0x1) != 0) == (role_ == Role::Client);
    if (peer_opened) return_stream_credit((id & 0x2) == 0);
    return 0;
  }
  tx_buffered_ -= s->on_closed();
  resume_blocked_writes();
  advance_reads(*s);
  // A peer's stream still waiting to be accepted stays queued with what it
  // received (ngtcp2 lets a unidirectional stream go as soon as its FIN is
  // in), and its credit is owed until it is accepted or discarded: queued
  // streams stay within the stream limits.
  if (!s->local && !s->accepted) return 0;
  if (!s->local) return_stream_credit(s->bidi);
  maybe_erase_stream(id);
  return 0;
}

// Bytes the connection received and nobody will hold any more, whether or
// not their stream is still open.
void ConnectionImpl::return_connection_credit(std::size_t n) {
  if (n == 0 || !conn() || !is_live()) return;
  ngtcp2_conn_extend_max_offset(conn(), n);
  mark_dirty();
}

// A peer's stream has ended both ways and ngtcp2 has let it go: the peer
// may open another in its place.
void ConnectionImpl::return_stream_credit(bool bidi) {
  if (!conn() || !is_live()) return;
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn(), 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn(), 1);
  }
  mark_dirty();  // MAX_STREAMS goes out with the next packet
}

int ConnectionImpl::cb_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = find_stream(id);
  if (!s) return 0;
  s->peer_reset(code);
  advance_reads(*s);
  return 0;
}

int ConnectionImpl::cb_extend_max_local_streams() {
  // Resumes openers from outside the callback: ngtcp2 forbids opening
  // streams while it is processing a packet.
  if (!open_bi_waiters_.empty() || !open_uni_waiters_.empty()) {
    auto weak = weak_from_this();
    asio::post(endpoint_->strand(), [weak] {
      if (auto c = weak.lock()) c->wake_openers();
    });
  }
  return 0;
}

void ConnectionImpl::wake_openers() {
  if (state_ != State::Established) return;
  while (!open_bi_waiters_.empty()) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn(), &id, nullptr) != 0) break;
    StreamState& s = add_stream(id, true);
    s.rx_handle = s.tx_handle = true;
    auto p = shared_from_this();
    open_bi_waiters_.front().complete(BidiStream{SendStream(p, id), RecvStream(p, id)});
    open_bi_waiters_.pop_front();
  }
  while (!open_uni_waiters_.empty()) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn(), &id, nullptr) != 0) break;
    StreamState& s = add_stream(id, true);
    s.tx_handle = true;
    open_uni_waiters_.front().waiter.complete(SendStream(shared_from_this(), id));
    open_uni_waiters_.pop_front();
  }
}

namespace {

Result<void> refused(SendRefusal why) {
  switch (why) {
    case SendRefusal::None:
      break;
    case SendRefusal::Closed:
      return Error("stream closed");
    case SendRefusal::StoppedByPeer:
      return Error("stream stopped by peer");
  }
  return {};
}

}  // namespace

Result<void> ConnectionImpl::stream_write(std::int64_t id, std::span<const std::uint8_t> bytes) {
  StreamState* s = find_stream(id);
  if (state_ != State::Established) return closed_error();
  if (!s) return refused(SendRefusal::Closed);
  if (const SendRefusal why = s->write_refusal(); why != SendRefusal::None) return refused(why);
  if (const std::size_t queued = s->queue(bytes); queued > 0) {
    tx_buffered_ += queued;
    mark_dirty();
  }
  return {};
}

Result<void> ConnectionImpl::stream_finish(std::int64_t id) {
  StreamState* s = find_stream(id);
  if (state_ != State::Established) return closed_error();
  if (!s) return refused(SendRefusal::Closed);
  if (const SendRefusal why = s->finish_refusal(); why != SendRefusal::None) return refused(why);
  s->finish();
  mark_dirty();
  return {};
}

void ConnectionImpl::stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = find_stream(id);
  if (!s || s->closed || state_ != State::Established) return;
  s->send = SendState::Reset;
  ngtcp2_conn_shutdown_stream_write(conn(), 0, id, code);
  mark_dirty();
}

void ConnectionImpl::stream_stop(std::int64_t id, std::uint64_t code) {
  StreamState* s = find_stream(id);
  if (!s || !s->stop_reading()) return;
  return_connection_credit(s->drop_unread());
  if (state_ == State::Established && s->wants_stop_sending()) {
    ngtcp2_conn_shutdown_stream_read(conn(), 0, id, code);
    mark_dirty();
  }
}

void ConnectionImpl::stream_release_send(std::int64_t id) {
  StreamState* s = find_stream(id);
  if (!s) return;
  s->tx_handle = false;
  if (s->send == SendState::Sending && !s->closed) (void)stream_finish(id);
  maybe_erase_stream(id);
}

void ConnectionImpl::stream_release_recv(std::int64_t id) {
  StreamState* s = find_stream(id);
  if (!s) return;
  s->rx_handle = false;
  if (!s->recv_ended()) {
    stream_stop(id, 0);
  } else {
    // Ended but perhaps not read to the end: the connection's window gets
    // the bytes back, as it would had they been read.
    return_connection_credit(s->drop_unread());
  }
  maybe_erase_stream(id);
}

}  // namespace vemlo::quic::detail
