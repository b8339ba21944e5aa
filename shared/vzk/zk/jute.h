// Jute, ZooKeeper's record encoding: big-endian integers, a buffer or string
// as a 4-byte length then its bytes (-1 for null), a vector as a 4-byte
// count then its items, every packet preceded by its 4-byte length.
//
// This unit is pure (no I/O, no state): the encoders build whole packets,
// length prefix included, so that a request goes out in one write; the
// decoders read replies and never trust a length prefix beyond the bytes
// actually present, so that any input, however hostile, is refused rather
// than over-read or turned into a huge allocation.
//
// Thread-safety: every function may be called from any task at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/vzk/zk/zk.h"

namespace vyr::zk::jute {

// Operation codes.
inline constexpr int32_t kOpNotify = 0;
inline constexpr int32_t kOpCreate = 1;
inline constexpr int32_t kOpDelete = 2;
inline constexpr int32_t kOpExists = 3;
inline constexpr int32_t kOpGetData = 4;
inline constexpr int32_t kOpSetData = 5;
inline constexpr int32_t kOpGetChildren = 8;
inline constexpr int32_t kOpPing = 11;
inline constexpr int32_t kOpGetChildren2 = 12;
inline constexpr int32_t kOpClose = -11;
inline constexpr int32_t kOpSetAuth = 100;
inline constexpr int32_t kOpSetWatches = 101;

// Special xids of packets that are not answers to ordinary requests.
inline constexpr int32_t kXidWatchEvent = -1;
inline constexpr int32_t kXidPing = -2;
inline constexpr int32_t kXidAuth = -4;
inline constexpr int32_t kXidSetWatches = -8;

// The largest packet accepted from a server (its own limit is 1 MiB of
// data plus the record around it by default).
inline constexpr size_t kMaxPacket = 16u << 20;

// The length of the ConnectRequest password.
inline constexpr size_t kPasswordLength = 16;

// Builds one packet: the length prefix is reserved at the start and filled
// in by Finish().
class Encoder {
 public:
  explicit Encoder(size_t expected_size = 64);

  void Int(int32_t v);
  void Long(int64_t v);
  void Bool(bool v);
  void Buffer(std::string_view v);
  void String(std::string_view v) { Buffer(v); }
  void Strings(const std::vector<std::string>& v);
  void Acls(const std::vector<Acl>& v);

  // The packet, its length prefix filled in. The encoder is spent afterwards.
  std::string Finish();

 private:
  std::string buf_;
};

// Reads records from a byte range. Every read checks the bytes left; the
// first failure sticks (ok() turns false, later reads fail too).
class Decoder {
 public:
  Decoder(const void* data, size_t len)
      : p_(static_cast<const uint8_t*>(data)), left_(len) {}
  explicit Decoder(std::string_view bytes) : Decoder(bytes.data(), bytes.size()) {}

  bool Int(int32_t* v);
  bool Long(int64_t* v);
  bool Bool(bool* v);
  // A null buffer (length -1) reads as empty.
  bool Buffer(std::string* v);
  bool String(std::string* v) { return Buffer(v); }
  // A null vector (count -1) reads as empty.
  bool Strings(std::vector<std::string>* v);
  bool ReadStat(Stat* v);

  bool ok() const { return ok_; }
  size_t remaining() const { return left_; }

 private:
  bool Fail() {
    ok_ = false;
    left_ = 0;
    return false;
  }

  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

struct ConnectRequest {
  int32_t protocol_version = 0;
  int64_t last_zxid_seen = 0;
  int32_t timeout_ms = 0;
  int64_t session_id = 0;
  std::string password = std::string(kPasswordLength, '\0');
  bool read_only = false;
};

struct ConnectResponse {
  int32_t protocol_version = 0;
  int32_t timeout_ms = 0;
  int64_t session_id = 0;  // 0: the session has expired
  std::string password;
  bool read_only = false;  // absent in replies of old servers: false
};

struct ReplyHeader {
  int32_t xid = 0;
  int64_t zxid = 0;
  int32_t err = 0;
};

struct WatcherEvent {
  int32_t type = 0;
  int32_t state = 0;
  std::string path;
};

// Everything a reply of the operations this client sends can carry; the
// fields that the operation does not answer with stay empty.
struct Reply {
  ReplyHeader header;
  Stat stat;
  std::string data;                   // getData
  std::string path;                   // create
  std::vector<std::string> children;  // getChildren
  WatcherEvent event;                 // xid -1
};

// The header size of a reply packet (xid, zxid, err).
inline constexpr size_t kReplyHeaderSize = 16;

// --- Request packets (length prefix included) ---

std::string EncodeConnectRequest(const ConnectRequest& r);
// A request made of its header alone (ping, close).
std::string EncodeHeaderOnly(int32_t xid, int32_t op);
// exists, getData and getChildren: a path and a watch flag.
std::string EncodePathWatch(int32_t xid, int32_t op, std::string_view path, bool watch);
std::string EncodeSetData(int32_t xid, std::string_view path, std::string_view data,
                          int32_t version);
std::string EncodeCreate(int32_t xid, std::string_view path, std::string_view data,
                         const std::vector<Acl>& acl, int32_t flags);
std::string EncodeDelete(int32_t xid, std::string_view path, int32_t version);
std::string EncodeAuth(std::string_view scheme, std::string_view auth);
std::string EncodeSetWatches(int64_t relative_zxid, const std::vector<std::string>& data,
                             const std::vector<std::string>& exist,
                             const std::vector<std::string>& child);

// Overwrites the xid of an encoded request packet (bytes 4 to 7).
void PatchXid(std::string* packet, int32_t xid);

// --- Reply decoding (the packet without its length prefix) ---

// The ConnectResponse, the trailing read-only byte being optional.
bool DecodeConnectResponse(std::string_view packet, ConnectResponse* out);

bool DecodeReplyHeader(std::string_view packet, ReplyHeader* out);

// The body after the header, as the operation `op` answers it: nothing
// unless `err` is 0; a WatcherEvent for kOpNotify. Unknown operations carry
// no body. Bytes after the record are ignored (newer servers may append).
bool DecodeReplyBody(std::string_view body, int32_t op, int32_t err, Reply* out);

// A whole reply: the header, then the body of `op` (kOpNotify when the xid
// is -1; no body for pings, auth and set-watches replies). The entry point
// for untrusted bytes: never reads outside `packet`, never allocates more
// than `packet` could hold.
bool DecodeReply(std::string_view packet, int32_t op, Reply* out);

}  // namespace vyr::zk::jute
