/*
 * Exercises hub framing and the control layer. A frame is a four-byte big-endian length that
 * counts the kind byte plus the payload, then the kind byte and the payload. The tests check
 * writers and readers against exact bytes, including limits and how much a reader consumes before
 * failing. They also cover envelope encoding with a fake clock, DISPATCH decoding (size limit,
 * type match, errors that keep the request id), trailer shapes and the key order of enrollment
 * records. header and frameBytes build raw bytes so that each case is stated byte for byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "packages/core/clock_testing.h"
#include "packages/protocol/control.h"

namespace calvex::protocol {
namespace {

// Length goes out most significant byte first, then the kind; header(65537, k) gives 00 01 00 01
// k.
std::string header(uint32_t len, uint8_t kind) {
  return {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len), static_cast<char>(kind)};
}
// The length includes the kind byte, so an empty payload has length 1.
std::string frameBytes(uint8_t kind, const std::string& payload) {
  return header(static_cast<uint32_t>(payload.size() + 1), kind) + payload;
}

// Fails every write with kErrClosed, showing that a writer's error passes through unchanged.
class FailingWriter : public ByteWriter {
 public:
  Status write(const Context&, std::string_view) override { return fail(kErrClosed); }
};

// Length 1 covers only the kind byte, and the keepalive kind is 5.
TEST(Frame, KeepaliveIsFiveFixedBytes) {
  MemoryWriter w;
  ASSERT_TRUE(WriteKeepalive(Context(), w));
  EXPECT_EQ(w.bytes(), std::string("\x00\x00\x00\x01\x05", 5));
  EXPECT_EQ(w.writes(), 1);  // no payload write for an empty frame
}

// A payload of 65536 bytes is the limit and goes out in two writes; one byte more is refused
// before any write.
TEST(Frame, WriteLimitBoundaryWritesNothingWhenTooLarge) {
  MemoryWriter w;
  ASSERT_TRUE(WriteData(Context(), w, std::string(65536, 'a')));
  EXPECT_EQ(w.bytes().size(), 5u + 65536u);
  EXPECT_EQ(w.bytes().substr(0, 5), header(65537, kFrameData));
  EXPECT_EQ(w.writes(), 2);  // header, then payload

  MemoryWriter big;
  // Reasoning frames share the data-frame payload limit.
  auto st = WriteReasoning(Context(), big, std::string(65537, 'a'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrFrameTooLarge));
  EXPECT_EQ(st.error().message(), "protocol: frame exceeds max size");
  EXPECT_EQ(big.writes(), 0);

  FailingWriter broken;
  auto err = WriteData(Context(), broken, "x");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(kErrClosed));
}

TEST(Frame, ReadChecksLengthBeforeReadingPayload) {
  struct Case {
    std::string name;
    std::string bytes;
    const ErrorKind* err;     // nullptr: success
    size_t consumedOnError;   // bytes the reader took before failing
  };
  // 65538 is the kind byte plus 65537 payload bytes, one over the limit; "short payload" declares
  // 9 payload bytes but has 3, so 4 + 1 + 3 = 8 bytes are taken.
  const Case cases[] = {
      {"zero length", header(0, 1) + "rest", &kErrZeroLengthFrame, 4},
      {"one over limit", header(65538, 2) + std::string(65537, 'x'), &kErrFrameTooLarge, 4},
      {"huge length", std::string("\xff\xff\xff\xff", 4), &kErrFrameTooLarge, 4},
      {"at limit", frameBytes(kFrameData, std::string(65536, 'x')), nullptr, 0},
      {"empty payload", frameBytes(kFrameKeepalive, ""), nullptr, 0},
      {"empty stream", "", &kErrEOF, 0},
      {"short header", std::string("\x00\x00", 2), &kErrUnexpectedEOF, 2},
      {"no kind byte", header(1, 1).substr(0, 4), &kErrUnexpectedEOF, 4},
      {"short payload", header(10, 2) + "abc", &kErrUnexpectedEOF, 8},
  };
  for (const auto& c : cases) {
    // Runs every case with one-byte reads and with unlimited reads, so no result may depend on how
    // the stream splits its bytes.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      MemoryReader r(c.bytes, chunk);
      Frame f;
      auto st = readFrameInto(Context(), r, kMaxJobFramePayload, f);
      if (!c.err) {
        ASSERT_TRUE(st) << c.name << ": " << st.error().message();
        // Five header bytes plus the payload account for the whole input, so nothing is left
        // unread on success.
        EXPECT_EQ(f.payload.size() + 5, c.bytes.size()) << c.name;
        EXPECT_EQ(f.kind, static_cast<uint8_t>(c.bytes[4])) << c.name;
      } else {
        ASSERT_FALSE(st) << c.name;
        EXPECT_TRUE(st.error().is(*c.err)) << c.name << ": " << st.error().message();
        // A bad length fails after exactly the four length bytes, before any payload byte is read.
        EXPECT_EQ(r.consumed(), c.consumedOnError) << c.name;
      }
    }
  }
}

// A stream with span-based calls, as the multiplexer's streams have.
struct SpanStream {
  std::string in, out;
  size_t pos = 0;
  // Hands over at most two bytes per call, so the frame reader must loop to fill the header and
  // payload, and it returns EOF once the input is used up.
  Result<size_t> read(const Context&, std::span<uint8_t> buf) {
    if (pos == in.size()) return fail(kErrEOF);
    size_t n = std::min(buf.size(), size_t{2});
    std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    return n;
  }
  Status write(const Context&, std::span<const uint8_t> data) {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return ok();
  }
};

// SpanStreamAdapter lets readFrame and WriteKeepalive run over a stream that has only span-based
// read and write.
TEST(Frame, RunsOverSpanStreams) {
  SpanStream s;
  s.in = frameBytes(kFrameData, "abc");
  SpanStreamAdapter<SpanStream> io(s);
  auto f = readFrame(Context(), io, 10);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "abc");
  ASSERT_TRUE(WriteKeepalive(Context(), io));
  EXPECT_EQ(s.out, std::string("\x00\x00\x00\x01\x05", 5));
}

// One Frame is reused across reads; each read replaces kind and payload, and a clean end after the
// last frame gives kErrEOF, not kErrUnexpectedEOF.
TEST(Frame, ReadsBackToBackFramesReusingTheBuffer) {
  MemoryReader r(frameBytes(kFrameData, "hello") + frameBytes(kFrameReasoning, "hm") + frameBytes(kFrameKeepalive, ""));
  Frame f;
  ASSERT_TRUE(readFrameInto(Context(), r, 100, f));
  EXPECT_EQ(f.payload, "hello");
  ASSERT_TRUE(readFrameInto(Context(), r, 100, f));
  EXPECT_EQ(f.kind, kFrameReasoning);
  EXPECT_EQ(f.payload, "hm");
  ASSERT_TRUE(readFrameInto(Context(), r, 100, f));
  EXPECT_EQ(f.kind, kFrameKeepalive);
  EXPECT_TRUE(f.payload.empty());
  EXPECT_TRUE(readFrameInto(Context(), r, 100, f).error().is(kErrEOF));
}

// The clock reads 1700000000123 ms and ts comes out as 1700000000, so the envelope holds whole
// seconds with the fraction cut off.
TEST(Control, EnvelopeHasEmptyIdAndSecondsAndEmptyListsAsArrays) {
  FakeClock clock(WallTime(std::chrono::milliseconds(1700000000123)));
  MemoryWriter w;
  HeartbeatPayload hb;
  hb.NodeID = "n1";
  ASSERT_TRUE(WriteControl(Context(), w, kMsgHeartbeat, hb, clock));
  const std::string want =
      R"({"type":"HEARTBEAT","id":"","ts":1700000000,"payload":{"node_id":"n1","inflight":0,"queue":0,"cpu":0,)"
      R"("vram_free_mb":0,"loaded":[]}})";
  EXPECT_EQ(w.bytes(), frameBytes(kFrameControl, want));

  // A default registration shows the always-written members: version 22, null gpus, models as []
  // and no last_rollback.
  RegisterPayload reg;
  const std::string regJson = json::encode(reg);
  EXPECT_NE(regJson.find(R"("protocol_version":22)"), std::string::npos);
  EXPECT_NE(regJson.find(R"("gpus":null)"), std::string::npos);
  EXPECT_NE(regJson.find(R"("models":[])"), std::string::npos);
  EXPECT_EQ(regJson.find("last_rollback"), std::string::npos);
  // TS is 0, so ts is absent from the encoded rollback object.
  reg.LastRollback = RollbackInfo{"1.2.0", "1.1.0", "bundle update did not take", 0};
  EXPECT_NE(json::encode(reg).find(R"("last_rollback":{"from":"1.2.0","to":"1.1.0","reason":"bundle update did not take"})"),
            std::string::npos);

  MemoryWriter tooBig;
  // About 250,000 bytes of names go past the control limit; the frame is refused with no bytes
  // written.
  hb.Loaded.assign(10000, "model-with-a-long-name");
  EXPECT_TRUE(WriteControl(Context(), tooBig, kMsgHeartbeat, hb, clock).error().is(kErrFrameTooLarge));
  EXPECT_EQ(tooBig.writes(), 0);
}

TEST(Control, ReadControlDecodesAcknowledgements) {
  const std::string ack =
      R"({"type":"REGISTER_ACK","id":"x","ts":1,"payload":{"accepted":true,"heartbeat_ms":5000,)"
      R"("config_overrides":{"a":"b"},"config":{"enabled":true,"paused_until":0,"max_loaded_models":2},)"
      R"("credential":"c2","future_key":[1]}})";
  MemoryReader r(frameBytes(kFrameControl, ack));
  auto env = ReadControl(Context(), r);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Type, kMsgRegisterAck);
  // The envelope keeps its payload raw until decodePayload is given the record type, and the
  // unknown "future_key" is skipped.
  auto p = decodePayload<RegisterAckPayload>(*env);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Accepted);
  EXPECT_EQ(p->HeartbeatMS, 5000);
  ASSERT_TRUE(p->Config);
  EXPECT_TRUE(p->Config->Enabled);
  EXPECT_EQ(p->Config->MaxLoadedModels, 2);
  EXPECT_EQ(p->Credential, "c2");

  // The second entry holds only an empty id and still decodes; Config stays unset because the key
  // is absent.
  auto hb = json::decode<HeartbeatAckPayload>(
      R"({"desired":[{"id":"m","download_ref":"https://h/m.gguf","size_mb":400,"type":"chat"},{"id":""}],)"
      R"("update":{"target_version":"1.2.3","allow_downgrade":true}})");
  ASSERT_TRUE(hb);
  ASSERT_EQ(hb->Desired.size(), 2u);
  EXPECT_EQ(hb->Desired[0].SizeMB, 400);
  EXPECT_FALSE(hb->Config);
  EXPECT_EQ(hb->Update->TargetVersion, "1.2.3");
}

// Temperature is set to 0 so the round trip shows that an optional zero survives as
// "temperature":0 instead of being dropped.
Dispatch sampleDispatch() {
  Dispatch d;
  d.RequestID = "r1";
  d.Model = "m";
  d.Kind = kKindChat;
  d.Chat.emplace();
  d.Chat->Model = "m";
  d.Chat->Messages.push_back({"user", json::Raw(R"("hi")"), "", {}, "", ""});
  d.Chat->Temperature = 0;
  return d;
}

TEST(Control, ReadDispatchRulesAndLimit) {
  FakeClock clock;
  MemoryWriter w;
  ASSERT_TRUE(writeEnvelope(Context(), w, kMsgDispatch, sampleDispatch(), kMaxDispatchPayload, clock));
  MemoryReader r(w.bytes());
  auto d = ReadDispatch(Context(), r);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->RequestID, "r1");
  ASSERT_TRUE(d->Chat && d->Chat->Temperature);
  EXPECT_EQ(json::encode(*d->Chat), R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0})");

  // Exactly 8 MiB of payload is accepted.
  std::string env = R"({"type":"DISPATCH","id":"","ts":1,"payload":{"request_id":"big","model":"m","kind":"chat",)"
                    R"("chat":{"model":"m","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]}}})";
  // Pads the content so the whole envelope is exactly kMaxDispatchPayload; the same envelope with
  // one more space must fail as too large.
  env += std::string(kMaxDispatchPayload - env.size() - tail.size(), 'w') + tail;
  ASSERT_EQ(env.size(), kMaxDispatchPayload);
  MemoryReader big(frameBytes(kFrameControl, env));
  auto bd = ReadDispatch(Context(), big);
  ASSERT_TRUE(bd) << bd.error().message();
  EXPECT_EQ(bd->RequestID, "big");
  MemoryReader over(frameBytes(kFrameControl, env + " "));
  EXPECT_TRUE(ReadDispatch(Context(), over).error().is(kErrFrameTooLarge));

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // A wrong frame kind, another message type or a differently cased type all give the same
  // expected-control error; broken JSON gives the decoder's message, with the member path for a
  // wrong type.
  const Case cases[] = {
      {"data frame", frameBytes(kFrameData, "{}"), "protocol: expected control frame"},
      {"keepalive", frameBytes(kFrameKeepalive, ""), "protocol: expected control frame"},
      {"other type", frameBytes(kFrameControl, R"({"type":"HEARTBEAT_ACK","payload":{}})"),
       "protocol: expected control frame"},
      {"type case", frameBytes(kFrameControl, R"({"type":"dispatch","payload":{}})"), "protocol: expected control frame"},
      {"no payload", frameBytes(kFrameControl, R"({"type":"DISPATCH","id":"","ts":1})"),
       "json: unexpected end of JSON input"},
      {"bad envelope", frameBytes(kFrameControl, R"({"type":"DISPATCH")"), "json: unexpected end of JSON input"},
      {"payload not object", frameBytes(kFrameControl, R"({"type":"DISPATCH","payload":[]})"),
       "json: cannot unmarshal array into object"},
      {"wrong member type", frameBytes(kFrameControl, R"({"type":"DISPATCH","payload":{"chat":{"temperature":"hot"}}})"),
       "json: cannot unmarshal string into field chat.temperature of type number"},
  };
  for (const auto& c : cases) {
    MemoryReader cr(c.bytes);
    auto res = ReadDispatch(Context(), cr);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.error) << c.name;
  }
  // ReadControl refuses non-control frames as well, with kErrExpectedControl.
  MemoryReader data(frameBytes(kFrameData, "{}"));
  EXPECT_TRUE(ReadControl(Context(), data).error().is(kErrExpectedControl));
}

TEST(Control, EnvelopeOverheadBoundsWhatFits) {
  // The overhead assumes an empty id and the longest ts, INT64_MIN at 20 characters, so it bounds
  // the envelope bytes for any timestamp.
  EXPECT_EQ(envelopeOverhead("HEARTBEAT"),
            std::string(R"({"type":"HEARTBEAT","id":"","ts":-9223372036854775808,"payload":})").size());
  // A payload of the limit less the overhead always goes out.
  const std::string prefix = R"({"p":")";
  // Builds {"p":"xx…"} sized so that payload plus overhead is exactly kMaxControlPayload; the
  // write must still succeed at that size.
  std::string payload = prefix + std::string(kMaxControlPayload - envelopeOverhead("REGISTER") - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(payload.size() + envelopeOverhead("REGISTER"), kMaxControlPayload);
  MemoryWriter w;
  EXPECT_TRUE(writeEnvelopeJSON(Context(), w, kMsgRegister, payload, kMaxControlPayload));
}

TEST(Control, DispatchWithAnUnreadableMemberKeepsItsID) {
  // A member of the wrong type fails the dispatch; when the id is readable
  // the error carries it and names the member, so the job can be answered.
  struct Case {
    std::string payload;
    std::optional<std::string> id;  // nullopt: no id to answer with
    std::string error;
  } cases[] = {
      {R"({"request_id":"r9","kind":"chat","chat":{"model":"m","max_tokens":2.0}})", "r9",
       "json: cannot unmarshal number 2.0 into field chat.max_tokens of type integer"},
      {R"({"request_id":"r9","kind":"chat","chat":{"model":"m","max_tokens":"abc"}})", "r9",
       "json: cannot unmarshal string into field chat.max_tokens of type integer"},
      {R"({"kind":"chat","chat":{"max_tokens":18446744073709551616},"request_id":"r9"})", "r9",
       "json: cannot unmarshal number 18446744073709551616 into field chat.max_tokens of type integer: "
       "overflows a 64-bit integer"},
      {R"({"request_id":"","embeddings":{"input":"x","model":7}})", "",
       "json: cannot unmarshal number into field embeddings.model of type string"},
      {R"({"request_id":5,"chat":{"max_tokens":2.0}})", std::nullopt,
       "json: cannot unmarshal number into field request_id of type string"},
      {R"({"chat":{"max_tokens":2.0}})", std::nullopt,
       "json: cannot unmarshal number 2.0 into field chat.max_tokens of type integer"},
  };
  // The detail is present only when request_id was read as a string, even an empty one; the id is
  // recovered even when it comes after the failing member, and a numeric or missing id gives no
  // detail.
  for (const auto& c : cases) {
    MemoryReader r(frameBytes(kFrameControl, R"({"type":"DISPATCH","id":"","ts":1,"payload":)" + c.payload + "}"));
    auto d = ReadDispatch(Context(), r);
    ASSERT_FALSE(d) << c.payload;
    EXPECT_EQ(d.error().message(), c.error) << c.payload;
    const auto* detail = as<DispatchPayloadError>(d.error());
    ASSERT_EQ(detail != nullptr, c.id.has_value()) << c.payload;
    if (detail) {
      EXPECT_EQ(detail->RequestID, *c.id);
    }
  }
}

TEST(Control, DispatchReadingsAgreeOnEnvelopeMembers) {
  // The in-place reading of a dispatch must accept exactly what reading the
  // envelope and then its payload accepts.
  const std::string payload = R"({"request_id":"r","model":"m","kind":"chat"})";
  struct Case {
    std::string members;
    bool accepted;
  } cases[] = {
      {R"("id":"","ts":1)", true},
      {R"("id":null,"ts":null)", true},
      {R"("ID":"x","Ts":7)", true},
      {R"("id":5)", false},
      {R"("id":{"a":1})", false},
      {R"("ts":"1")", false},
      {R"("ts":1.5)", false},
      {R"("ts":[])", false},
      {R"("ts":99999999999999999999)", false},
      {R"("type":null)", true},  // null leaves the earlier "DISPATCH" in place
      {R"("type":"dispatch")", false},
  };
  // reference is the two-step reading (decode the Envelope, require Type DISPATCH exactly, decode
  // the payload); decodeDispatchEnvelope must agree case by case: nulls and unlisted keys pass,
  // while wrongly typed, fractional or overflowing id and ts fail.
  for (const auto& c : cases) {
    std::string env = R"({"type":"DISPATCH",)" + c.members + R"(,"payload":)" + payload + "}";
    auto viaEnvelope = json::decode<Envelope>(env);
    bool reference = viaEnvelope && viaEnvelope->Type == kMsgDispatch && decodePayload<Dispatch>(*viaEnvelope);
    ASSERT_EQ(reference, c.accepted) << c.members;
    auto d = decodeDispatchEnvelope(env);
    EXPECT_EQ(bool(d), c.accepted) << c.members;
    if (d) {
      EXPECT_EQ(d->RequestID, "r");
    }
  }
}

// A success trailer carries finish_reason and the raw tool_calls and drops usage and error; a
// failed one has an empty finish reason, so only request_id and error appear.
TEST(Control, TrailerShapes) {
  MemoryWriter ok;
  ASSERT_TRUE(WriteTrailer(Context(), ok, "r1", "tool_calls", std::nullopt, json::Raw(R"([{"id":"c"}])"),
                           std::nullopt));
  EXPECT_EQ(ok.bytes(), frameBytes(kFrameTrailer, R"({"request_id":"r1","finish_reason":"tool_calls","tool_calls":[{"id":"c"}]})"));
  MemoryWriter failed;
  ASSERT_TRUE(WriteTrailer(Context(), failed, "r2", "", std::nullopt, {}, JobError{kJobNotReady, "model not loaded"}));
  EXPECT_EQ(failed.bytes(),
            frameBytes(kFrameTrailer, R"({"request_id":"r2","error":{"code":"not_ready","message":"model not loaded"}})"));
}

// Omitempty members vanish from a pending device token answer, while EnrollRequest writes its
// empty strings in declaration order.
TEST(Enrollment, RecordsKeepKeyOrder) {
  DeviceTokenResponse pending;
  pending.Status = "pending";
  EXPECT_EQ(json::encode(pending), R"({"status":"pending"})");
  auto approved = json::decode<DeviceTokenResponse>(
      R"({"status":"approved","node_id":"n","credential":"c","heartbeat_ms":10000})");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->HeartbeatMS, 10000);
  EnrollRequest req;
  req.EnrollmentToken = "t";
  EXPECT_EQ(json::encode(req).substr(0, 65), R"({"enrollment_token":"t","public_key":"","agent_version":"","os":{)");
  EXPECT_EQ(json::encode(DeviceTokenRequest{"d"}), R"({"device_code":"d"})");
}

}  // namespace
}  // namespace calvex::protocol
