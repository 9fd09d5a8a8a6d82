package main

// Length-prefixed frames carried on every yamux stream of a node session:
// a 4-byte big-endian length (kind byte + payload), the kind byte, the payload.

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"io"
	"time"
)

const (
	kindControl   byte = 1
	kindData      byte = 2
	kindTrailer   byte = 3
	kindReasoning byte = 4
	kindKeepalive byte = 5

	// Payload limits, without the 5-byte header.
	maxControlPayload  = 65536   // REGISTER, HEARTBEAT and their acknowledgements
	maxDispatchPayload = 8388608 // DISPATCH
	maxJobFramePayload = 65536   // data, reasoning, trailer, keepalive

	frameHeaderSize = 5
)

// Message types of the control envelope; compared exactly.
const (
	msgRegister     = "REGISTER"
	msgRegisterAck  = "REGISTER_ACK"
	msgHeartbeat    = "HEARTBEAT"
	msgHeartbeatAck = "HEARTBEAT_ACK"
	msgDispatch     = "DISPATCH"
)

var (
	errZeroLength      = errors.New("protocol: zero-length frame")
	errFrameTooBig     = errors.New("protocol: frame exceeds max size")
	errExpectedControl = errors.New("protocol: expected control frame")
)

func kindName(kind byte) string {
	switch kind {
	case kindControl:
		return "control"
	case kindData:
		return "data"
	case kindTrailer:
		return "trailer"
	case kindReasoning:
		return "reasoning"
	case kindKeepalive:
		return "keepalive"
	}
	return "unknown"
}

// encodeFrame builds header and payload in one buffer; the hub writes each
// frame with a single write so that concurrent writers never interleave.
func encodeFrame(kind byte, payload []byte) []byte {
	buf := make([]byte, frameHeaderSize+len(payload))
	binary.BigEndian.PutUint32(buf[0:4], uint32(len(payload)+1))
	buf[4] = kind
	copy(buf[frameHeaderSize:], payload)
	return buf
}

// writeFrame writes one frame; a payload over limit is refused before
// anything is written.
func writeFrame(w io.Writer, kind byte, payload []byte, limit int) error {
	if len(payload) > limit {
		return errFrameTooBig
	}
	_, err := w.Write(encodeFrame(kind, payload))
	return err
}

// readFrame reads one frame. The length is checked against limit before the
// payload is read, so an oversized frame never allocates its claimed size.
func readFrame(r io.Reader, limit int) (byte, []byte, error) {
	var hdr [4]byte
	if _, err := io.ReadFull(r, hdr[:]); err != nil {
		return 0, nil, err
	}
	n := binary.BigEndian.Uint32(hdr[:])
	if n == 0 {
		return 0, nil, errZeroLength
	}
	if uint64(n) > uint64(limit)+1 {
		return 0, nil, errFrameTooBig
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return 0, nil, err
	}
	return body[0], body[1:], nil
}

// Envelope is the payload of every control frame.
type Envelope struct {
	Type    string          `json:"type"`
	ID      string          `json:"id"`
	TS      int64           `json:"ts"`
	Payload json.RawMessage `json:"payload,omitempty"`
}

// marshalJSON encodes like the agent does: no HTML escaping, no trailing
// line feed.
func marshalJSON(v any) ([]byte, error) {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		return nil, err
	}
	return bytes.TrimSuffix(buf.Bytes(), []byte("\n")), nil
}

func mustJSON(v any) []byte {
	b, err := marshalJSON(v)
	if err != nil {
		panic(err)
	}
	return b
}

// encodeControl wraps payload (nil for none) in an envelope of the given type.
func encodeControl(msgType, id string, payload any, now time.Time) ([]byte, error) {
	env := Envelope{Type: msgType, ID: id, TS: now.Unix()}
	if payload != nil {
		raw, ok := payload.(json.RawMessage)
		if !ok {
			var err error
			if raw, err = marshalJSON(payload); err != nil {
				return nil, err
			}
		}
		env.Payload = raw
	}
	return marshalJSON(env)
}

func writeControl(w io.Writer, msgType, id string, payload any, limit int) error {
	body, err := encodeControl(msgType, id, payload, time.Now())
	if err != nil {
		return err
	}
	return writeFrame(w, kindControl, body, limit)
}

// readControl reads one frame that must be a control frame and decodes its
// envelope; the raw payload bytes are returned too for recording.
func readControl(r io.Reader, limit int) (Envelope, []byte, error) {
	kind, payload, err := readFrame(r, limit)
	if err != nil {
		return Envelope{}, nil, err
	}
	if kind != kindControl {
		return Envelope{}, payload, errExpectedControl
	}
	var env Envelope
	if err := json.Unmarshal(payload, &env); err != nil {
		return Envelope{}, payload, err
	}
	return env, payload, nil
}

// readDispatch mirrors the agent's reader; the hub uses it in tests and to
// check what it is about to send.
func readDispatch(r io.Reader) (Dispatch, error) {
	env, _, err := readControl(r, maxDispatchPayload)
	if err != nil {
		return Dispatch{}, err
	}
	if env.Type != msgDispatch {
		return Dispatch{}, errExpectedControl
	}
	var d Dispatch
	if err := json.Unmarshal(env.Payload, &d); err != nil {
		return Dispatch{}, err
	}
	return d, nil
}
