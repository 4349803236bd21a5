/*
 * Speaks to etcd's JSON gateway over HTTP with a single curl handle. An ordinary call builds a
 * JSON body, post sends it, and decode turns the reply into a value or an EtcdError. A watch keeps
 * its request open instead and hands each line of the stream to WatchStream until something ends
 * it. Keys and values travel as base64. The handle and the current URL are shared by all calls, so
 * one client runs one call at a time, and a watch callback must not call back into the same
 * client.
 */
#include "vemlo/relay/cluster/etcd_client.h"

#include <curl/curl.h>
#include <nettle/base64.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

namespace vemlo::relay::cluster {
namespace {

using nlohmann::json;

// curl_global_init once per process, before the first handle; the library's
// own state, kept for the process's life as curl wants.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The raw length macro counts padding but no terminator, so the string has exactly the encoded
// size: 3 bytes give 4 characters, 4 bytes give 8.
std::string base64(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(reinterpret_cast<char*>(out.data()), bytes.size(),
                    reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  // The macro gives an upper bound, and the decoder then reports the real length: four characters
  // of which two are padding reserve 3 bytes and keep 1. Without the resize below, zero bytes
  // would trail the value.
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  std::size_t length = out.size();
  if (!base64_decode_update(&ctx, &length, reinterpret_cast<std::uint8_t*>(out.data()), text.size(), text.data()) ||
      !base64_decode_final(&ctx)) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The gateway writes 64-bit numbers as JSON strings and leaves out fields
// whose value is zero.
std::int64_t number(const json& object, const char* field) {
  auto it = object.find(field);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Throwing a json exception lets decode and WatchStream::message report a field of the wrong
  // shape in the same way as text that is not JSON.
  if (!it->is_string()) throw json::type_error::create(302, std::string(field) + " is not a number", nullptr);
  const std::string& text = it->get_ref<const std::string&>();
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The whole string has to be a number: "12" passes, "" and "12x" do not.
  if (end == text.c_str() || *end != '\0') {
    throw json::type_error::create(302, std::string(field) + " is not a number", nullptr);
  }
  return value;
}

// A missing field and an empty value both come back as an empty string, so callers cannot tell
// them apart. A field that is not a string throws from get_ref.
std::string bytes(const json& object, const char* field) {
  auto it = object.find(field);
  if (it == object.end()) return {};
  auto decoded = unbase64(it->get_ref<const std::string&>());
  if (!decoded) throw json::type_error::create(302, std::string(field) + " is not base64", nullptr);
  return std::move(*decoded);
}

KeyValue key_value(const json& kv) {
  KeyValue out;
  out.key = bytes(kv, "key");
  out.value = bytes(kv, "value");
  out.create_revision = number(kv, "create_revision");
  out.mod_revision = number(kv, "mod_revision");
  out.lease = number(kv, "lease");
  return out;
}

// Returns 0 when there is no header, which DirectoryState::apply treats as no progress.
std::int64_t header_revision(const json& reply) {
  auto it = reply.find("header");
  return it == reply.end() ? 0 : number(*it, "revision");
}

// A range that matches nothing has no "kvs" field; the reply is then an empty list that still
// carries the revision it was read at.
RangeReply range_reply(const json& reply) {
  RangeReply out;
  out.revision = header_revision(reply);
  if (auto it = reply.find("kvs"); it != reply.end()) {
    for (const json& kv : *it) out.kvs.push_back(key_value(kv));
  }
  return out;
}

json key_fields(std::string_view key, std::string_view range_end) {
  json body{{"key", base64(key)}};
  // Without range_end etcd takes the key as one exact key; prefix_end supplies the end for a whole
  // prefix.
  if (!range_end.empty()) body["range_end"] = base64(range_end);
  return body;
}

// Each operation names a single key, as the range end passed on is empty. Lease 0 means no lease
// and is left out.
json txn_op(const TxnOp& op) {
  switch (op.kind) {
    case TxnOp::Kind::Put: {
      json put{{"key", base64(op.key)}, {"value", base64(op.value)}};
      if (op.lease != 0) put["lease"] = std::to_string(op.lease);
      return json{{"request_put", std::move(put)}};
    }
    case TxnOp::Kind::Delete:
      return json{{"request_delete_range", key_fields(op.key, {})}};
    case TxnOp::Kind::Range:
      break;
  }
  return json{{"request_range", key_fields(op.key, {})}};
}

// Equality is the only test offered, and the target decides which field carries the operand. A
// create revision of 0 holds when the key does not exist, which makes a put in the same
// transaction a create-only one.
json compare(const Compare& c) {
  json out{{"key", base64(c.key)}, {"result", "EQUAL"}};
  switch (c.target) {
    case Compare::Target::CreateRevision:
      out["target"] = "CREATE";
      out["create_revision"] = std::to_string(c.revision);
      break;
    case Compare::Target::ModRevision:
      out["target"] = "MOD";
      out["mod_revision"] = std::to_string(c.revision);
      break;
    case Compare::Target::Value:
      out["target"] = "VALUE";
      out["value"] = base64(c.value);
      break;
  }
  return out;
}

// An answer etcd sent as an error object: {"error": ..., "message": ..., "code": N}.
std::optional<EtcdError> refusal(const json& reply) {
  auto it = reply.find("error");
  if (it == reply.end()) return std::nullopt;
  // Takes "message" when there is one, else the error itself, dumped as JSON if it is not a
  // string.
  std::string message = reply.value("message", it->is_string() ? it->get<std::string>() : it->dump());
  // A missing lease is recognised by etcd's wording alone; with any other text the error counts as
  // Refused.
  const bool lease = message.find("lease not found") != std::string::npos;
  return EtcdError{lease ? EtcdFailure::LeaseGone : EtcdFailure::Refused, std::move(message)};
}

// A transport error passes through unchanged. The refusal test comes before read, because an error
// object lacks the fields read expects and would be reported as malformed or as zeros. Since read
// runs inside the try, its at() and number() failures become Malformed too.
template <class T, class Read>
EtcdResult<T> decode(const EtcdResult<std::string>& text, Read read) {
  if (!text) return text.error();
  try {
    const json reply = json::parse(*text);
    if (auto refused = refusal(reply)) return *refused;
    return read(reply);
  } catch (const json::exception& e) {
    return EtcdError{EtcdFailure::Malformed, e.what()};
  }
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  // curl treats any return value other than the full size as a failed write and aborts the
  // transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One watch stream's state while curl feeds it.
struct WatchStream {
  // Both pointers are borrowed from the arguments of watch, which outlive the transfer because
  // watch blocks until curl returns.
  const std::function<void(const WatchBatch&)>* on_batch = nullptr;
  const std::function<bool()>* stop = nullptr;
  std::string pending;  // bytes after the last complete line
  // Once this is set the watch is over: feed hands out no more lines and watch_data stops curl.
  std::optional<WatchEnd> end;
  bool created = false;

  // The gateway ends each message with a newline.
  void feed(std::string_view data) {
    // curl cuts the stream at arbitrary points, so a message may arrive in pieces: after one and a
    // half lines the first is handled and the half waits here for the rest. The erase must come
    // after the loop, because each message is a view into this buffer.
    pending.append(data);
    std::size_t start = 0;
    for (std::size_t nl; !end && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      message(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }

  void message(std::string_view line) {
    // A blank line is skipped, as parsing it would end the watch as broken.
    if (line.find_first_not_of(" \r\t") == std::string_view::npos) return;
    try {
      const json reply = json::parse(line);
      if (auto refused = refusal(reply)) {
        end = WatchEnd{WatchEnd::Kind::Broken, 0, refused->detail};
        return;
      }
      const json& result = reply.at("result");
      // Tested before "canceled", because etcd also cancels a watch whose start revision was
      // compacted away, and the caller would then get Broken without the revision it needs to
      // start over.
      if (const std::int64_t compacted = number(result, "compact_revision"); compacted != 0) {
        end = WatchEnd{WatchEnd::Kind::Compacted, compacted, {}};
        return;
      }
      if (result.value("canceled", false)) {
        end = WatchEnd{WatchEnd::Kind::Broken, 0, result.value("cancel_reason", std::string("watch cancelled"))};
        return;
      }
      if (result.value("created", false)) created = true;
      WatchBatch batch;
      batch.revision = header_revision(result);
      if (auto it = result.find("events"); it != result.end()) {
        for (const json& e : *it) {
          WatchEvent event;
          // Put is the enum's zero value and is left out by the gateway, so an event without a
          // type is a put.
          event.kind = e.value("type", std::string()) == "DELETE" ? WatchEvent::Kind::Delete : WatchEvent::Kind::Put;
          event.kv = key_value(e.at("kv"));
          batch.events.push_back(std::move(event));
        }
      }
      // Messages without events, such as the confirmation that the watch was created, do not reach
      // the callback, so each batch it sees holds at least one event.
      if (!batch.events.empty()) (*on_batch)(batch);
    } catch (const json::exception& e) {
      end = WatchEnd{WatchEnd::Kind::Broken, 0, std::string("malformed watch message: ") + e.what()};
    }
  }
};

std::size_t watch_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* stream = static_cast<WatchStream*>(user);
  stream->feed(std::string_view(data, size * count));
  // Asked only if the data itself did not end the watch, so a compaction or an error is not hidden
  // by a stop that comes at the same moment.
  if (!stream->end && (*stream->stop)()) stream->end = WatchEnd{WatchEnd::Kind::Stopped, 0, {}};
  // A short count makes curl end the transfer: the watch is over.
  return stream->end ? 0 : size * count;
}

int watch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stream = static_cast<WatchStream*>(user);
  // This is how a stop is noticed while the stream is silent: curl calls it about once a second
  // even when no data arrives. A non-zero return aborts the transfer.
  if ((*stream->stop)()) {
    stream->end = WatchEnd{WatchEnd::Kind::Stopped, 0, {}};
    return 1;
  }
  return 0;
}

}  // namespace

// Gives the first key after all those with the prefix, by raising the last byte that can be
// raised: "ab" gives "ac", and "a" followed by 0xff gives "b". If no byte is left, a single zero
// byte tells etcd to go on to the last key.
std::string prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Read as unsigned, since where char is signed 0xff would be -1 and pass the test below.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

struct EtcdClient::Curl {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{nullptr, curl_easy_cleanup};
  // curl keeps only a pointer to this list, so it has to live as long as the transfers that use
  // it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
};

// The global set-up must come before the first handle. If no handle can be made the constructor
// still succeeds, and post and watch report the failure instead.
EtcdClient::EtcdClient(Options options) : options_(std::move(options)), curl_(std::make_unique<Curl>()) {
  curl_ready();
  curl_->handle.reset(curl_easy_init());
  curl_->headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
}

// Defined here because destroying the unique_ptr needs the complete Curl type.
EtcdClient::~EtcdClient() = default;

void EtcdClient::next_url() {
  // Wraps round, so with three URLs index 2 is followed by 0. The test avoids a division by zero
  // on an empty list.
  if (!options_.urls.empty()) url_ = (url_ + 1) % options_.urls.size();
}

EtcdResult<std::string> EtcdClient::post(std::string_view path, const std::string& body) {
  CURL* curl = curl_->handle.get();
  if (!curl || options_.urls.empty()) return EtcdError{EtcdFailure::Unreachable, "no etcd client"};
  const std::string url = options_.urls[url_] + std::string(path);
  std::string reply;
  // Drops the options of the previous call, among them the callbacks and the pointer to a watch's
  // stream, which no longer exists. Open connections survive a reset and are reused.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, curl_->headers.get());
  // curl does not copy the body, so it must stay alive until the transfer returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // Signals are the program's, not curl's (its resolver timeouts use them).
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The HTTP status is not looked at: a reply with an error status still counts as OK here, and
  // refusal finds the error in its body.
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // The next call goes to another URL; this one is not repeated. Timeouts end here too, so
    // Unreachable does not prove that etcd left the request undone.
    next_url();
    return EtcdError{EtcdFailure::Unreachable, url + ": " + curl_easy_strerror(code)};
  }
  return reply;
}

EtcdResult<Lease> EtcdClient::grant_lease(std::int64_t ttl_seconds) {
  const json body{{"TTL", ttl_seconds}};
  return decode<Lease>(post("/v3/lease/grant", body.dump()), [](const json& reply) -> EtcdResult<Lease> {
    // The TTL is the one etcd granted, which may differ from the one asked for.
    return Lease{number(reply, "ID"), number(reply, "TTL")};
  });
}

// Keep-alive is a streaming call in etcd, so the gateway wraps its answer in "result"; a reply
// without it comes back as Malformed.
EtcdResult<std::int64_t> EtcdClient::keep_alive(std::int64_t lease_id) {
  const json body{{"ID", std::to_string(lease_id)}};
  return decode<std::int64_t>(post("/v3/lease/keepalive", body.dump()),
                              [](const json& reply) -> EtcdResult<std::int64_t> {
                                // A lease that is gone comes back without its TTL.
                                const std::int64_t ttl = number(reply.at("result"), "TTL");
                                if (ttl <= 0) return EtcdError{EtcdFailure::LeaseGone, "lease expired"};
                                return ttl;
                              });
}

// etcd deletes the keys attached to the lease along with it.
EtcdResult<std::int64_t> EtcdClient::revoke_lease(std::int64_t lease_id) {
  const json body{{"ID", std::to_string(lease_id)}};
  return decode<std::int64_t>(post("/v3/lease/revoke", body.dump()),
                              [](const json& reply) -> EtcdResult<std::int64_t> { return header_revision(reply); });
}

// With lease 0 the key stays until it is deleted. The returned revision is the one etcd gives the
// key as its mod_revision, so it can be compared with revisions seen in ranges and watches.
EtcdResult<std::int64_t> EtcdClient::put(std::string_view key, std::string_view value, std::int64_t lease) {
  json body{{"key", base64(key)}, {"value", base64(value)}};
  if (lease != 0) body["lease"] = std::to_string(lease);
  return decode<std::int64_t>(post("/v3/kv/put", body.dump()),
                              [](const json& reply) -> EtcdResult<std::int64_t> { return header_revision(reply); });
}

EtcdResult<RangeReply> EtcdClient::range(std::string_view key, std::string_view range_end) {
  return decode<RangeReply>(post("/v3/kv/range", key_fields(key, range_end).dump()),
                            [](const json& reply) -> EtcdResult<RangeReply> { return range_reply(reply); });
}

// Returns the revision and not the number of keys removed; a range that matches nothing is no
// error.
EtcdResult<std::int64_t> EtcdClient::delete_range(std::string_view key, std::string_view range_end) {
  return decode<std::int64_t>(post("/v3/kv/deleterange", key_fields(key, range_end).dump()),
                              [](const json& reply) -> EtcdResult<std::int64_t> { return header_revision(reply); });
}

EtcdResult<TxnReply> EtcdClient::txn(const std::vector<Compare>& compares, const std::vector<TxnOp>& success,
                                     const std::vector<TxnOp>& failure) {
  // etcd runs the success list if all compares hold and the failure list otherwise, as one atomic
  // step.
  json body{{"compare", json::array()}, {"success", json::array()}, {"failure", json::array()}};
  for (const Compare& c : compares) body["compare"].push_back(compare(c));
  for (const TxnOp& op : success) body["success"].push_back(txn_op(op));
  for (const TxnOp& op : failure) body["failure"].push_back(txn_op(op));
  return decode<TxnReply>(post("/v3/kv/txn", body.dump()), [](const json& reply) -> EtcdResult<TxnReply> {
    TxnReply out;
    out.succeeded = reply.value("succeeded", false);
    out.revision = header_revision(reply);
    if (auto it = reply.find("responses"); it != reply.end()) {
      for (const json& r : *it) {
        // Only range answers are kept, so an index into ranges counts the range operations of the
        // list that ran: after put, range, range, ranges[0] belongs to the second operation.
        if (auto range = r.find("response_range"); range != r.end()) out.ranges.push_back(range_reply(*range));
      }
    }
    return out;
  });
}

EtcdResult<std::int64_t> EtcdClient::compact(std::int64_t revision) {
  // "physical" makes etcd answer only once the old revisions are removed from its storage, so the
  // call can take longer and is still bound by the request timeout.
  const json body{{"revision", std::to_string(revision)}, {"physical", true}};
  return decode<std::int64_t>(post("/v3/kv/compaction", body.dump()),
                              [](const json& reply) -> EtcdResult<std::int64_t> { return header_revision(reply); });
}

WatchEnd EtcdClient::watch(std::string_view key, std::string_view range_end, std::int64_t start_revision,
                           const std::function<void(const WatchBatch&)>& on_batch,
                           const std::function<bool()>& stop) {
  CURL* curl = curl_->handle.get();
  if (!curl || options_.urls.empty()) return WatchEnd{WatchEnd::Kind::Broken, 0, "no etcd client"};
  json create = key_fields(key, range_end);
  // The start revision is inclusive: to continue from a range read at revision 20, pass 21. With 0
  // or less the field is left out and etcd starts with what changes from now on.
  if (start_revision > 0) create["start_revision"] = std::to_string(start_revision);
  const std::string body = json{{"create_request", std::move(create)}}.dump();
  const std::string url = options_.urls[url_] + "/v3/watch";

  WatchStream stream;
  stream.on_batch = &on_batch;
  stream.stop = &stop;
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, curl_->headers.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, watch_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stream);
  // Progress reports are off by default in curl; without this line watch_progress would not run
  // and a quiet watch could not be stopped.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stream);
  // Only connecting has a time limit. A total limit like the one in post would cut off a watch
  // that is working normally.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // With no total limit, keep-alive probes are what reveals a dead peer on a silent stream: they
  // start after 2 seconds without traffic and repeat every second.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 2L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 1L);
  const CURLcode code = curl_easy_perform(curl);
  // Looked at before curl's code, because a callback that ends the watch makes curl return an
  // error that only reflects the abort. Stopped and Compacted keep the current URL, since neither
  // means that the server failed.
  if (stream.end) {
    if (stream.end->kind == WatchEnd::Kind::Broken) next_url();
    return *stream.end;
  }
  // Here the connection failed or the server closed the stream, so the next call tries another
  // URL. An incomplete last line is dropped.
  next_url();
  if (code != CURLE_OK) return WatchEnd{WatchEnd::Kind::Broken, 0, url + ": " + curl_easy_strerror(code)};
  return WatchEnd{WatchEnd::Kind::Broken, 0, url + ": the stream ended"};
}

}  // namespace vemlo::relay::cluster
