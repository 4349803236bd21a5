// One QUIC stream as the connection keeps it: the bytes received and not
// yet read, the bytes sent and not yet acknowledged, and where each side
// stands. On the endpoint's strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "vemlo/error.h"
#include "waiter.h"

namespace vemlo::quic::detail {

// Stream bytes kept until the peer acknowledges them; chunks never move once
// written because ngtcp2 keeps pointers into them for retransmission.
struct TxChunk {
  std::vector<std::uint8_t> bytes;
  std::uint64_t offset = 0;  // stream offset of bytes[0]
};

// How far the peer's side of the stream has come.
enum class RecvState {
  Receiving,  // more may arrive
  Finished,   // the FIN is in (or ngtcp2 closed the stream): nothing more comes
  Reset,      // the peer reset the stream
};

// How far our side of the stream has come.
enum class SendState {
  Sending,    // the application may write
  FinQueued,  // finished by the application; the FIN waits for its bytes
  FinSent,    // the FIN has gone to ngtcp2, which retransmits it as needed
  // Reset by us, or refused by ngtcp2 because the peer stopped the stream
  // (ngtcp2 answers the peer's STOP_SENDING itself and tells us nothing
  // until the next write).
  Reset,
};

struct StreamState {
  std::int64_t id = -1;
  bool bidi = false;
  bool local = false;  // opened by us

  // Receive side.
  RecvState recv = RecvState::Receiving;
  std::uint64_t rx_reset_code = 0;
  // We sent STOP_SENDING or let the reader go: what still arrives is
  // counted and dropped, whatever the peer's side does next.
  bool rx_stopped = false;
  bool rx_handle = false;        // a RecvStream handle exists or will be handed out
  std::vector<std::uint8_t> rx;  // received, not yet consumed, from rx_head
  std::size_t rx_head = 0;
  std::span<std::uint8_t> read_target;
  std::size_t read_filled = 0;
  std::size_t read_limit = 0;  // read_to_end: the most bytes accepted
  std::vector<std::uint8_t> read_accum;
  Waiter<Result<void>> read_waiter;
  Waiter<Result<std::vector<std::uint8_t>>> read_all_waiter;

  // Send side.
  SendState send = SendState::Sending;
  bool tx_handle = false;
  std::deque<TxChunk> tx;       // unacknowledged chunks, in offset order
  std::size_t tx_next = 0;      // index into tx of the first unsent chunk
  std::size_t tx_next_pos = 0;  // bytes of that chunk already handed to ngtcp2
  std::uint64_t tx_end = 0;     // stream offset after the last queued byte

  bool closed = false;    // ngtcp2 has closed the stream
  bool accepted = false;  // a peer's stream that was handed to the application

  // The peer's side has ended, by FIN or by reset.
  bool recv_ended() const { return recv != RecvState::Receiving; }
  std::size_t unread() const { return rx.size() - rx_head; }
  // The application has finished or reset our side: no more writes.
  bool send_ended() const { return send != SendState::Sending; }
  bool has_unsent() const {
    if (send == SendState::Reset) return false;
    return tx_next < tx.size() || send == SendState::FinQueued;
  }
};

}  // namespace vemlo::quic::detail
