/*
 * Serialises ZooKeeper requests and parses the replies. On the way out, RequestStart opens an
 * Encoder with xid and op, the Encode function appends its fields, and Finish fills in the length;
 * the connect packet bypasses RequestStart because it has no xid or op. On the way in, DecodeReply
 * reads the header, lets special xids override the caller's op, and hands the rest to
 * DecodeReplyBody. Records carry no field names or tags, so the order of the calls is the format:
 * swapping two of them breaks it.
 */
#include "shared/vzk/zk/jute.h"


namespace vyr::zk::jute {
namespace {

void PutBE32(char* out, uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

// The caller must have checked that 4 bytes are there. Widening each byte to uint32_t before the
// shift matters: a byte of 0x80 or more shifted by 24 as a plain int would reach the sign bit.
uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         uint32_t{p[3]};
}

// A request packet: header (xid, op) after the reserved length prefix.
Encoder RequestStart(int32_t xid, int32_t op, size_t body_size) {
  // The 12 counts the 4-byte prefix, xid and op. Sizes passed here are capacity hints: a wrong one
  // costs a reallocation, not a wrong packet.
  Encoder e(12 + body_size);
  e.Int(xid);
  e.Int(op);
  return e;
}

}  // namespace

// --- Encoder ---

Encoder::Encoder(size_t expected_size) {
  buf_.reserve(expected_size + 4);
  // Placeholder for the length, which is unknown until the last field is in; Finish overwrites it.
  buf_.append(4, '\0');
}

void Encoder::Int(int32_t v) {
  char b[4];
  PutBE32(b, static_cast<uint32_t>(v));
  buf_.append(b, 4);
}

void Encoder::Long(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  char b[8];
  PutBE32(b, static_cast<uint32_t>(u >> 32));
  PutBE32(b + 4, static_cast<uint32_t>(u));
  buf_.append(b, 8);
}

void Encoder::Bool(bool v) { buf_.push_back(v ? '\1' : '\0'); }

// An empty view is written as length 0, so this method has no way to send a null (-1).
void Encoder::Buffer(std::string_view v) {
  Int(static_cast<int32_t>(v.size()));
  buf_.append(v);
}

void Encoder::Strings(const std::vector<std::string>& v) {
  Int(static_cast<int32_t>(v.size()));
  for (const std::string& s : v) String(s);
}

void Encoder::Acls(const std::vector<Acl>& v) {
  Int(static_cast<int32_t>(v.size()));
  for (const Acl& a : v) {
    Int(a.perms);
    String(a.scheme);
    String(a.id);
  }
}

std::string Encoder::Finish() {
  // The prefix does not count itself: a ping is 12 bytes long and its prefix says 8.
  PutBE32(buf_.data(), static_cast<uint32_t>(buf_.size() - 4));
  return std::move(buf_);
}

// --- Decoder ---

bool Decoder::Int(int32_t* v) {
  // On failure *v keeps its old value, and Fail zeroes left_ so that later reads fail as well.
  if (left_ < 4) return Fail();
  *v = static_cast<int32_t>(GetBE32(p_));
  p_ += 4;
  left_ -= 4;
  return true;
}

bool Decoder::Long(int64_t* v) {
  if (left_ < 8) return Fail();
  // Both halves are held in 64 bits, otherwise hi << 32 would shift a 32-bit value by its full
  // width.
  const uint64_t hi = GetBE32(p_), lo = GetBE32(p_ + 4);
  *v = static_cast<int64_t>((hi << 32) | lo);
  p_ += 8;
  left_ -= 8;
  return true;
}

bool Decoder::Bool(bool* v) {
  if (left_ < 1) return Fail();
  *v = *p_ != 0;
  ++p_;
  --left_;
  return true;
}

bool Decoder::Buffer(std::string* v) {
  int32_t len;
  if (!Int(&len)) return false;
  if (len == -1) {
    v->clear();
    return true;
  }
  // Compared with the bytes left before assign, so a length of 100 with 4 bytes remaining is
  // refused without allocating.
  if (len < 0 || static_cast<size_t>(len) > left_) return Fail();
  v->assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
  p_ += len;
  left_ -= static_cast<size_t>(len);
  return true;
}

bool Decoder::Strings(std::vector<std::string>* v) {
  int32_t count;
  if (!Int(&count)) return false;
  v->clear();
  if (count == -1) return true;
  // Every item takes at least its 4-byte length: a count beyond that is a
  // lie, refused before anything is allocated for it.
  if (count < 0 || static_cast<size_t>(count) > left_ / 4) return Fail();
  v->reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    v->emplace_back();
    // A failure here leaves the items read so far in *v, plus a last empty one; callers must go by
    // the result.
    if (!String(&v->back())) return false;
  }
  return true;
}

bool Decoder::ReadStat(Stat* s) {
  return Long(&s->czxid) && Long(&s->mzxid) && Long(&s->ctime) && Long(&s->mtime) &&
         Int(&s->version) && Int(&s->cversion) && Int(&s->aversion) &&
         Long(&s->ephemeral_owner) && Int(&s->data_length) && Int(&s->num_children) &&
         Long(&s->pzxid);
}

// --- Requests ---

std::string EncodeConnectRequest(const ConnectRequest& r) {
  // The fields take 45 bytes with a 16-byte password: 4 + 8 + 4 + 8 + (4 + 16) + 1.
  Encoder e(48);
  e.Int(r.protocol_version);
  e.Long(r.last_zxid_seen);
  e.Int(r.timeout_ms);
  e.Long(r.session_id);
  e.Buffer(r.password);
  e.Bool(r.read_only);
  return e.Finish();
}

std::string EncodeHeaderOnly(int32_t xid, int32_t op) { return RequestStart(xid, op, 0).Finish(); }

std::string EncodePathWatch(int32_t xid, int32_t op, std::string_view path, bool watch) {
  // The 5 is the path's 4-byte length plus the one-byte flag.
  Encoder e = RequestStart(xid, op, path.size() + 5);
  e.String(path);
  e.Bool(watch);
  return e.Finish();
}

std::string EncodeSetData(int32_t xid, std::string_view path, std::string_view data,
                          int32_t version) {
  Encoder e = RequestStart(xid, kOpSetData, path.size() + data.size() + 12);
  e.String(path);
  e.Buffer(data);
  e.Int(version);
  return e.Finish();
}

std::string EncodeCreate(int32_t xid, std::string_view path, std::string_view data,
                         const std::vector<Acl>& acl, int32_t flags) {
  size_t acl_size = 4;
  // Each entry adds 12 fixed bytes: perms and two string lengths. The starting 4 is the entry
  // count.
  for (const Acl& a : acl) acl_size += 12 + a.scheme.size() + a.id.size();
  Encoder e = RequestStart(xid, kOpCreate, path.size() + data.size() + acl_size + 12);
  e.String(path);
  e.Buffer(data);
  e.Acls(acl);
  e.Int(flags);
  return e.Finish();
}

std::string EncodeDelete(int32_t xid, std::string_view path, int32_t version) {
  Encoder e = RequestStart(xid, kOpDelete, path.size() + 8);
  e.String(path);
  e.Int(version);
  return e.Finish();
}

std::string EncodeAuth(std::string_view scheme, std::string_view auth) {
  Encoder e = RequestStart(kXidAuth, kOpSetAuth, scheme.size() + auth.size() + 12);
  e.Int(0);  // type
  e.String(scheme);
  e.Buffer(auth);
  return e.Finish();
}

std::string EncodeSetWatches(int64_t relative_zxid, const std::vector<std::string>& data,
                             const std::vector<std::string>& exist,
                             const std::vector<std::string>& child) {
  // The zxid takes 8 bytes and the three list counts 12.
  size_t size = 8 + 12;
  for (const auto* list : {&data, &exist, &child}) {
    for (const std::string& s : *list) size += 4 + s.size();
  }
  Encoder e = RequestStart(kXidSetWatches, kOpSetWatches, size);
  e.Long(relative_zxid);
  e.Strings(data);
  e.Strings(exist);
  e.Strings(child);
  return e.Finish();
}

void PatchXid(std::string* packet, int32_t xid) {
  // Shorter packets are left untouched. A connect packet must not be passed: its bytes 4 to 7 hold
  // the protocol version.
  if (packet->size() >= 8) PutBE32(packet->data() + 4, static_cast<uint32_t>(xid));
}

// --- Replies ---

bool DecodeConnectResponse(std::string_view packet, ConnectResponse* out) {
  Decoder d(packet);
  if (!(d.Int(&out->protocol_version) && d.Int(&out->timeout_ms) && d.Long(&out->session_id) &&
        d.Buffer(&out->password))) {
    return false;
  }
  // Reset first, since the caller's struct may hold an earlier answer and the byte may be absent.
  // The result of Bool can be ignored because one byte is known to remain.
  out->read_only = false;
  if (d.remaining() > 0) d.Bool(&out->read_only);
  return true;
}

bool DecodeReplyHeader(std::string_view packet, ReplyHeader* out) {
  Decoder d(packet);
  return d.Int(&out->xid) && d.Long(&out->zxid) && d.Int(&out->err);
}

bool DecodeReplyBody(std::string_view body, int32_t op, int32_t err, Reply* out) {
  // Success here means only that the packet was readable. The body fields of *out are not touched,
  // so the caller must look at err before using them.
  if (err != 0) return true;
  Decoder d(body);
  switch (op) {
    case kOpNotify:
      return d.Int(&out->event.type) && d.Int(&out->event.state) && d.String(&out->event.path);
    case kOpExists:
    case kOpSetData:
      return d.ReadStat(&out->stat);
    case kOpGetData:
      return d.Buffer(&out->data) && d.ReadStat(&out->stat);
    case kOpCreate:
      return d.String(&out->path);
    case kOpGetChildren:
      return d.Strings(&out->children);
    case kOpGetChildren2:
      return d.Strings(&out->children) && d.ReadStat(&out->stat);
    default:
      return true;
  }
}

bool DecodeReply(std::string_view packet, int32_t op, Reply* out) {
  if (!DecodeReplyHeader(packet, &out->header)) return false;
  // The xid decides before the op does, as a watch event can arrive while the caller expects the
  // answer to something else.
  switch (out->header.xid) {
    case kXidWatchEvent:
      op = kOpNotify;
      break;
    case kXidPing:
    case kXidAuth:
    case kXidSetWatches:
      op = kOpPing;  // no body
      break;
    default:
      break;
  }
  // substr throws if its start lies past the end, but the header read has just consumed 4 + 8 + 4
  // = 16 bytes, so the body is at worst empty.
  return DecodeReplyBody(packet.substr(kReplyHeaderSize), op, out->header.err, out);
}

}  // namespace vyr::zk::jute
