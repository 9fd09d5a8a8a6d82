package main

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"io"
	"strings"
	"testing"
	"time"
)

func frameBytes(length uint32, kind byte, payload []byte) []byte {
	b := make([]byte, 4, 5+len(payload))
	binary.BigEndian.PutUint32(b, length)
	if length > 0 {
		b = append(b, kind)
	}
	return append(b, payload...)
}

func TestWriteFrameBytes(t *testing.T) {
	cases := []struct {
		name    string
		kind    byte
		payload []byte
		want    []byte
		err     error
	}{
		{"keepalive is five bytes", kindKeepalive, nil, []byte{0, 0, 0, 1, 5}, nil},
		{"data piece", kindData, []byte("hi"), []byte{0, 0, 0, 3, 2, 'h', 'i'}, nil},
		{"payload at the limit", kindData, bytes.Repeat([]byte{'x'}, 65536), frameBytes(65537, kindData, bytes.Repeat([]byte{'x'}, 65536)), nil},
		{"payload over the limit writes nothing", kindData, bytes.Repeat([]byte{'x'}, 65537), nil, errFrameTooBig},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var buf bytes.Buffer
			err := writeFrame(&buf, c.kind, c.payload, maxJobFramePayload)
			if !errors.Is(err, c.err) {
				t.Fatalf("err = %v, want %v", err, c.err)
			}
			if !bytes.Equal(buf.Bytes(), c.want) {
				t.Fatalf("wrote % x, want % x", head(buf.Bytes()), head(c.want))
			}
		})
	}
}

func head(b []byte) []byte {
	if len(b) > 16 {
		return b[:16]
	}
	return b
}

func TestReadFrameBrokenInputs(t *testing.T) {
	big := bytes.Repeat([]byte{'x'}, 65536)
	cases := []struct {
		name     string
		in       []byte
		limit    int
		kind     byte
		payload  []byte
		err      error
		consumed int // bytes taken from the reader
	}{
		{"keepalive", []byte{0, 0, 0, 1, 5}, maxJobFramePayload, kindKeepalive, []byte{}, nil, 5},
		{"zero length rejected before anything else", append([]byte{0, 0, 0, 0}, 1, 2, 3), maxJobFramePayload, 0, nil, errZeroLength, 4},
		{"length 65537 accepted", frameBytes(65537, kindData, big), 65536, kindData, big, nil, 65541},
		{"length 65538 rejected unread", frameBytes(65538, kindData, append(big, 'y')), 65536, 0, nil, errFrameTooBig, 4},
		{"huge length rejected unread", []byte{0xff, 0xff, 0xff, 0xff, 1}, maxDispatchPayload, 0, nil, errFrameTooBig, 4},
		{"empty stream", nil, 65536, 0, nil, io.EOF, 0},
		{"short header", []byte{0, 0}, 65536, 0, nil, io.ErrUnexpectedEOF, 2},
		{"short payload", []byte{0, 0, 0, 9, 2, 'a'}, 65536, 0, nil, io.ErrUnexpectedEOF, 6},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			r := bytes.NewReader(c.in)
			kind, payload, err := readFrame(r, c.limit)
			if !errors.Is(err, c.err) {
				t.Fatalf("err = %v, want %v", err, c.err)
			}
			if err == nil && (kind != c.kind || !bytes.Equal(payload, c.payload)) {
				t.Fatalf("got kind %d payload %q", kind, head(payload))
			}
			if got := len(c.in) - r.Len(); got != c.consumed {
				t.Fatalf("consumed %d bytes, want %d", got, c.consumed)
			}
		})
	}
}

func TestControlEnvelope(t *testing.T) {
	at := time.Unix(1700000000, 999_000_000)
	body, err := encodeControl(msgHeartbeatAck, "", nil, at)
	if err != nil {
		t.Fatal(err)
	}
	// Seconds, never milliseconds; no payload key without a payload.
	if want := `{"type":"HEARTBEAT_ACK","id":"","ts":1700000000}`; string(body) != want {
		t.Fatalf("got %s\nwant %s", body, want)
	}
	body, _ = encodeControl(msgRegisterAck, "h1", RegisterAckPayload{Accepted: true}, at)
	if want := `{"type":"REGISTER_ACK","id":"h1","ts":1700000000,"payload":{"accepted":true,"heartbeat_ms":0}}`; string(body) != want {
		t.Fatalf("got %s\nwant %s", body, want)
	}
}

func TestReadControlAndDispatch(t *testing.T) {
	control := func(s string) []byte { return encodeFrame(kindControl, []byte(s)) }
	hugeMsg := `{"type":"DISPATCH","id":"","ts":1,"payload":{"request_id":"r","model":"m","kind":"chat","chat":{"model":"m","messages":[{"role":"user","content":"` +
		strings.Repeat("a", maxDispatchPayload-200) + `"}]}}}`
	cases := []struct {
		name string
		in   []byte
		err  error
		json bool // a JSON error is expected
	}{
		{"data frame where control expected", encodeFrame(kindData, []byte("x")), errExpectedControl, false},
		{"other control type as first job frame", control(`{"type":"HEARTBEAT_ACK","id":"","ts":1}`), errExpectedControl, false},
		{"type compared exactly", control(`{"type":"dispatch","id":"","ts":1,"payload":{}}`), errExpectedControl, false},
		{"envelope without payload", control(`{"type":"DISPATCH","id":"","ts":1}`), nil, true},
		{"broken JSON", control(`{"type":"DISPATCH",`), nil, true},
		{"dispatch near 8 MiB accepted", control(hugeMsg), nil, false},
		{"over 8 MiB refused", frameBytes(maxDispatchPayload+2, kindControl, nil), errFrameTooBig, false},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			_, err := readDispatch(bytes.NewReader(c.in))
			var se *json.SyntaxError
			jsonErr := errors.As(err, &se) || (err != nil && strings.Contains(err.Error(), "JSON"))
			if c.json {
				if !jsonErr {
					t.Fatalf("err = %v, want a JSON error", err)
				}
				return
			}
			if !errors.Is(err, c.err) {
				t.Fatalf("err = %v, want %v", err, c.err)
			}
		})
	}
}

// FuzzReadFrame: any bytes give a frame or an error, never a panic or an
// allocation beyond the limit; a frame read back re-encodes to its bytes.
func FuzzReadFrame(f *testing.F) {
	f.Add([]byte{0, 0, 0, 1, 5})
	f.Add([]byte{0, 0, 0, 0})
	f.Add(encodeFrame(kindControl, []byte(`{"type":"DISPATCH","id":"","ts":1,"payload":{"kind":"chat"}}`)))
	f.Add([]byte{0xff, 0xff, 0xff, 0xff})
	f.Fuzz(func(t *testing.T, in []byte) {
		kind, payload, err := readFrame(bytes.NewReader(in), 1024)
		if err == nil {
			if len(payload) > 1024 {
				t.Fatalf("payload of %d bytes over the limit", len(payload))
			}
			if got := encodeFrame(kind, payload); !bytes.Equal(got, in[:len(got)]) {
				t.Fatalf("re-encoded % x from % x", got, in)
			}
		}
		_, _ = readDispatch(bytes.NewReader(in))
	})
}
