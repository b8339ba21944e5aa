// Jute records checked byte for byte against the packaged C client's
// serialisers (an independent implementation of the same wire format), the
// decoders against hostile and truncated input, and the small pure helpers
// of the client (error texts, digest identity, address splitting).
#include "shared/vzk/zk/jute.h"

#include <gtest/gtest.h>
#include <zookeeper/proto.h>
#include <zookeeper/recordio.h>
#include <zookeeper/zookeeper.jute.h>

#include <functional>

#include "shared/vzk/zk/transport.h"
#include "shared/vzk/zk/zk.h"

namespace vyr::zk::jute {
namespace {

// Bytes written by the reference serialisers.
std::string Ref(const std::function<void(oarchive*)>& write) {
  // The archive owns the memory behind get_buffer, and closing with 1 frees it, so the bytes are
  // copied into a string first. The result has no length prefix.
  oarchive* oa = create_buffer_oarchive();
  write(oa);
  std::string out(get_buffer(oa), static_cast<size_t>(get_buffer_len(oa)));
  close_buffer_oarchive(&oa, 1);
  return out;
}

// The C structs want char* although serialising only reads from them. The pointer is borrowed: the
// string must stay alive and unchanged until the serialiser has run, which is why the cases below
// keep their values in named locals.
char* C(const std::string& s) { return const_cast<char*>(s.c_str()); }
char* C(const char* s) { return const_cast<char*>(s); }  // literals live on
// Takes the length from size(), so zero bytes inside the value are kept. The bytes are borrowed
// just as with C().
buffer Buf(const std::string& s) { return buffer{static_cast<int32_t>(s.size()), C(s)}; }

// Writes the 8 bytes that open an ordinary request. The connect cases do not call it, as that
// packet starts directly with its record.
void RefHeader(oarchive* oa, int32_t xid, int32_t type) {
  RequestHeader h{xid, type};
  serialize_RequestHeader(oa, "header", &h);
}

// A stat whose fields all differ, so a swapped field shows.
::Stat RefStat() {
  // Initialised by position, in the order that Decoder::ReadStat reads. The ids are made of
  // differing bytes, so a wrong byte order or exchanged 32-bit halves show up too.
  return ::Stat{0x0102030405060708, 0x1112131415161718, 1700000000123, 1700000000456, 7, 8, 9,
                0x2122232425262728, 10, 11, 0x3132333435363738};
}

// Compares field by field because the decoded zk::Stat and the C client's ::Stat are distinct
// types with differently spelt members.
void ExpectStat(const zk::Stat& s) {
  const ::Stat r = RefStat();
  EXPECT_EQ(s.czxid, r.czxid);
  EXPECT_EQ(s.mzxid, r.mzxid);
  EXPECT_EQ(s.ctime, r.ctime);
  EXPECT_EQ(s.mtime, r.mtime);
  EXPECT_EQ(s.version, r.version);
  EXPECT_EQ(s.cversion, r.cversion);
  EXPECT_EQ(s.aversion, r.aversion);
  EXPECT_EQ(s.ephemeral_owner, r.ephemeralOwner);
  EXPECT_EQ(s.data_length, r.dataLength);
  EXPECT_EQ(s.num_children, r.numChildren);
  EXPECT_EQ(s.pzxid, r.pzxid);
}

// Puts the length prefix in front of reference bytes, which come without one. Finishing an empty
// Encoder yields just the 4 reserved bytes; the body follows, and the length is then written by
// hand so that the expected prefix does not come from the code under test. A body of 8 bytes gets
// 00 00 00 08.
std::string WithLength(const std::string& body) {
  Encoder e;
  std::string out = e.Finish();
  out.append(body);
  const auto n = static_cast<uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

// The explicit 6 is needed: without it the string would end at the embedded zero byte and hold
// just "a". The bytes above 0x7f would expose a sign or text conversion.
const std::string kBinary("a\0b\xff\x80z", 6);

// One request built twice: `ours` returns the whole packet, while `ref` writes the same record
// into an archive without the prefix. Both are callables, so they run inside the loop, under the
// trace that names the case.
struct RequestCase {
  const char* name;
  std::function<std::string()> ours;
  std::function<void(oarchive*)> ref;
};

// Feeds equal values to both encoders and compares whole packets, so a wrong field order, width or
// prefix fails. Expected xids and flags are written as literals, which also catches a changed
// constant in the header.
TEST(JuteRequests, MatchReferenceSerialisers) {
  const std::vector<Acl> acl = {{31, "digest", "user:abc="}, {1, "world", "anyone"}};
  // The empty list in the middle checks that a list without items still writes its count; if it
  // were left out, the child list would be read in its place.
  const std::vector<std::string> data_w = {"/a", "/a/b"}, exist_w = {}, child_w = {"/c"};
  const RequestCase cases[] = {
      {"connect",
       [] {
         ConnectRequest r;
         r.last_zxid_seen = 0x123456789a;
         r.timeout_ms = 1000;
         r.session_id = 0x7edcba9876543210;
         r.password = std::string("0123456789abcdef");
         return EncodeConnectRequest(r);
       },
       [](oarchive* oa) {
         std::string pw = "0123456789abcdef";
         ::ConnectRequest r{0, 0x123456789a, 1000, 0x7edcba9876543210, Buf(pw)};
         serialize_ConnectRequest(oa, "connect", &r);
         // The C client's ConnectRequest record ends with the password, so the read-only flag is
         // appended separately, as the single byte that Encoder::Bool writes.
         int32_t ro = 0;
         oa->serialize_Bool(oa, "readOnly", &ro);
       }},
      {"new session password is sixteen zero bytes",
       [] { return EncodeConnectRequest(ConnectRequest{}); },
       [](oarchive* oa) {
         // The length is spelt out here instead of taken from kPasswordLength, so that changing
         // the default password in ConnectRequest makes this case fail.
         std::string pw(16, '\0');
         ::ConnectRequest r{0, 0, 0, 0, Buf(pw)};
         serialize_ConnectRequest(oa, "connect", &r);
         int32_t ro = 0;
         oa->serialize_Bool(oa, "readOnly", &ro);
       }},
      {"ping", [] { return EncodeHeaderOnly(kXidPing, kOpPing); },
       [](oarchive* oa) { RefHeader(oa, -2, ZOO_PING_OP); }},
      {"close", [] { return EncodeHeaderOnly(42, kOpClose); },
       [](oarchive* oa) { RefHeader(oa, 42, ZOO_CLOSE_OP); }},
      {"exists with watch", [] { return EncodePathWatch(5, kOpExists, "/x/y", true); },
       [](oarchive* oa) {
         RefHeader(oa, 5, ZOO_EXISTS_OP);
         // The watch flag is an int in the C struct but takes one byte on the wire, matching
         // Encoder::Bool.
         ExistsRequest r{C("/x/y"), 1};
         serialize_ExistsRequest(oa, "req", &r);
       }},
      {"getData", [] { return EncodePathWatch(6, kOpGetData, "/x", false); },
       [](oarchive* oa) {
         RefHeader(oa, 6, ZOO_GETDATA_OP);
         GetDataRequest r{C("/x"), 0};
         serialize_GetDataRequest(oa, "req", &r);
       }},
      {"getChildren", [] { return EncodePathWatch(7, kOpGetChildren, "/", true); },
       [](oarchive* oa) {
         RefHeader(oa, 7, ZOO_GETCHILDREN_OP);
         GetChildrenRequest r{C("/"), 1};
         serialize_GetChildrenRequest(oa, "req", &r);
       }},
      {"setData binary", [] { return EncodeSetData(8, "/p", kBinary, -1); },
       [](oarchive* oa) {
         RefHeader(oa, 8, ZOO_SETDATA_OP);
         // Combines a value containing a zero byte with a negative version. The -1 goes out as
         // four 0xff bytes through the unsigned cast in Encoder::Int.
         SetDataRequest r{C("/p"), Buf(kBinary), -1};
         serialize_SetDataRequest(oa, "req", &r);
       }},
      {"setData empty", [] { return EncodeSetData(9, "/p", "", 3); },
       [](oarchive* oa) {
         RefHeader(oa, 9, ZOO_SETDATA_OP);
         // A named string, so that the pointer Buf takes stays valid for the call below. Its
         // length is written as 0, which differs on the wire from the -1 of a null buffer.
         std::string empty;
         SetDataRequest r{C("/p"), Buf(empty), 3};
         serialize_SetDataRequest(oa, "req", &r);
       }},
      {"create with two ACL entries", [&] { return EncodeCreate(10, "/n", kBinary, acl, 0); },
       [&](oarchive* oa) {
         RefHeader(oa, 10, ZOO_CREATE_OP);
         ::ACL entries[2] = {{31, {C(acl[0].scheme), C(acl[0].id)}},
                             {1, {C(acl[1].scheme), C(acl[1].id)}}};
         // The record points at the local array and is given its count by hand; 2 must match the
         // number of entries above.
         CreateRequest r{C("/n"), Buf(kBinary), {2, entries}, 0};
         serialize_CreateRequest(oa, "req", &r);
       }},
      {"delete", [] { return EncodeDelete(11, "/d", 4); },
       [](oarchive* oa) {
         RefHeader(oa, 11, ZOO_DELETE_OP);
         DeleteRequest r{C("/d"), 4};
         serialize_DeleteRequest(oa, "req", &r);
       }},
      {"auth", [] { return EncodeAuth("digest", "u:p"); },
       [](oarchive* oa) {
         // EncodeAuth takes no xid: it uses the reserved -4, by which DecodeReply later recognises
         // the answer.
         RefHeader(oa, -4, ZOO_SETAUTH_OP);
         std::string auth = "u:p";
         AuthPacket r{0, C("digest"), Buf(auth)};
         serialize_AuthPacket(oa, "req", &r);
       }},
      {"setWatches", [&] { return EncodeSetWatches(0x55, data_w, exist_w, child_w); },
       [&](oarchive* oa) {
         RefHeader(oa, -8, ZOO_SETWATCHES_OP);
         // The C string vector is a count and an array of char pointers, so the arrays are built
         // here from the captured lists. The captured strings outlive the serialiser call.
         char* d[] = {C(data_w[0]), C(data_w[1])};
         char* c[] = {C(child_w[0])};
         ::SetWatches r{0x55, {2, d}, {0, nullptr}, {1, c}};
         serialize_SetWatches(oa, "req", &r);
       }},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing std::string values covers the full length, zero bytes included.
    EXPECT_EQ(c.ours(), WithLength(Ref(c.ref)));
  }
}

// Encodes with xid 0, patches, and expects the same bytes as encoding with the final xid. Since
// the whole packet is compared, damage to the prefix, op or path would show, and the four
// differing bytes of the new xid reveal a wrong byte order.
TEST(JuteRequests, PatchXidRewritesOnlyTheXid) {
  std::string p = EncodePathWatch(0, kOpExists, "/x", false);
  PatchXid(&p, 0x01020304);
  EXPECT_EQ(p, EncodePathWatch(0x01020304, kOpExists, "/x", false));
}

// The 16 bytes that DecodeReply consumes before it looks at a body: xid, zxid and err, taking 4 +
// 8 + 4.
std::string RefReplyHeader(int32_t xid, int64_t zxid, int32_t err) {
  return Ref([&](oarchive* oa) {
    ::ReplyHeader h{xid, zxid, err};
    serialize_ReplyHeader(oa, "hdr", &h);
  });
}

// One reply and what decoding it must give. `op` is what the caller claims to expect, which may
// deliberately disagree with the packet's xid. `body_required` tells the truncation test where the
// shortest acceptable packet ends: at the full size if true, right after the header if false.
struct ReplyCase {
  const char* name;
  int32_t op;
  std::string packet;
  std::function<void(const Reply&)> check;
  bool body_required;
};

// Shared by the decoding and the truncation test, so a case added here is run through both. The
// packets have no length prefix, because DecodeReply expects it to be stripped already.
std::vector<ReplyCase> ReplyCases() {
  std::vector<ReplyCase> cases;
  cases.push_back({"getData", kOpGetData,
                   RefReplyHeader(3, 77, 0) + Ref([](oarchive* oa) {
                     GetDataResponse r{Buf(kBinary), RefStat()};
                     serialize_GetDataResponse(oa, "r", &r);
                   }),
                   [](const Reply& r) {
                     EXPECT_EQ(r.header.xid, 3);
                     EXPECT_EQ(r.header.zxid, 77);
                     EXPECT_EQ(r.data, kBinary);
                     ExpectStat(r.stat);
                   },
                   true});
  cases.push_back({"getData of a node without data", kOpGetData,
                   RefReplyHeader(3, 77, 0) + Ref([](oarchive* oa) {
                     // A null buffer takes just its 4 length bytes, so the stat must be read from
                     // directly behind them. Checking the stat as well proves that the decoder did
                     // not skip or consume anything more.
                     GetDataResponse r{{-1, nullptr}, RefStat()};
                     serialize_GetDataResponse(oa, "r", &r);
                   }),
                   [](const Reply& r) {
                     EXPECT_EQ(r.data, "");
                     ExpectStat(r.stat);
                   },
                   true});
  cases.push_back({"exists", kOpExists,
                   RefReplyHeader(4, 1, 0) + Ref([](oarchive* oa) {
                     ExistsResponse r{RefStat()};
                     serialize_ExistsResponse(oa, "r", &r);
                   }),
                   [](const Reply& r) { ExpectStat(r.stat); }, true});
  cases.push_back({"setData", kOpSetData,
                   RefReplyHeader(5, 1, 0) + Ref([](oarchive* oa) {
                     SetDataResponse r{RefStat()};
                     serialize_SetDataResponse(oa, "r", &r);
                   }),
                   [](const Reply& r) { ExpectStat(r.stat); }, true});
  cases.push_back({"create", kOpCreate,
                   RefReplyHeader(6, 1, 0) + Ref([](oarchive* oa) {
                     CreateResponse r{C("/made/here")};
                     serialize_CreateResponse(oa, "r", &r);
                   }),
                   [](const Reply& r) { EXPECT_EQ(r.path, "/made/here"); }, true});
  cases.push_back({"getChildren", kOpGetChildren,
                   RefReplyHeader(7, 1, 0) + Ref([](oarchive* oa) {
                     // The empty name puts the count check at its limit. The items take 5 + 6 + 4
                     // = 15 bytes, and 15 / 4 = 3 still admits a count of 3, so a stricter check
                     // would refuse this valid reply.
                     char* kids[] = {C("a"), C("bb"), C("")};
                     GetChildrenResponse r{{3, kids}};
                     serialize_GetChildrenResponse(oa, "r", &r);
                   }),
                   [](const Reply& r) {
                     EXPECT_EQ(r.children, (std::vector<std::string>{"a", "bb", ""}));
                   },
                   true});
  cases.push_back({"getChildren2", kOpGetChildren2,
                   RefReplyHeader(8, 1, 0) + Ref([](oarchive* oa) {
                     // Here a stat follows the list, so the decoder has to stop exactly after the
                     // last name.
                     char* kids[] = {C("x")};
                     GetChildren2Response r{{1, kids}, RefStat()};
                     serialize_GetChildren2Response(oa, "r", &r);
                   }),
                   [](const Reply& r) {
                     EXPECT_EQ(r.children, std::vector<std::string>{"x"});
                     ExpectStat(r.stat);
                   },
                   true});
  cases.push_back({"watch event (xid -1 whatever op is expected)", kOpGetData,
                   RefReplyHeader(-1, -1, 0) + Ref([](oarchive* oa) {
                     ::WatcherEvent e{3, 3, C("/w")};
                     // The record is an event although the case claims kOpGetData: the xid of -1
                     // must win, or these bytes would be read as a data buffer and a stat.
                     serialize_WatcherEvent(oa, "e", &e);
                   }),
                   [](const Reply& r) {
                     EXPECT_EQ(r.event.type, 3);
                     EXPECT_EQ(r.event.state, 3);
                     EXPECT_EQ(r.event.path, "/w");
                   },
                   true});
  // With a nonzero err the getData body must not be attempted: no bytes follow the header, so
  // trying to read one would turn a valid answer into a decoding failure.
  cases.push_back({"error reply carries no body", kOpGetData, RefReplyHeader(9, 5, -101),
                   [](const Reply& r) {
                     EXPECT_EQ(r.header.err, -101);
                     EXPECT_EQ(r.data, "");
                   },
                   false});
  // This err is 0, so it is the xid alone that stops the decoder from looking for a getData body.
  cases.push_back({"ping reply", kOpGetData, RefReplyHeader(-2, 5, 0),
                   [](const Reply& r) { EXPECT_EQ(r.header.xid, -2); }, false});
  // A refused authentication still decodes successfully. The refusal is carried in header.err, not
  // in the return value.
  cases.push_back({"auth refused", kOpGetData, RefReplyHeader(-4, 0, -115),
                   [](const Reply& r) { EXPECT_EQ(r.header.err, -115); }, false});
  return cases;
}

TEST(JuteReplies, DecodeReferenceBytes) {
  for (const ReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.name);
    Reply r;
    // ASSERT rather than EXPECT, since the checks below mean nothing on a reply that was not
    // decoded.
    ASSERT_TRUE(DecodeReply(c.packet, c.op, &r));
    c.check(r);
    // Trailing bytes (fields of newer servers) are ignored.
    Reply r2;
    EXPECT_TRUE(DecodeReply(c.packet + "extra", c.op, &r2));
  }
}

// Cuts each packet at every length below the shortest acceptable one. The first getData packet has
// 16 header bytes, 4 + 6 for the data and 68 for the stat, 94 in total, so lengths 0 to 93 must
// fail. Cases without a body are cut at 0 to 15.
TEST(JuteReplies, EveryTruncationIsRefused) {
  for (const ReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.name);
    const size_t min_ok = c.body_required ? c.packet.size() : kReplyHeaderSize;
    for (size_t n = 0; n < min_ok; ++n) {
      Reply r;
      // A view is cut instead of the string, so the decoder sees a shorter range of the same
      // bytes. The failing length is printed, as the trace names just the case.
      EXPECT_FALSE(DecodeReply(std::string_view(c.packet).substr(0, n), c.op, &r)) << n;
    }
  }
}

TEST(JuteReplies, ConnectResponseWithAndWithoutReadOnlyByte) {
  std::string pw = "0123456789abcdef";
  // The record takes 4 + 4 + 8 + 4 + 16 = 36 bytes and ends with the password.
  const std::string body = Ref([&](oarchive* oa) {
    ::ConnectResponse r{0, 4000, 0x0123456789abcdef, Buf(pw)};
    serialize_ConnectResponse(oa, "r", &r);
  });
  // The same answer with 36 and with 37 bytes; the flag is expected to be true just for the longer
  // one.
  for (const std::string& packet : {body, body + std::string(1, '\1')}) {
    ConnectResponse r;
    ASSERT_TRUE(DecodeConnectResponse(packet, &r));
    EXPECT_EQ(r.timeout_ms, 4000);
    EXPECT_EQ(r.session_id, 0x0123456789abcdef);
    EXPECT_EQ(r.password, pw);
    EXPECT_EQ(r.read_only, packet.size() > body.size());
  }
  // Being optional applies to the last byte alone: a packet that stops inside the password or
  // earlier is refused.
  for (size_t n = 0; n < body.size(); ++n) {
    ConnectResponse r;
    EXPECT_FALSE(DecodeConnectResponse(body.substr(0, n), &r)) << n;
  }
}

TEST(JuteReplies, HostileLengthsAreRefusedBeforeAllocating) {
  // Builds a reply around a hand-made body, using the Encoder because the reference serialisers
  // work from complete records. The xid of 1 is not a special one and the err is 0, otherwise the
  // body would never be read. substr(4) drops the prefix that Finish adds.
  auto reply = [](const std::function<void(Encoder&)>& body) {
    Encoder e;
    e.Int(1);
    e.Long(1);
    e.Int(0);
    body(e);
    return e.Finish().substr(4);
  };
  struct Case {
    const char* name;
    int32_t op;
    std::string packet;
  } cases[] = {
      {"data length beyond the packet", kOpGetData,
       reply([](Encoder& e) { e.Int(0x7fffffff); })},
      {"negative data length", kOpGetData, reply([](Encoder& e) { e.Int(-2); })},
      {"child count beyond the packet", kOpGetChildren,
       reply([](Encoder& e) { e.Int(0x7fffffff); })},
      {"child count above what the bytes can hold", kOpGetChildren,
       reply([](Encoder& e) {
               // Claims three names but supplies two, taking 10 bytes. As 10 / 4 = 2 is less than
               // 3, the count is refused before any name is read.
               e.Int(3);
               e.String("a");
               e.String("b");
             })},
      {"negative child count", kOpGetChildren,
       reply([](Encoder& e) { e.Int(-5); })},
      {"path length beyond the packet", kOpCreate,
       reply([](Encoder& e) { e.Int(100); e.Int(0); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    EXPECT_FALSE(DecodeReply(c.packet, c.op, &r));
    // The vector starts out new, so a small capacity shows that the claimed count was not reserved
    // before the refusal.
    EXPECT_LT(r.children.capacity(), 16u);
  }
  // Null (-1) buffers and vectors read as empty.
  Reply r;
  EXPECT_TRUE(DecodeReply(reply([](Encoder& e) { e.Int(-1); }),
                          kOpGetChildren, &r));
  EXPECT_TRUE(r.children.empty());
}

}  // namespace
}  // namespace vyr::zk::jute

namespace vyr::zk {
namespace {

// Checks the message of each listed code and that CodeOf gets the code back out of the error. The
// last row casts a number with no text of its own, which must appear in the message and survive
// the round trip.
TEST(ZkErrors, TextsAndCodes) {
  struct {
    Code code;
    const char* text;
  } cases[] = {
      {Code::kNoNode, "zk: node does not exist"},
      {Code::kBadVersion, "zk: version conflict"},
      {Code::kNoAuth, "zk: not authenticated"},
      {Code::kNoServer, "zk: could not connect to a server"},
      {Code::kConnectionLoss, "zk: connection has been lost"},
      {Code::kSessionExpired, "zk: session has been expired by the server"},
      {Code::kConnectionClosed, "zk: connection closed"},
      {Code::kNodeExists, "zk: node already exists"},
      {Code::kNotEmpty, "zk: node has children"},
      {Code::kAuthFailed, "zk: client authentication failed"},
      {static_cast<Code>(-999), "zk: unknown error (code -999)"},
  };
  for (const auto& c : cases) {
    error err = MakeError(c.code);
    // Guards the calls below, which go through the pointer.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.text);
    EXPECT_EQ(CodeOf(err), c.code);
  }
  // Success is a null error in both directions, and an error that was not made from a Code is
  // reported as kSystemError.
  EXPECT_EQ(MakeError(Code::kOk), nullptr);
  EXPECT_EQ(CodeOf(nullptr), Code::kOk);
  EXPECT_EQ(CodeOf(NewError("other")), Code::kSystemError);
}

// Compares against fixed strings, because a server matches the identity literally: any change in
// how it is computed would lock clients out of nodes created earlier. The user name stays readable
// before the colon.
TEST(ZkDigest, IdentityAndAcl) {
  // The digest of "super:admin" as ZooKeeper's own documentation gives it.
  EXPECT_EQ(DigestId("super", "admin"), "super:xQJmxLMiHGwaqBvst5y6rkB6HQs=");
  EXPECT_EQ(DigestId("vyruser", "s3cret"), "vyruser:/UkGUpytFdtg/Wr62+kLe8/uWdQ=");
  // DigestAcl must give one entry whose id equals what DigestId returns for the same pair.
  const std::vector<Acl> acl = DigestAcl("vyruser", "s3cret");
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0].perms, 31);
  EXPECT_EQ(acl[0].scheme, "digest");
  EXPECT_EQ(acl[0].id, "vyruser:/UkGUpytFdtg/Wr62+kLe8/uWdQ=");
}

// Each row gives an input with its host and port; inputs without a port must get the default of
// 2181 passed below. The rows pin the limits: port 1 is accepted, 0 and 65536 are not, spaces are
// not trimmed, and an IPv6 address needs its brackets.
TEST(SplitHostPort, Forms) {
  struct {
    const char* in;
    const char* host;
    int port;  // 0: an error
  } cases[] = {
      {"zk1:2282", "zk1", 2282},      {"zk1", "zk1", 2181},
      {"127.0.0.1:1", "127.0.0.1", 1}, {"[::1]:2282", "::1", 2282},
      {"[::1]", "::1", 2181},         {"zk1:", "", 0},
      {":2181", "", 0},               {"", "", 0},
      {"zk1:65536", "", 0},           {"zk1:0", "", 0},
      {"zk1:12x", "", 0},             {"::1", "", 0},
      {"[::1", "", 0},                {"[::1]x", "", 0},
      {"zk1:-1", "", 0},
      // The host is a host name, an IPv4 address or a bracketed IPv6 one.
      {"zk-1.example.test:2282", "zk-1.example.test", 2282},
      {"a=b:2181", "", 0},            {"h;x", "", 0},
      {"user@zk1:2181", "", 0},       {"zk 1:2181", "", 0},
      {" zk1:2181", "", 0},           {"zk1:2181 ", "", 0},
      {"[fe80::1%lo]:2181", "", 0},   {"[zk1]:2181", "", 0},
      {"127.1:2181", "", 0},          {"zk1/x:2181", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in, 2181);
    // In the error rows the host column is just a filler and is not compared.
    if (c.port == 0) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.err->Error();
      EXPECT_EQ(r.value.first, c.host);
      EXPECT_EQ(r.value.second, c.port);
    }
  }
}

TEST(Connect, UnusableServerListsAreRefusedAtOnce) {
  Options o;
  // This dialer fails on every call, so no test here opens a network connection. Connect is still
  // expected to succeed further down, which shows that its result does not depend on a first
  // successful dial.
  o.dialer = [](const std::string&, std::chrono::milliseconds) {
    return Result<std::unique_ptr<Transport>>(NewError("unused"));
  };
  // None of these lists leaves a usable server: one is empty, two hold malformed entries only, and
  // the last has a well-formed name that cannot resolve, as the .invalid domain is reserved.
  for (const std::vector<std::string>& list : std::vector<std::vector<std::string>>{
           {}, {"zk1:notaport"}, {"a:b:c", "zk1:notaport"}, {"no-such-host.invalid:2181"}}) {
    EXPECT_FALSE(Conn::Connect(list, o).ok());
  }
  EXPECT_FALSE(Conn::Connect({"127.0.0.1:2181"}, Options{}).ok());  // no dialer
  // A malformed entry beside a usable one is skipped, not fatal.
  auto one_malformed = Conn::Connect({"127.0.0.1:1", "a:b:c"}, o);
  // Must stop the test on failure, since the next line uses the connection.
  ASSERT_TRUE(one_malformed.ok());
  one_malformed.value->Close();
  // The unresolvable name comes first here, so Connect has to go on to the later entry instead of
  // giving up at the first failure.
  auto one_resolves = Conn::Connect({"no-such-host.invalid:2181", "127.0.0.1:1"}, o);
  ASSERT_TRUE(one_resolves.ok());
  one_resolves.value->Close();
}

}  // namespace
}  // namespace vyr::zk
