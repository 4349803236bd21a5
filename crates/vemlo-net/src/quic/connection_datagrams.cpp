// DATAGRAM frames of one connection: sent at once or queued while the
// path is congestion limited; received as views handed over right after
// their packet, or queued copies while nobody reads.
#include <algorithm>

#include "connection_impl.h"
#include "endpoint_impl.h"

namespace vemlo::quic::detail {

Result<void> ConnectionImpl::write_datagram_now(std::span<const std::uint8_t> payload, ngtcp2_tstamp ts, bool& sent) {
  sent = false;
  ngtcp2_vec vec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  for (;;) {
    std::uint8_t* slot = endpoint_->send_slot();
    int accepted = 0;
    ngtcp2_pkt_info pi{};
    // An empty datagram is legal, but ngtcp2 asserts on a vector of length
    // zero: it gets no vector at all.
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn(), &endpoint_->tx_path(), &pi, slot, MAX_UDP_PAYLOAD, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, payload.empty() ? 0 : 1, ts);
    if (n == NGTCP2_ERR_INVALID_STATE) return Error("datagrams unsupported by peer");
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) return Error("datagram too large");
    if (n < 0) {
      handle_read_error(static_cast<int>(n), ts);
      return closed_error();
    }
    if (n > 0) commit_packet(static_cast<std::size_t>(n), pi, ts);
    if (accepted) {
      sent = true;
      // Every path here ends in a flush of this connection within the batch
      // (op_send_datagram marks it dirty; the queue is drained by flush
      // itself), and that flush updates pacing and sets the timer.
      return {};
    }
    if (n == 0) return {};  // congestion limited: the caller queues it
  }
}

std::size_t ConnectionImpl::op_max_datagram_size() {
  if (state_ != State::Established) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn());
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  // Short header (1 + DCID + up to 4 packet number bytes), AEAD tag 16,
  // DATAGRAM frame type and length varint (up to 1 + 2 bytes here).
  std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn());
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn())->datalen + 4 + 16 + 3;
  std::size_t by_path = udp > overhead ? udp - overhead : 0;
  std::size_t by_peer = remote->max_datagram_frame_size > 3 ? remote->max_datagram_frame_size - 3 : 0;
  return std::min(by_path, by_peer);
}

Result<void> ConnectionImpl::op_send_datagram(std::span<const std::uint8_t> payload) {
  if (state_ != State::Established) return closed_error();
  std::size_t max = op_max_datagram_size();
  if (max == 0) {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn());
    if (!remote || remote->max_datagram_frame_size == 0) return Error("datagrams unsupported by peer");
  }
  if (payload.size() > max) return Error("datagram too large");
  const ngtcp2_tstamp ts = monotonic(now_ns());
  if (dgram_tx_queue_.empty()) {
    bool sent = false;
    if (auto r = write_datagram_now(payload, ts, sent); !r) return r;
    if (sent) {
      mark_dirty();
      return {};
    }
  }
  // Congestion-limited: keep a copy until the window opens. This is the
  // only copy of a forwarded payload and happens only when the peer's path
  // is saturated; beyond the send buffer the oldest datagrams are dropped.
  while (!dgram_tx_queue_.empty() && dgram_tx_bytes_ + payload.size() > transport_->datagram_send_buffer) {
    dgram_tx_bytes_ -= dgram_tx_queue_.front().size();
    dgram_tx_queue_.pop_front();
  }
  if (payload.size() <= transport_->datagram_send_buffer) {
    dgram_tx_queue_.emplace_back(payload.begin(), payload.end());
    dgram_tx_bytes_ += payload.size();
  }
  mark_dirty();
  return {};
}

void ConnectionImpl::flush_queued_datagrams(ngtcp2_tstamp ts) {
  while (!dgram_tx_queue_.empty() && state_ == State::Established) {
    bool sent = false;
    auto r = write_datagram_now(dgram_tx_queue_.front(), ts, sent);
    if (r && !sent) return;  // still congestion limited
    dgram_tx_bytes_ -= dgram_tx_queue_.front().size();
    dgram_tx_queue_.pop_front();
  }
}

int ConnectionImpl::cb_recv_datagram(std::span<const std::uint8_t> data) {
  if ((dgram_sink_ || dgram_waiter_.armed()) && dgram_rx_queue_.empty()) {
    // Handed over as a view right after ngtcp2_conn_read_pkt returns; the
    // decrypted packet stays put until this connection reads the next one.
    dgram_rx_batch_.push_back(data);
    return 0;
  }
  keep_received_datagram(data);
  return 0;
}

// A copy for a reader yet to come, within the receive buffer; beyond it the
// datagram is dropped, as nobody is reading.
void ConnectionImpl::keep_received_datagram(std::span<const std::uint8_t> data) {
  if (dgram_rx_bytes_ + data.size() > transport_->datagram_receive_buffer) return;
  dgram_rx_queue_.emplace_back(data.begin(), data.end());
  dgram_rx_bytes_ += data.size();
}

void ConnectionImpl::deliver_batch_datagrams() {
  if (dgram_rx_batch_.empty()) return;
  auto keep = shared_from_this();
  if (dgram_sink_) {
    // The sink may end the connection (and with it the sink) as it goes;
    // what is left of the batch then goes with the connection.
    for (std::size_t i = 0; i < dgram_rx_batch_.size() && dgram_sink_; ++i) {
      dgram_sink_(Result<std::span<const std::uint8_t>>(dgram_rx_batch_[i]));
    }
    dgram_rx_batch_.clear();
    return;
  }
  std::size_t i = 0;
  for (; i < dgram_rx_batch_.size() && dgram_waiter_.armed(); ++i) {
    dgram_waiter_.complete(Result<std::span<const std::uint8_t>>(dgram_rx_batch_[i]), Delivery::Inline);
  }
  // Whatever the reader did not take at once (it stopped waiting) is kept.
  for (; i < dgram_rx_batch_.size(); ++i) keep_received_datagram(dgram_rx_batch_[i]);
  dgram_rx_batch_.clear();
}

// The oldest queued datagram, held in dgram_current_ until the next one is
// taken: the view stays valid for as long as its reader may use it.
std::span<const std::uint8_t> ConnectionImpl::take_queued_datagram() {
  dgram_current_ = std::move(dgram_rx_queue_.front());
  dgram_rx_queue_.pop_front();
  dgram_rx_bytes_ -= dgram_current_.size();
  return dgram_current_;
}

void ConnectionImpl::op_set_datagram_sink(Connection::DatagramSink sink) {
  dgram_sink_ = std::move(sink);
  while (!dgram_rx_queue_.empty() && dgram_sink_) {
    dgram_sink_(Result<std::span<const std::uint8_t>>(take_queued_datagram()));
  }
  if (!is_live()) end_datagram_sink(closed_error());
}

// The sink's last call is queued rather than made here: this may run inside
// an ngtcp2 callback, or inside the sink itself, whose object must outlive
// its own call. The queued call owns it from now on; once the run time has
// let the endpoint go, nothing runs any more and the sink just goes.
void ConnectionImpl::end_datagram_sink(const Error& err) {
  if (!dgram_sink_) return;
  endpoint_->post_if_alive([sink = std::move(dgram_sink_), err]() mutable {
    sink(Result<std::span<const std::uint8_t>>(std::move(err)));
  });
  dgram_sink_ = nullptr;
}

}  // namespace vemlo::quic::detail
