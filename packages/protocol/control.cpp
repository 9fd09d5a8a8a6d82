#include "packages/protocol/control.h"

#include <chrono>
#include <limits>

#include "packages/core/text.h"

namespace calvex::protocol {

bool BackingOff(const NodeReason& r) {
  return r == kReasonOwnerActive || r == kReasonVRAMPressure || r == kReasonBattery;
}

Status writeEnvelopeJSON(const Context& ctx, ByteWriter& w, std::string_view type, std::string_view payloadJson,
                        size_t limit, const Clock& clock) {
  Envelope env;
  env.Type = std::string(type);
  env.TS = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  env.Payload = json::Raw(std::string(payloadJson));
  return writeFrame(ctx, w, kFrameControl, json::encode(env), limit);
}

size_t envelopeOverhead(std::string_view type) {
  Envelope env;
  env.Type = std::string(type);
  env.TS = std::numeric_limits<int64_t>::min();
  env.Payload = json::Raw("0");
  return json::encode(env).size() - 1;
}

Result<Envelope> readEnvelope(const Context& ctx, ByteReader& r, size_t limit) {
  Frame f;
  CALVEX_TRY(readFrameInto(ctx, r, limit, f));
  if (f.kind != kFrameControl) return fail(kErrExpectedControl);
  return json::decode<Envelope>(f.payload);
}

Result<Envelope> ReadControl(const Context& ctx, ByteReader& r) { return readEnvelope(ctx, r, kMaxControlPayload); }

namespace {

// Just the job's id, read by the same rules as the whole dispatch.
struct DispatchID {
  std::optional<std::string> RequestID;
  static auto jsonFields() { return json::fields(json::field("request_id", &DispatchID::RequestID)); }
};

}  // namespace

Result<Dispatch> decodeDispatchInTwoPasses(std::string_view envelopeJson) {
  auto env = json::decode<Envelope>(envelopeJson);
  if (!env) return fail(env.error());
  if (env->Type != kMsgDispatch) return fail(kErrExpectedControl);
  auto d = decodePayload<Dispatch>(*env);
  if (d) return d;
  // The payload is well-formed JSON (the envelope held it), so what failed is
  // a member's value; when the id is readable the hub can be told which.
  auto id = decodePayload<DispatchID>(*env);
  if (!id || !id->RequestID) return fail(d.error());
  return fail(Error::withDetail(DispatchPayloadError{*id->RequestID}, d.error().message()));
}

Result<Dispatch> decodeDispatchEnvelope(std::string_view envelopeJson) {
  return decodeDispatchEnvelope(std::make_shared<const std::string>(envelopeJson));
}

Result<Dispatch> decodeDispatchEnvelope(std::shared_ptr<const std::string> doc) {
  const std::string_view envelopeJson = *doc;
  // A dispatch may be megabytes, nearly all of it payload, so the common case
  // decodes the payload in place in one pass instead of copying it out of
  // the envelope and scanning it twice, and its raw members (message
  // content, tools, input) keep referring into the frame's buffer. Any failure reruns the two-pass
  // reading, whose error is the one to report.
  json::Reader r(envelopeJson, doc);
  Dispatch d;
  std::string type, id;
  int64_t ts = 0;
  bool sawPayload = false;
  bool good = r.beginObject().has_value();
  std::string key;
  while (good) {
    auto more = r.nextMember(key);
    if (!more || !*more) {
      good = more.has_value();
      break;
    }
    // Every envelope member is read by the rules of the two-pass reading,
    // so that both accept the same documents.
    if (equalFold(key, "type")) {
      good = json::decodeValue(r, type).has_value();
    } else if (equalFold(key, "id")) {
      good = json::decodeValue(r, id).has_value();
    } else if (equalFold(key, "ts")) {
      good = json::decodeValue(r, ts).has_value();
    } else if (equalFold(key, "payload")) {
      d = Dispatch{};
      sawPayload = true;
      good = json::decodeValue(r, d).has_value();
    } else {
      good = r.skip().has_value();
    }
  }
  if (good && sawPayload && type == kMsgDispatch && r.finish()) return d;
  return decodeDispatchInTwoPasses(envelopeJson);
}

Result<Dispatch> ReadDispatch(const Context& ctx, ByteReader& r) {
  Frame f;
  CALVEX_TRY(readFrameInto(ctx, r, kMaxDispatchPayload, f));
  if (f.kind != kFrameControl) return fail(kErrExpectedControl);
  return decodeDispatchEnvelope(std::make_shared<const std::string>(std::move(f.payload)));
}

Status WriteData(const Context& ctx, ByteWriter& w, std::string_view bytes) {
  return writeFrame(ctx, w, kFrameData, bytes, kMaxJobFramePayload);
}

Status WriteReasoning(const Context& ctx, ByteWriter& w, std::string_view text) {
  return writeFrame(ctx, w, kFrameReasoning, text, kMaxJobFramePayload);
}

Status WriteTrailer(const Context& ctx, ByteWriter& w, std::string_view requestID, std::string_view finishReason,
                    const std::optional<openai::Usage>& usage, const json::Raw& toolCalls,
                    const std::optional<JobError>& jobError) {
  Trailer t;
  t.RequestID = std::string(requestID);
  t.FinishReason = std::string(finishReason);
  t.Usage = usage;
  t.ToolCalls = toolCalls;
  t.Error = jobError;
  return writeFrame(ctx, w, kFrameTrailer, json::encode(t), kMaxJobFramePayload);
}

Status WriteKeepalive(const Context& ctx, ByteWriter& w) {
  return writeFrame(ctx, w, kFrameKeepalive, {}, kMaxJobFramePayload);
}

}  // namespace calvex::protocol
