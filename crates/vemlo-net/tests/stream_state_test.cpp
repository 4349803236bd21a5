// A stream's own bookkeeping, without a peer: which sent bytes an
// acknowledgement releases, when the FIN goes, which writes are refused, and
// how much received data comes back as credit when nobody reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quic/stream_state.h"

namespace {

using vemlo::quic::detail::RecvState;
using vemlo::quic::detail::SendRefusal;
using vemlo::quic::detail::SendState;
using vemlo::quic::detail::StreamState;

std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0x5a); }

// Hands every unsent byte to an imaginary ngtcp2 that takes at most `step`
// bytes at a time, as a packet's room allows.
void send_all(StreamState& s, std::size_t step) {
  while (s.has_unsent()) {
    const StreamState::Unsent next = s.next_unsent();
    const std::size_t n = std::min(step, next.bytes.size());
    s.sent(n, next.fin && n == next.bytes.size());
  }
}

TEST(StreamState, AnAcknowledgementReleasesOnlyWholeChunksThatWereSent) {
  // Three chunks of 100, 50 and 30 bytes at offsets 0, 100 and 150.
  const struct {
    std::size_t sent_bytes;  // how far ngtcp2 has taken the stream
    std::uint64_t acked_to;
    std::size_t released;
    std::size_t chunks_left;
  } cases[] = {
      {180, 0, 0, 3},
      {180, 99, 0, 3},     // the first chunk is not wholly acknowledged
      {180, 100, 100, 2},  //
      {180, 170, 150, 1},
      {180, 180, 180, 0},
      {120, 180, 100, 2},  // the second chunk went only in part: it stays
      {0, 180, 0, 3},      // nothing sent, nothing released, whatever the peer says
  };
  for (const auto& c : cases) {
    StreamState s;
    for (std::size_t n : {100u, 50u, 30u}) EXPECT_EQ(s.queue(bytes(n)), n);
    std::size_t left = c.sent_bytes;
    while (left > 0) {
      const std::size_t n = std::min(left, s.next_unsent().bytes.size());
      s.sent(n, false);
      left -= n;
    }
    EXPECT_EQ(s.acknowledged(c.acked_to), c.released) << "sent " << c.sent_bytes << ", acked to " << c.acked_to;
    EXPECT_EQ(s.tx.size(), c.chunks_left) << "sent " << c.sent_bytes << ", acked to " << c.acked_to;
  }
}

TEST(StreamState, TheFinGoesWithTheLastByteOrAloneAndOnlyOnce) {
  StreamState with_data;
  with_data.queue(bytes(40));
  with_data.finish();
  with_data.sent(16, false);
  with_data.sent(16, false);
  StreamState::Unsent last = with_data.next_unsent();
  EXPECT_EQ(last.bytes.size(), 8u);
  EXPECT_TRUE(last.fin);
  // ngtcp2 took only part of the last bytes: the FIN has not gone with them.
  with_data.sent(4, true);
  EXPECT_EQ(with_data.send, SendState::FinQueued);
  with_data.sent(4, true);
  EXPECT_EQ(with_data.send, SendState::FinSent);
  EXPECT_FALSE(with_data.has_unsent());

  StreamState in_steps;
  in_steps.queue(bytes(100));
  in_steps.queue(bytes(7));
  in_steps.finish();
  send_all(in_steps, 16);
  EXPECT_EQ(in_steps.send, SendState::FinSent);
  EXPECT_EQ(in_steps.acknowledged(107), 107u);

  StreamState fin_only;
  fin_only.finish();
  ASSERT_TRUE(fin_only.has_unsent());
  EXPECT_TRUE(fin_only.next_unsent().bytes.empty());
  EXPECT_TRUE(fin_only.next_unsent().fin);
  fin_only.sent(0, true);
  EXPECT_EQ(fin_only.send, SendState::FinSent);
  EXPECT_FALSE(fin_only.has_unsent());

  // A stream refused by the peer sends nothing more, not even its FIN.
  StreamState refused;
  refused.queue(bytes(10));
  refused.finish();
  refused.send = SendState::Reset;
  EXPECT_FALSE(refused.has_unsent());
}

TEST(StreamState, WritesAndFinishesAreRefusedByWhereTheSendSideStands) {
  const struct {
    SendState send;
    bool closed;
    SendRefusal write;
    SendRefusal finish;
  } cases[] = {
      {SendState::Sending, false, SendRefusal::None, SendRefusal::None},
      {SendState::FinQueued, false, SendRefusal::Closed, SendRefusal::None},  // finishing twice is harmless
      {SendState::FinSent, false, SendRefusal::Closed, SendRefusal::None},
      {SendState::Reset, false, SendRefusal::StoppedByPeer, SendRefusal::StoppedByPeer},
      {SendState::Sending, true, SendRefusal::Closed, SendRefusal::Closed},
  };
  for (const auto& c : cases) {
    StreamState s;
    s.send = c.send;
    s.closed = c.closed;
    EXPECT_EQ(s.write_refusal(), c.write) << static_cast<int>(c.send) << " closed " << c.closed;
    EXPECT_EQ(s.finish_refusal(), c.finish) << static_cast<int>(c.send) << " closed " << c.closed;
  }
  StreamState s;
  s.finish();
  s.finish();
  EXPECT_EQ(s.send, SendState::FinQueued);
}

TEST(StreamState, UnreadBytesComeBackAsCreditOnceWhenReadingStops) {
  StreamState s;
  s.keep(bytes(300));
  s.consume(120);
  EXPECT_EQ(s.unread(), 180u);
  ASSERT_TRUE(s.stop_reading());
  EXPECT_TRUE(s.wants_stop_sending());  // the peer may still be sending
  EXPECT_EQ(s.drop_unread(), 180u);
  EXPECT_EQ(s.drop_unread(), 0u);  // never counted twice
  EXPECT_FALSE(s.stop_reading());  // a second stop does nothing

  // Once the peer's side has ended there is nobody to tell to stop.
  StreamState ended;
  ended.peer_finished();
  EXPECT_FALSE(ended.wants_stop_sending());
  StreamState reset;
  reset.peer_reset(7);
  EXPECT_FALSE(reset.wants_stop_sending());
  EXPECT_EQ(reset.rx_reset_code, 7u);
  // A reset overrides a FIN already in, and a FIN after a reset changes nothing.
  ended.peer_reset(1);
  EXPECT_EQ(ended.recv, RecvState::Reset);
  reset.peer_finished();
  EXPECT_EQ(reset.recv, RecvState::Reset);
}

TEST(StreamState, ClosingReleasesWhatWasQueuedAndEndsTheSidesThatReceive) {
  const struct {
    bool bidi;
    bool local;
    RecvState after;
  } cases[] = {
      {true, true, RecvState::Finished},
      {true, false, RecvState::Finished},
      {false, false, RecvState::Finished},  // the peer's unidirectional stream
      {false, true, RecvState::Receiving},  // ours: it has no receiving side
  };
  for (const auto& c : cases) {
    StreamState s;
    s.bidi = c.bidi;
    s.local = c.local;
    s.queue(bytes(64));
    s.queue(bytes(32));
    s.sent(64, false);
    EXPECT_EQ(s.on_closed(), 96u);
    EXPECT_TRUE(s.tx.empty());
    EXPECT_FALSE(s.has_unsent());
    EXPECT_EQ(s.recv, c.after) << "bidi " << c.bidi << " local " << c.local;
    EXPECT_EQ(s.write_refusal(), SendRefusal::Closed);
    // The record goes once no handle holds it.
    s.rx_handle = true;
    EXPECT_FALSE(s.finished_with());
    s.rx_handle = false;
    EXPECT_TRUE(s.finished_with());
  }
}

}  // namespace
