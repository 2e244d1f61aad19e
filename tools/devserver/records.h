// The service's records, shared by its implementation files only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "service.h"

namespace tobrinel::devserver {

constexpr std::size_t kMaxHeartbeatsKept = 500;

struct Service::Pairing {
  std::string id;
  std::string code;
  std::string poll_secret;
  Json request;  // the PairingRequest as received
  Time created_at{};
  Time expires_at{};
  // "pending"; "claimed" (credentials not yet collected); "completed" (collected). "expired" is
  // never stored: it is what a pending pairing reads as once its time has passed.
  std::string status = "pending";
  std::string device_id;
  std::optional<Time> claimed_at;
};

// One message a device delivered, kept once per idempotency key.
struct Delivered {
  std::int64_t seq = 0;
  std::string type;
  std::string key;  // idempotency key; empty for messages without one (each kept on its own)
  Json message;
  std::string via;  // "rest" or "ws"
  Time received_at{};
  Time last_received_at{};
  int duplicates = 0;  // repeats that arrived after the first
};

// One message the server sent (or will send) to a device.
struct Outgoing {
  std::int64_t seq = 0;
  std::string text;  // exactly what goes on the wire
  Time queued_at{};
  bool delivered = false;
  Time delivered_at{};
  std::string via;  // "ws" or "poll" once delivered
};

struct Service::Device {
  std::string id;
  std::string token;
  std::string name;
  std::string pairing_id;
  Json pairing_request;
  std::string state = "active";  // "active", "revoked", "unregistered"
  Time created_at{};
  Json config;
  std::string etag;
  Json setup;
  std::vector<Delivered> messages;
  std::map<std::string, std::size_t> by_key;  // idempotency key -> index into messages
  std::vector<Json> hellos;
  std::deque<Json> heartbeats;  // the most recent kMaxHeartbeatsKept
  std::int64_t heartbeat_count = 0;
  std::vector<Outgoing> outgoing;
  std::optional<Time> last_seen;

  // The open control channel; not persisted.
  std::uint64_t channel_id = 0;
  std::shared_ptr<ChannelSink> channel;
  bool channel_hello = false;  // queued messages flow once the agent has introduced itself
  std::optional<Time> last_poll;
};

struct Part {
  std::string etag;  // quoted, as the storage answers it
  std::string sha256;
  std::int64_t size = 0;
  Time uploaded_at{};
};

struct Service::Upload {
  std::string id;
  std::string device_id;
  std::string key;  // storage key
  std::string idempotency_key;
  Json request;  // the UploadRequest as received
  std::int64_t size = 0;
  std::int64_t part_size = 0;
  int part_count = 0;
  std::string status = "in_progress";  // "in_progress", "completed", "aborted"
  std::map<int, Part> parts;
  std::vector<Json> completed_parts;  // the part list the completion was accepted with
  std::string sha256;                 // of the assembled file, once completed
  Time created_at{};
  std::optional<Time> completed_at;
  int create_requests = 1;  // how often the device asked for it with this idempotency key
  int complete_rejections = 0;
};

struct Service::Waiter {
  std::string device_id;
  Reply reply;
  std::shared_ptr<Timer> timer;
};

}  // namespace tobrinel::devserver
