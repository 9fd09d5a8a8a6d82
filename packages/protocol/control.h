// Control messages and job-stream frames.
//
// A control frame carries one Envelope; the node writes REGISTER and
// HEARTBEAT and reads their acknowledgements on the control stream, and
// reads one DISPATCH at the head of each job stream. While a job runs the
// node writes data, reasoning and keepalive frames, then one trailer.
// Nothing here keeps state; callers serialise whole frames on a shared
// stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/clock.h"
#include "packages/json/record.h"
#include "packages/protocol/frame.h"
#include "packages/protocol/messages.h"

namespace calvex::protocol {

// Wraps payloadJson (empty: no payload) in an Envelope of the given type,
// with "id" empty and "ts" the clock's Unix seconds, and writes it as a
// control frame.
Status writeEnvelopeJSON(const Context& ctx, ByteWriter& w, std::string_view type, std::string_view payloadJson,
                        size_t limit, const Clock& clock = realClock());

template <class T>
Status writeEnvelope(const Context& ctx, ByteWriter& w, std::string_view type, const T& payload, size_t limit,
                    const Clock& clock = realClock()) {
  return writeEnvelopeJSON(ctx, w, type, json::encode(payload), limit, clock);
}

// writeEnvelope with the control-stream limit (REGISTER, HEARTBEAT).
template <class T>
Status WriteControl(const Context& ctx, ByteWriter& w, std::string_view type, const T& payload,
                    const Clock& clock = realClock()) {
  return writeEnvelope(ctx, w, type, payload, kMaxControlPayload, clock);
}

// The most bytes an envelope of this type adds around its payload's JSON
// (with the widest "ts"): a payload of up to limit minus this always fits a
// control frame of that limit.
size_t envelopeOverhead(std::string_view type);

// Reads one frame that must be a control frame and decodes its Envelope.
Result<Envelope> readEnvelope(const Context& ctx, ByteReader& r, size_t limit);
// readEnvelope with the control-stream limit (REGISTER_ACK, HEARTBEAT_ACK).
Result<Envelope> ReadControl(const Context& ctx, ByteReader& r);

// Decodes an envelope's payload; a missing payload is a JSON error.
template <class T>
Result<T> decodePayload(const Envelope& env) {
  return json::decode<T>(env.Payload.view());
}

// The detail of a dispatch error when the envelope and the payload's
// "request_id" could be read but the rest of the payload could not (a member
// of the wrong type, a number out of range): the job can still be answered
// with an error trailer. The error's text names the member.
struct DispatchPayloadError {
  std::string RequestID;
};

// Reads the DISPATCH at the head of a job stream (limit 8 MiB).
Result<Dispatch> ReadDispatch(const Context& ctx, ByteReader& r);
// The same over a frame payload already read: checks the envelope's type
// and decodes the dispatch.
// Raw members of the result refer into the shared document.
Result<Dispatch> decodeDispatchEnvelope(std::string_view envelopeJson);
Result<Dispatch> decodeDispatchEnvelope(std::shared_ptr<const std::string> envelopeJson);
// The reference reading: the whole envelope, then its payload. The one-pass
// reading above accepts exactly what this accepts (the fuzz target checks).
Result<Dispatch> decodeDispatchInTwoPasses(std::string_view envelopeJson);

Status WriteData(const Context& ctx, ByteWriter& w, std::string_view bytes);
Status WriteReasoning(const Context& ctx, ByteWriter& w, std::string_view text);
Status WriteTrailer(const Context& ctx, ByteWriter& w, std::string_view requestID, std::string_view finishReason,
                    const std::optional<openai::Usage>& usage, const json::Raw& toolCalls,
                    const std::optional<JobError>& jobError);
// The five bytes 00 00 00 01 05.
Status WriteKeepalive(const Context& ctx, ByteWriter& w);
// Bytes of one keepalive frame on the stream.
inline constexpr size_t kKeepaliveFrameSize = 5;

}  // namespace calvex::protocol
