// Packets in and out of one connection: reading them into ngtcp2, writing
// what it owes into the endpoint's batch, and its deadlines.
#include <array>

#include "connection_impl.h"
#include "endpoint_impl.h"

namespace vemlo::quic::detail {

void ConnectionImpl::on_packet(const ngtcp2_path& path, const ngtcp2_pkt_info& info,
                               std::span<const std::uint8_t> packet, ngtcp2_tstamp ts) {
  ts = monotonic(ts);
  if (state_ == State::Closed) return;
  if (state_ == State::Closing) {
    // Answered where the packet came from, within what it allows.
    if (!closing_->packet.empty() && closing_->repeats.on_packet(packet.size(), closing_->packet.size())) {
      endpoint_->send_now(closing_->packet, path);
    }
    return;
  }
  if (state_ == State::Draining) return;

  int rv = ngtcp2_conn_read_pkt(conn(), &path, &info, packet.data(), packet.size(), ts);
  if (rv != 0) {
    dgram_rx_batch_.clear();
    streams_to_stop_.clear();
    handle_read_error(rv, ts);
    return;
  }
  stop_refused_streams();
  release_tls_session();
  mark_dirty();
}

void ConnectionImpl::handle_read_error(int rv, ngtcp2_tstamp ts) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      // The peer stopped answering: end silently.
      terminate(CloseReason(CloseReason::Kind::TimedOut));
      return;
    case NGTCP2_ERR_DRAINING:
      enter_closed(reason_from_peer());
      state_ = State::Draining;
      start_closing_period(ts);
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(CloseReason::local_error(NGTCP2_INTERNAL_ERROR, rv));
      return;
    default:
      close_for_library_error(rv, ts);
      return;
  }
}

ngtcp2_tstamp ConnectionImpl::expiry() const {
  if (state_ == State::Closed) return UINT64_MAX;
  if (state_ == State::Closing || state_ == State::Draining) return closing_->end;
  return ngtcp2_conn_get_expiry(conn());
}

void ConnectionImpl::on_expiry(ngtcp2_tstamp ts) {
  ts = monotonic(ts);
  if (state_ == State::Closing || state_ == State::Draining) {
    if (ts >= closing_->end) endpoint_->remove_connection(this);
    return;
  }
  if (state_ == State::Closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn(), ts);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // An idle connection ends silently: the peer has stopped answering.
    terminate(CloseReason(CloseReason::Kind::TimedOut));
    return;
  }
  if (rv != 0) {
    handle_read_error(rv, ts);
    return;
  }
  mark_dirty();
}

void ConnectionImpl::mark_dirty() { endpoint_->schedule_flush(this); }

// ngtcp2 requires the times it is given for one connection never to go back;
// a receive batch shares one timestamp while a forwarded datagram, sent in
// the middle of it, reads the clock afresh.
ngtcp2_tstamp ConnectionImpl::monotonic(ngtcp2_tstamp ts) {
  if (ts < last_ts_) return last_ts_;
  last_ts_ = ts;
  return ts;
}

// Pacing starts once the handshake is done: before that ngtcp2 paces with
// the configured initial RTT (333 ms) and would hold the client's Finished
// back for about 20 ms, long after the real RTT is known.
void ConnectionImpl::pace(ngtcp2_tstamp ts) {
  unpaced_bytes_ = 0;
  if (ngtcp2_conn_get_handshake_completed(conn())) ngtcp2_conn_update_pkt_tx_time(conn(), ts);
}

// Pacing is updated once for all the packets a batch wrote, as ngtcp2
// intends, unless they reach its send quantum, the burst it allows. Updated
// after every datagram instead, the next datagram for the same peer in the
// batch found the pacing time ahead: ngtcp2 wrote an ACK-only packet in its
// place, and the datagram was copied into the queue to wait for the timer.
void ConnectionImpl::commit_packet(std::size_t len, const ngtcp2_pkt_info& pi, ngtcp2_tstamp ts) {
  endpoint_->commit_slot(len, endpoint_->tx_path(), pi.ecn, this);
  unpaced_bytes_ += len;
  if (unpaced_bytes_ >= ngtcp2_conn_get_send_quantum(conn())) pace(ts);
}

ssize_t ConnectionImpl::write_one(std::uint8_t* dest, std::size_t destlen, ngtcp2_pkt_info& pi, ngtcp2_tstamp ts) {
  for (;;) {
    // Stream data first, in stream order; then anything else ngtcp2 owes.
    StreamState* s = nullptr;
    for (auto& [id, st] : streams_) {
      if (st->has_unsent()) {
        s = st.get();
        break;
      }
    }
    ngtcp2_vec vec{};
    std::size_t veccnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (s) {
      // Coalesce stream frames; without a stream, -1 and no flag close the packet.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      sid = s->id;
      const StreamState::Unsent next = s->next_unsent();
      if (!next.bytes.empty()) {
        // ngtcp2 only reads through the vector.
        vec.base = const_cast<std::uint8_t*>(next.bytes.data());
        vec.len = next.bytes.size();
        veccnt = 1;
      }
      if (next.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn(), &endpoint_->tx_path(), &pi, dest, destlen, &accepted, flags, sid,
                                               veccnt ? &vec : nullptr, veccnt, ts);
    if (s && accepted >= 0) s->sent(static_cast<std::size_t>(accepted), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // This stream cannot go on now; park it and write the packet without it.
      if (s) {
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->send = SendState::Reset;
        // Blocked streams are retried when the peer extends credit.
        ngtcp2_ssize m = ngtcp2_conn_writev_stream(conn(), &endpoint_->tx_path(), &pi, dest, destlen, nullptr,
                                                   NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        return m;
      }
    }
    return n;
  }
}

ngtcp2_tstamp ConnectionImpl::flush(ngtcp2_tstamp ts) {
  ts = monotonic(ts);
  if (!is_live()) return expiry();
  flush_queued_datagrams(ts);
  if (!is_live()) return expiry();
  for (;;) {
    std::uint8_t* slot = endpoint_->send_slot();
    ngtcp2_pkt_info pi{};
    ssize_t n = write_one(slot, MAX_UDP_PAYLOAD, pi, ts);
    if (n < 0) {
      handle_read_error(static_cast<int>(n), ts);
      return expiry();
    }
    if (n == 0) break;
    commit_packet(static_cast<std::size_t>(n), pi, ts);
  }
  // The deadline is read before pacing is updated. The pacing time set now
  // needs no wake-up of its own, though ngtcp2 counts it among its
  // deadlines: a write that finds it still ahead refuses to send and leaves
  // it in place, so a packet held back by pacing shows up in the deadline of
  // the flush that tried it; and a write after it has passed clears it.
  // Waking for it after every write that emptied the connection cost an
  // expiry pass and an empty write: twice per keep-alive of an idle
  // connection.
  const ngtcp2_tstamp deadline = ngtcp2_conn_get_expiry(conn());
  pace(ts);
  return deadline;
}

bool ConnectionImpl::op_update_keys(ngtcp2_tstamp ts) {
  if (!conn() || state_ != State::Established) return false;
  // ngtcp2 refuses while the handshake is unconfirmed or the last update
  // is unsettled.
  if (ngtcp2_conn_initiate_key_update(conn(), monotonic(ts)) != 0) return false;
  mark_dirty();
  return true;
}

}  // namespace vemlo::quic::detail
