/*
 * Buffers a stream's bytes in both directions. Received bytes wait in rx behind a read offset.
 * Outgoing bytes are copied into tx chunks, offered by next_unsent, advanced by sent and freed
 * from the front by acknowledged.
 */
#include "stream_state.h"

namespace vemlo::quic::detail {

void StreamState::consume(std::size_t n) {
  rx_head += n;
  // Bytes already read stay in rx until the last one is taken; n must not exceed unread(), or that
  // count wraps.
  if (rx_head == rx.size()) {
    rx.clear();
    rx_head = 0;
  }
}

std::size_t StreamState::drop_unread() {
  const std::size_t n = unread();
  rx.clear();
  rx_head = 0;
  return n;
}

SendRefusal StreamState::write_refusal() const {
  if (closed || send == SendState::FinQueued || send == SendState::FinSent) return SendRefusal::Closed;
  if (send == SendState::Reset) return SendRefusal::StoppedByPeer;
  return SendRefusal::None;
}

// Unlike a write, a repeated finish is accepted: finish() changes nothing once the FIN is queued.
SendRefusal StreamState::finish_refusal() const {
  if (closed) return SendRefusal::Closed;
  if (send == SendState::Reset) return SendRefusal::StoppedByPeer;
  return SendRefusal::None;
}

std::size_t StreamState::queue(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  // The one copy of a stream write: ngtcp2 may need the bytes again until
  // the peer acknowledges them, long after the caller's buffer is gone.
  tx.push_back(TxChunk{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), tx_end});
  tx_end += bytes.size();
  return bytes.size();
}

StreamState::Unsent StreamState::next_unsent() const {
  if (tx_next == tx.size()) return {{}, send == SendState::FinQueued};
  const TxChunk& c = tx[tx_next];
  const bool last = tx_next + 1 == tx.size();
  return {std::span<const std::uint8_t>(c.bytes).subspan(tx_next_pos), last && send == SendState::FinQueued};
}

void StreamState::sent(std::size_t taken, bool fin) {
  if (tx_next < tx.size()) {
    tx_next_pos += taken;
    if (tx_next_pos == tx[tx_next].bytes.size()) {
      ++tx_next;
      tx_next_pos = 0;
    }
  }
  if (fin && tx_next == tx.size()) send = SendState::FinSent;
}

std::size_t StreamState::acknowledged(std::uint64_t acked_to) {
  std::size_t released = 0;
  // With sent chunks of 100 bytes at offsets 0 and 100, acked_to 150 releases only the first.
  // Popping shifts the indexes, so tx_next steps back too.
  while (tx_next > 0 && tx.front().offset + tx.front().bytes.size() <= acked_to) {
    released += tx.front().bytes.size();
    tx.pop_front();
    --tx_next;
  }
  return released;
}

std::size_t StreamState::on_closed() {
  closed = true;
  std::size_t released = 0;
  // Counts unsent chunks as well as unacknowledged ones.
  for (const TxChunk& c : tx) released += c.bytes.size();
  tx.clear();
  tx_next = tx_next_pos = 0;
  // Our own unidirectional stream has no receiving side to end.
  if (bidi || !local) peer_finished();
  return released;
}

}  // namespace vemlo::quic::detail
