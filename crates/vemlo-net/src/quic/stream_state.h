// One QUIC stream as the connection keeps it: the bytes received and not
// yet read, the bytes sent and not yet acknowledged, and where each side
// stands. Its methods decide; the connection carries out what they return
// (credit for ngtcp2, frames to send), so they are tested without a peer.
// On the endpoint's strand only.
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

// Why a write or a finish is refused.
enum class SendRefusal { None, Closed, StoppedByPeer };

struct StreamState {
  std::int64_t id = -1;
  bool bidi = false;
  bool local = false;     // opened by us
  bool closed = false;    // ngtcp2 has closed the stream
  bool accepted = false;  // a peer's stream that was handed to the application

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

  // --- receive side

  // The peer's side has ended, by FIN or by reset.
  bool recv_ended() const { return recv != RecvState::Receiving; }
  std::size_t unread() const { return rx.size() - rx_head; }
  void keep(std::span<const std::uint8_t> data) { rx.insert(rx.end(), data.begin(), data.end()); }
  void peer_finished() {
    if (recv == RecvState::Receiving) recv = RecvState::Finished;
  }
  void peer_reset(std::uint64_t code) {
    recv = RecvState::Reset;
    rx_reset_code = code;
  }
  // The reader took `n` unread bytes.
  void consume(std::size_t n);
  // Drops what nobody will read; returns how many bytes that was, whose
  // connection credit comes back.
  std::size_t drop_unread();
  // Stops reading: returns false when it already had. What was unread is
  // dropped (see drop_unread) and STOP_SENDING is owed while
  // wants_stop_sending() says so.
  bool stop_reading() {
    if (rx_stopped) return false;
    rx_stopped = true;
    return true;
  }
  // STOP_SENDING still means something: the peer may send more.
  bool wants_stop_sending() const { return !closed && !recv_ended(); }

  // --- send side

  SendRefusal write_refusal() const;
  SendRefusal finish_refusal() const;
  // Queues a copy of `bytes`; returns how many were queued.
  std::size_t queue(std::span<const std::uint8_t> bytes);
  void finish() {
    if (send == SendState::Sending) send = SendState::FinQueued;
  }
  bool has_unsent() const {
    if (send == SendState::Reset) return false;
    return tx_next < tx.size() || send == SendState::FinQueued;
  }
  // What goes to ngtcp2 next: the unsent part of the first unsent chunk
  // (empty when only the FIN is left), and whether the FIN goes with it.
  struct Unsent {
    std::span<const std::uint8_t> bytes;
    bool fin = false;
  };
  Unsent next_unsent() const;
  // ngtcp2 took `taken` bytes of next_unsent(), and its FIN when `fin`.
  void sent(std::size_t taken, bool fin);
  // The peer acknowledged every byte before `acked_to`: returns the bytes
  // of the chunks released (they were sent and are wholly acknowledged).
  std::size_t acknowledged(std::uint64_t acked_to);

  // --- both

  // ngtcp2 let the stream go: nothing more arrives, nothing more is sent.
  // Returns the queued bytes released.
  std::size_t on_closed();
  // Neither ngtcp2 nor a handle needs the record any more.
  bool finished_with() const { return closed && !tx_handle && !rx_handle; }
};

}  // namespace vemlo::quic::detail
