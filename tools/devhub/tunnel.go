package main

// The WebSocket endpoint: bearer check, a yamux server session carried in
// binary messages, the control stream (REGISTER/HEARTBEAT and their
// acknowledgements) and the faults that tests inject into it.

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

const (
	yamuxHeaderSize    = 12
	yamuxTypeData      = 0
	yamuxTypeWinUpdate = 1
	yamuxFlagRST       = 0x8
	wsWriteTimeout     = 10 * time.Second
)

// wsConn carries the yamux byte stream in binary WebSocket messages: each
// write of the session is one message, received payloads are one stream.
// It follows the yamux framing in both directions so that frames the hub
// makes itself land between whole frames: a stream reset goes out to the
// node and, as if the node had sent it, into the local session too, which
// then drops the stream and wakes its reader (the pinned yamux has no reset
// call of its own).
type wsConn struct {
	c *websocket.Conn

	in      chan []byte // messages from the pump
	inErr   error       // why the pump stopped; read after in is closed
	local   chan []byte // frames for the local session
	done    chan struct{}
	closeMu sync.Once

	// Read side, used by the session's receiving task only.
	cur     []byte
	pending [][]byte
	inTrack framing

	wmu      sync.Mutex
	outTrack framing
	queued   [][]byte
}

// framing follows where a yamux byte stream is: inside a header, inside a
// data frame's body, or between frames.
type framing struct {
	hdr      []byte
	bodyLeft uint32
}

func (f *framing) track(p []byte) {
	for len(p) > 0 {
		if f.bodyLeft > 0 {
			k := uint32(len(p))
			if k > f.bodyLeft {
				k = f.bodyLeft
			}
			f.bodyLeft -= k
			p = p[k:]
			continue
		}
		need := yamuxHeaderSize - len(f.hdr)
		if need > len(p) {
			need = len(p)
		}
		f.hdr = append(f.hdr, p[:need]...)
		p = p[need:]
		if len(f.hdr) == yamuxHeaderSize {
			if f.hdr[1] == yamuxTypeData {
				f.bodyLeft = binary.BigEndian.Uint32(f.hdr[8:12])
			}
			f.hdr = f.hdr[:0]
		}
	}
}

func (f *framing) atBoundary() bool { return f.bodyLeft == 0 && len(f.hdr) == 0 }

func newWSConn(c *websocket.Conn) *wsConn {
	w := &wsConn{c: c, in: make(chan []byte, 16), local: make(chan []byte, 16), done: make(chan struct{})}
	go w.pump()
	return w
}

// pump reads whole messages so that a reader can also wait for local frames.
func (w *wsConn) pump() {
	defer close(w.in)
	for {
		mt, data, err := w.c.ReadMessage()
		if err != nil {
			w.inErr = err
			return
		}
		if mt != websocket.BinaryMessage || len(data) == 0 {
			continue
		}
		select {
		case w.in <- data:
		case <-w.done:
			w.inErr = io.ErrClosedPipe
			return
		}
	}
}

func (w *wsConn) Read(p []byte) (int, error) {
	for len(w.cur) == 0 {
		if w.inTrack.atBoundary() && len(w.pending) > 0 {
			w.cur, w.pending = w.pending[0], w.pending[1:]
			break
		}
		select {
		case m, ok := <-w.in:
			if !ok {
				return 0, w.inErr
			}
			w.cur = m
		case f := <-w.local:
			w.pending = append(w.pending, f)
		}
	}
	n := copy(p, w.cur)
	w.inTrack.track(p[:n])
	w.cur = w.cur[n:]
	return n, nil
}

func (w *wsConn) writeMessage(p []byte) error {
	_ = w.c.SetWriteDeadline(time.Now().Add(wsWriteTimeout))
	return w.c.WriteMessage(websocket.BinaryMessage, p)
}

func (w *wsConn) Write(p []byte) (int, error) {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	if err := w.writeMessage(p); err != nil {
		return 0, err
	}
	w.outTrack.track(p)
	if w.outTrack.atBoundary() {
		for len(w.queued) > 0 {
			q := w.queued[0]
			w.queued = w.queued[1:]
			if err := w.writeMessage(q); err != nil {
				return len(p), nil // the session notices on its next write
			}
		}
	}
	return len(p), nil
}

// inject writes bytes as their own message at the next frame boundary.
func (w *wsConn) inject(b []byte) error {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	if w.outTrack.atBoundary() {
		return w.writeMessage(b)
	}
	w.queued = append(w.queued, b)
	return nil
}

// resetStream resets one stream on both sides: the node gets a yamux RST,
// and the local session gets one too, so the stream is dropped and a task
// waiting to read from it wakes with a reset error.
func (w *wsConn) resetStream(id uint32) error {
	hdr := make([]byte, yamuxHeaderSize)
	hdr[1] = yamuxTypeWinUpdate
	binary.BigEndian.PutUint16(hdr[2:4], yamuxFlagRST)
	binary.BigEndian.PutUint32(hdr[4:8], id)
	err := w.inject(hdr)
	select {
	case w.local <- append([]byte(nil), hdr...):
	case <-w.done:
	}
	return err
}

// Close drops the TCP connection without a closing handshake.
func (w *wsConn) Close() error {
	w.closeMu.Do(func() { close(w.done) })
	return w.c.Close()
}

func (w *wsConn) closeGraceful() error {
	msg := websocket.FormatCloseMessage(websocket.CloseNormalClosure, "")
	_ = w.c.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
	return w.Close()
}

// Conn is one WebSocket connection of a node.
type Conn struct {
	ID      int64
	NodeID  string
	Remote  string
	Started time.Time

	ws   *wsConn
	sess *yamux.Session
	cred string // the bearer value of this connection, kept in memory only

	mu         sync.Mutex
	registered bool
	closeNote  string
}

func (c *Conn) isRegistered() bool {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.registered
}

// kill ends the connection abruptly; note says why (recorded on disconnect).
func (c *Conn) kill(note string) {
	c.mu.Lock()
	if c.closeNote == "" {
		c.closeNote = note
	}
	sess := c.sess
	c.mu.Unlock()
	_ = c.ws.Close()
	if sess != nil {
		_ = sess.Close()
	}
}

func bearerToken(r *http.Request) string {
	h := r.Header.Get("Authorization")
	const p = "Bearer "
	if len(h) > len(p) && strings.EqualFold(h[:len(p)], p) {
		return strings.TrimSpace(h[len(p):])
	}
	return ""
}

var upgrader = websocket.Upgrader{
	ReadBufferSize:  64 * 1024,
	WriteBufferSize: 64 * 1024,
	// Nodes are not browsers; an Origin header is not expected.
	CheckOrigin: func(*http.Request) bool { return true },
}

func (h *Hub) yamuxConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = 256
	cfg.EnableKeepAlive = true
	cfg.KeepAliveInterval = h.opts.YamuxKeepAlive
	if cfg.KeepAliveInterval <= 0 {
		cfg.KeepAliveInterval = 30 * time.Second
	}
	cfg.ConnectionWriteTimeout = 10 * time.Second
	cfg.MaxStreamWindowSize = 256 * 1024
	cfg.LogOutput = io.Discard
	return cfg
}

func (h *Hub) handleConnect(w http.ResponseWriter, r *http.Request) {
	tok := bearerToken(r)
	node := h.authenticate(tok)
	if node == nil {
		why := "invalid credential"
		if tok == "" {
			why = "missing bearer credential"
		}
		h.record(Event{Type: "ws_auth_failed", Error: why, Detail: map[string]string{"remote": r.RemoteAddr}})
		http.Error(w, why, http.StatusUnauthorized)
		return
	}
	ws, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		h.record(Event{Type: "ws_upgrade_failed", Node: node.ID, Error: err.Error()})
		return
	}
	// Far above any yamux frame a node writes (the stream window is 256 KiB).
	ws.SetReadLimit(64 << 20)
	c := &Conn{NodeID: node.ID, Remote: r.RemoteAddr, Started: time.Now(), ws: newWSConn(ws), cred: tok}
	h.mu.Lock()
	h.nextConn++
	c.ID = h.nextConn
	h.conns[c.ID] = c
	old := node.conn
	node.conn = c
	h.recordLocked(Event{Type: "ws_connected", Node: node.ID, Conn: c.ID, Detail: map[string]string{"remote": r.RemoteAddr}}, time.Now())
	h.mu.Unlock()
	if old != nil {
		old.kill("replaced by a newer connection")
	}
	h.serveConn(node, c)
}

func (h *Hub) serveConn(node *Node, c *Conn) {
	var why error
	defer func() {
		c.kill("")
		h.mu.Lock()
		delete(h.conns, c.ID)
		if node.conn == c {
			node.conn = nil
		}
		c.mu.Lock()
		note := c.closeNote
		c.mu.Unlock()
		e := Event{Type: "disconnected", Node: node.ID, Conn: c.ID}
		if why != nil {
			e.Error = why.Error()
		}
		if note != "" {
			e.Detail = map[string]string{"note": note}
		}
		h.recordLocked(e, time.Now())
		h.mu.Unlock()
		h.log.Printf("node %s disconnected (conn %d): %v %s", node.ID, c.ID, why, note)
	}()

	sess, err := yamux.Server(c.ws, h.yamuxConfig())
	if err != nil {
		why = fmt.Errorf("yamux server: %w", err)
		return
	}
	c.mu.Lock()
	c.sess = sess
	c.mu.Unlock()
	h.log.Printf("node %s connected (conn %d from %s)", node.ID, c.ID, c.Remote)

	ctrl, err := sess.AcceptStream()
	if err != nil {
		why = fmt.Errorf("accept control stream: %w", err)
		return
	}
	h.record(Event{Type: "control_stream", Node: node.ID, Conn: c.ID, Detail: map[string]uint32{"stream_id": ctrl.StreamID()}})
	go func() {
		// Nodes open no stream but the control stream; record any other.
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				return
			}
			h.record(Event{Type: "extra_stream", Node: node.ID, Conn: c.ID, Detail: map[string]uint32{"stream_id": s.StreamID()}})
			_ = s.Close()
		}
	}()
	why = h.controlLoop(node, c, ctrl)
}

// controlLoop answers REGISTER and HEARTBEAT in order until the stream or
// the session fails.
func (h *Hub) controlLoop(node *Node, c *Conn, ctrl *yamux.Stream) error {
	for {
		kind, payload, err := readFrame(ctrl, maxControlPayload)
		if err != nil {
			if errors.Is(err, io.EOF) || errors.Is(err, yamux.ErrSessionShutdown) || c.sess.IsClosed() {
				return err
			}
			h.record(Event{Type: "control_error", Node: node.ID, Conn: c.ID, Error: err.Error()})
			return err
		}
		now := time.Now()
		if kind != kindControl {
			h.record(Event{Type: "control_error", Node: node.ID, Conn: c.ID, Error: errExpectedControl.Error(), Raw: rawText(payload), Detail: map[string]string{"kind": kindName(kind)}})
			return errExpectedControl
		}
		var env Envelope
		if err := json.Unmarshal(payload, &env); err != nil {
			h.record(Event{Type: "control_error", Node: node.ID, Conn: c.ID, Error: "decode envelope: " + err.Error(), Raw: rawText(payload)})
			return err
		}
		switch env.Type {
		case msgRegister:
			err = h.onRegister(node, c, ctrl, env, payload, now)
		case msgHeartbeat:
			err = h.onHeartbeat(node, c, ctrl, env, payload, now)
		default:
			h.record(Event{Type: "unexpected_message", Node: node.ID, Conn: c.ID, Raw: rawText(payload), Detail: map[string]string{"type": env.Type}})
		}
		if err != nil {
			return err
		}
	}
}

func (h *Hub) recordAt(e Event, at time.Time) {
	h.mu.Lock()
	h.recordLocked(e, at)
	h.mu.Unlock()
}

// decodeAndRecord decodes a control message's payload into v and records
// the message as an event of the given type, with the decode error if any.
func (h *Hub) decodeAndRecord(node *Node, c *Conn, env Envelope, raw []byte, at time.Time, typ string, v any) error {
	decErr := json.Unmarshal(env.Payload, v)
	e := Event{Type: typ, Node: node.ID, Conn: c.ID, Raw: rawText(raw), Detail: detailJSON(env.Payload)}
	if decErr != nil {
		e.Error = "decode " + typ + ": " + decErr.Error()
	}
	h.recordAt(e, at)
	return decErr
}

func (h *Hub) onRegister(node *Node, c *Conn, ctrl *yamux.Stream, env Envelope, raw []byte, at time.Time) error {
	var reg RegisterPayload
	decErr := h.decodeAndRecord(node, c, env, raw, at, "register", &reg)

	if done, err := h.applyFault(node, c, ctrl, "register"); done {
		return err
	}

	h.mu.Lock()
	plan := h.planLocked(node.ID, true, false)
	ack := RegisterAckPayload{
		Accepted:        plan.accepted,
		Reason:          plan.reason,
		HeartbeatMS:     plan.heartbeatMS,
		ConfigOverrides: plan.configOverrides,
		Config:          plan.config,
	}
	switch {
	case decErr != nil:
		ack.Accepted, ack.Reason = false, "malformed registration"
	case reg.NodeID != node.ID:
		// The credential names the node; a payload for another node is refused.
		ack.Accepted, ack.Reason = false, fmt.Sprintf("node id %q does not match the credential", reg.NodeID)
	}
	if ack.Accepted {
		switch {
		case node.pendingCred != "":
			ack.Credential = node.pendingCred
			node.pendingCred = ""
		case plan.echoCredential:
			ack.Credential = c.cred
		}
		node.lastRegister = &reg
		node.lastModels = reg.Models
		node.lastHeartbeat = nil // what is loaded now is in the registration
	}
	h.mu.Unlock()

	if ack.Accepted {
		// Jobs may go out as soon as the acknowledgement is on its way.
		c.mu.Lock()
		c.registered = true
		c.mu.Unlock()
	}
	return h.sendAck(node, c, ctrl, msgRegisterAck, ack, "register_ack")
}

func (h *Hub) onHeartbeat(node *Node, c *Conn, ctrl *yamux.Stream, env Envelope, raw []byte, at time.Time) error {
	var hb HeartbeatPayload
	decErr := h.decodeAndRecord(node, c, env, raw, at, "heartbeat", &hb)
	if decErr == nil {
		h.mu.Lock()
		node.lastHeartbeat = &hb
		if hb.Models != nil {
			node.lastModels = hb.Models
		}
		h.mu.Unlock()
	}

	if done, err := h.applyFault(node, c, ctrl, "heartbeat"); done {
		return err
	}
	h.mu.Lock()
	plan := h.planLocked(node.ID, false, true)
	h.mu.Unlock()
	ack := HeartbeatAckPayload{Desired: plan.desired, Config: plan.config, Update: plan.update}
	return h.sendAck(node, c, ctrl, msgHeartbeatAck, ack, "heartbeat_ack")
}

// sendAck records one acknowledgement and writes it; recording first means
// that whatever the node does with the answer, the record already has it. A
// credential in it is recorded as "<redacted>".
func (h *Hub) sendAck(node *Node, c *Conn, ctrl *yamux.Stream, msgType string, payload any, event string) error {
	body, err := encodeControl(msgType, h.msgID(), payload, time.Now())
	if err != nil {
		return err
	}
	shown := body
	ack, isRegAck := payload.(RegisterAckPayload)
	if isRegAck && ack.Credential != "" {
		shown = bytes.Replace(body, mustJSON(ack.Credential), []byte(`"<redacted>"`), 1)
	}
	h.record(Event{Type: event, Node: node.ID, Conn: c.ID, Raw: string(shown), Detail: json.RawMessage(shown)})
	if isRegAck && ack.Credential != "" && ack.Credential != c.cred {
		h.record(Event{Type: "credential_rotated", Node: node.ID, Conn: c.ID})
	}
	if err := writeFrame(ctrl, kindControl, body, maxControlPayload); err != nil {
		h.record(Event{Type: "control_error", Node: node.ID, Conn: c.ID, Error: "send " + msgType + ": " + err.Error()})
		return err
	}
	return nil
}

// applyFault carries out one injected fault in place of (or before) the
// normal answer. done reports that the normal answer must not follow; err
// ends the connection.
func (h *Hub) applyFault(node *Node, c *Conn, ctrl *yamux.Stream, on string) (done bool, err error) {
	f := h.takeFault(node.ID, on)
	if f == nil {
		return false, nil
	}
	h.record(Event{Type: "fault", Node: node.ID, Conn: c.ID, Detail: f})
	switch f.Kind {
	case "delay":
		t := time.NewTimer(time.Duration(f.DelayMS) * time.Millisecond)
		defer t.Stop()
		select {
		case <-t.C:
			return false, nil
		case <-c.sess.CloseChan():
			return true, yamux.ErrSessionShutdown
		}
	case "no_reply":
		<-c.sess.CloseChan()
		return true, yamux.ErrSessionShutdown
	case "close":
		c.kill("fault: close on " + on)
		return true, errors.New("closed by fault")
	case "reply_type":
		typ := f.Type
		if typ == "" {
			typ = msgHeartbeatAck
		}
		var payload any = HeartbeatAckPayload{}
		if on == "register" {
			payload = RegisterAckPayload{Accepted: true, HeartbeatMS: h.opts.HeartbeatMS}
		}
		return true, h.sendAck(node, c, ctrl, typ, payload, on+"_ack_faulty")
	case "refuse":
		reason := f.Reason
		if reason == "" {
			reason = "refused by test"
		}
		return true, h.sendAck(node, c, ctrl, msgRegisterAck, RegisterAckPayload{Accepted: false, Reason: reason, HeartbeatMS: h.opts.HeartbeatMS}, "register_ack")
	case "malformed":
		b := malformedFrame(f.Frame)
		if f.Frame == "yamux_garbage" {
			return true, c.ws.inject(b)
		}
		_, err := ctrl.Write(b)
		return true, err
	}
	return false, nil
}

// malformedFrame builds the bytes of one broken control-stream answer.
func malformedFrame(kind string) []byte {
	switch kind {
	case "zero_length":
		return []byte{0, 0, 0, 0}
	case "oversized":
		// One byte more than a control payload may have.
		return encodeFrame(kindControl, []byte(strings.Repeat(" ", maxControlPayload+1)))
	case "wrong_kind":
		return encodeFrame(kindData, []byte("not a control frame"))
	case "truncated":
		b := encodeFrame(kindControl, []byte(`{"type":"HEARTBEAT_ACK","id":"","ts":0}`))
		return b[:len(b)-10]
	case "yamux_garbage":
		return []byte("\xff\xff\xff\xff garbage that is no yamux header")
	default: // "bad_json"
		return encodeFrame(kindControl, []byte(`{"type":"HEARTBEAT_ACK",`))
	}
}
