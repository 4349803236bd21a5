// Connection ids and the end of a connection: the ids the endpoint routes
// to it, why it ended, the closing and draining periods, and failing every
// operation still waiting.
#include <array>

#include "connection_impl.h"
#include "endpoint_impl.h"

namespace vemlo::quic::detail {

int ConnectionImpl::cb_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  if (!endpoint_->new_cid(*cid, len, token)) return NGTCP2_ERR_CALLBACK_FAILURE;
  endpoint_->route_cid(this, *cid);
  return 0;
}

int ConnectionImpl::cb_remove_connection_id(const ngtcp2_cid* cid) {
  endpoint_->retire_cid(this, *cid);
  return 0;
}

int ConnectionImpl::cb_recv_stateless_reset() {
  // ngtcp2 reports NGTCP2_ERR_DRAINING next; remember why.
  if (!reason_set_) {
    close_reason_ = CloseReason(CloseReason::Kind::Reset);
    reason_set_ = true;
  }
  return 0;
}

void ConnectionImpl::close_local(std::uint64_t code, std::string_view reason, ngtcp2_tstamp ts) {
  ts = monotonic(ts);
  if (!is_live()) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  close_with(ccerr, CloseReason(CloseReason::Kind::LocallyClosed, code, std::string(reason)), ts);
}

// Sends CONNECTION_CLOSE for an error ngtcp2 reported; a failed handshake
// carries the TLS alert ngtcp2 holds for it.
void ConnectionImpl::close_for_library_error(int rv, ngtcp2_tstamp ts) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  std::uint8_t alert = 0;
  if (rv == NGTCP2_ERR_CRYPTO) {
    alert = ngtcp2_conn_get_tls_alert(conn());
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  }
  close_with(ccerr, CloseReason::local_error(ccerr.error_code, rv, alert), ts);
}

// Sends CONNECTION_CLOSE and keeps the packet to answer the peer with during
// the closing period.
void ConnectionImpl::close_with(const ngtcp2_ccerr& ccerr, CloseReason reason, ngtcp2_tstamp ts) {
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn(), nullptr, nullptr, buf.data(), buf.size(), &ccerr, ts);
  ClosingPeriod& period = closing_period();
  if (n > 0) period.packet.assign(buf.data(), buf.data() + n);
  enter_closed(std::move(reason));
  state_ = State::Closing;
  if (!period.packet.empty()) endpoint_->send_now(period.packet, *ngtcp2_conn_get_path(conn()));
  start_closing_period(ts);
}

ConnectionImpl::ClosingPeriod& ConnectionImpl::closing_period() {
  if (!closing_) closing_ = std::make_unique<ClosingPeriod>();
  return *closing_;
}

CloseReason ConnectionImpl::reason_from_peer() const {
  const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn());
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
  switch (ccerr.type) {
    case NGTCP2_CCERR_TYPE_APPLICATION:
      return {CloseReason::Kind::ApplicationClosed, ccerr.error_code, std::move(reason)};
    case NGTCP2_CCERR_TYPE_VERSION_NEGOTIATION:
      return {CloseReason::Kind::VersionMismatch};
    case NGTCP2_CCERR_TYPE_IDLE_CLOSE:
      return {CloseReason::Kind::TimedOut};
    default:
      return {CloseReason::Kind::ConnectionClosed, ccerr.error_code, std::move(reason)};
  }
}

void ConnectionImpl::start_closing_period(ngtcp2_tstamp ts) {
  closing_period().end = ts + 3 * ngtcp2_conn_get_pto(conn());
  endpoint_->update_timer(this, ts);
}

void ConnectionImpl::terminate(CloseReason reason) {
  enter_closed(std::move(reason));
  endpoint_->remove_connection(this);
}

// Records why the connection ended (the first reason wins) and fails every
// pending operation with it. Callers that keep a closing or draining period
// set that state afterwards.
void ConnectionImpl::enter_closed(CloseReason reason) {
  if (!reason_set_) {
    close_reason_ = std::move(reason);
    reason_set_ = true;
  }
  state_ = State::Closed;
  fail_all_waiters();
}

// Why an operation failed is that the connection ended; why it ended is
// closed()'s to say, as a value.
Error ConnectionImpl::closed_error() const {
  if (is_live()) return Error("connection not established");
  return Error("connection closed");
}

void ConnectionImpl::fail_all_waiters() {
  const Error err("connection closed");
  handshake_waiter_.complete(err);
  accept_bi_waiter_.complete(err);
  accept_uni_waiter_.complete(err);
  for (auto& w : open_bi_waiters_) w.complete(err);
  open_bi_waiters_.clear();
  for (auto& w : open_uni_waiters_) w.waiter.complete(err);
  open_uni_waiters_.clear();
  for (auto& w : blocked_writes_) w.waiter.complete(err);
  blocked_writes_.clear();
  dgram_waiter_.complete(err);
  end_datagram_sink(err);
  for (auto& [id, s] : streams_) {
    s->read_waiter.complete(err);
    s->read_all_waiter.complete(err);
  }
  for (auto& w : closed_waiters_) w.waiter.complete(close_reason_);
  closed_waiters_.clear();
}

}  // namespace vemlo::quic::detail
