package main

// Jobs: the hub opens a stream on a node's session, writes one DISPATCH and
// then only reads data, reasoning and keepalive frames and one trailer until
// the node closes the stream. Every frame is recorded with its arrival time.

import (
	"context"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"sync"
	"time"
	"unicode/utf8"

	"github.com/hashicorp/yamux"
)

type FrameRecord struct {
	Seq       int    `json:"seq"`
	Kind      string `json:"kind"`
	KindCode  byte   `json:"kind_code"`
	Size      int    `json:"size"`
	Text      string `json:"text,omitempty"`
	B64       string `json:"b64,omitempty"`
	TUnixNano int64  `json:"t_unix_nano"`
}

// JobOptions shape how the hub treats one job; the fault options stop it
// the way a real hub would (reset) or break the whole connection.
type JobOptions struct {
	ResetAfterFrames   int   `json:"reset_after_frames,omitempty"`
	CloseWSAfterFrames int   `json:"close_ws_after_frames,omitempty"`
	ResetAfterMS       int64 `json:"reset_after_ms,omitempty"`
	OmitPayloads       bool  `json:"omit_payloads,omitempty"`
}

type Job struct {
	mu sync.Mutex

	RequestID    string          `json:"request_id"`
	NodeID       string          `json:"node_id"`
	ConnID       int64           `json:"conn"`
	Kind         string          `json:"kind"`
	Model        string          `json:"model"`
	Source       string          `json:"source"`
	StreamID     uint32          `json:"stream_id"`
	State        string          `json:"state"`
	Error        string          `json:"error,omitempty"`
	DispatchedAt int64           `json:"dispatched_at_unix_nano"`
	EndedAt      int64           `json:"ended_at_unix_nano,omitempty"`
	Dispatch     string          `json:"dispatch,omitempty"`
	Frames       []FrameRecord   `json:"frames"`
	Trailer      json.RawMessage `json:"trailer,omitempty"`
	TrailerAt    int64           `json:"trailer_at_unix_nano,omitempty"`
	DataBytes    int64           `json:"data_bytes"`
	Violations   []string        `json:"violations,omitempty"`
	Options      JobOptions      `json:"options"`

	trailer     *Trailer
	output      []byte // embeddings jobs: the data payloads joined, checked at the trailer
	stream      *yamux.Stream
	conn        *Conn
	done        chan struct{}
	reset       bool
	trailerSeen chan struct{}
}

// Job states.
const (
	jobRunning   = "running"
	jobDone      = "done"              // trailer, then the node closed the stream
	jobNoTrailer = "closed_no_trailer" // the node closed without a trailer
	jobReset     = "reset"             // the hub reset the stream
	jobFailed    = "failed"            // transport or frame error
)

// frameSink receives the frames of a job as they arrive, in the reading
// task; an error makes the hub reset the stream.
type frameSink func(kind byte, payload []byte) error

type jobSpec struct {
	NodeID   string
	Dispatch *Dispatch
	// Exactly these bytes are written instead of an encoded DISPATCH.
	RawFrame []byte
	Source   string
	Options  JobOptions
}

var errNoNode = errors.New("no connected node")

// pickConn finds the connection a job goes to: the named node, else a
// registered node that has the model loaded, else any registered node.
func (h *Hub) pickConn(nodeID, model string) (*Conn, error) {
	h.mu.Lock()
	defer h.mu.Unlock()
	if nodeID != "" {
		n := h.nodes[nodeID]
		if n == nil || n.conn == nil {
			return nil, fmt.Errorf("node %s is not connected", nodeID)
		}
		return n.conn, nil
	}
	var any, loaded *Conn
	for _, n := range h.nodes {
		c := n.conn
		if c == nil || !c.isRegistered() {
			continue
		}
		if any == nil || c.ID < any.ID {
			any = c
		}
		if model != "" && nodeHasLoaded(n, model) && (loaded == nil || c.ID < loaded.ID) {
			loaded = c
		}
	}
	if loaded != nil {
		return loaded, nil
	}
	if any != nil {
		return any, nil
	}
	return nil, errNoNode
}

func nodeHasLoaded(n *Node, model string) bool {
	if hb := n.lastHeartbeat; hb != nil {
		for _, id := range hb.Loaded {
			if id == model {
				return true
			}
		}
		return false
	}
	for _, m := range n.lastModels {
		if m.ID == model && m.Loaded {
			return true
		}
	}
	return false
}

// startJob opens the job stream and writes the dispatch; the returned job
// is read by runJob.
func (h *Hub) startJob(spec jobSpec) (*Job, error) {
	model := ""
	if spec.Dispatch != nil {
		model = spec.Dispatch.Model
	}
	c, err := h.pickConn(spec.NodeID, model)
	if err != nil {
		return nil, err
	}
	j := &Job{NodeID: c.NodeID, ConnID: c.ID, Source: spec.Source, Options: spec.Options, State: jobRunning,
		Frames: []FrameRecord{}, conn: c, done: make(chan struct{}), trailerSeen: make(chan struct{})}
	var frame []byte
	if spec.RawFrame != nil {
		frame = spec.RawFrame
		j.RequestID = "raw-" + randomHex(6)
	} else {
		d := *spec.Dispatch
		if d.RequestID == "" {
			d.RequestID = "req_" + randomHex(8)
		}
		body, err := encodeControl(msgDispatch, h.msgID(), d, time.Now())
		if err != nil {
			return nil, fmt.Errorf("encode dispatch: %w", err)
		}
		if len(body) > maxDispatchPayload {
			return nil, errFrameTooBig
		}
		frame = encodeFrame(kindControl, body)
		j.RequestID, j.Kind, j.Model = d.RequestID, d.Kind, d.Model
		j.Dispatch = string(body)
	}
	h.mu.Lock()
	if _, dup := h.jobs[j.RequestID]; dup {
		h.mu.Unlock()
		return nil, fmt.Errorf("request id %s already used", j.RequestID)
	}
	h.jobs[j.RequestID] = j
	h.jobOrder = append(h.jobOrder, j.RequestID)
	h.mu.Unlock()

	c.mu.Lock()
	sess := c.sess
	c.mu.Unlock()
	if sess == nil {
		err = errors.New("node session not started yet")
		h.finishJob(j, jobFailed, err)
		return j, err
	}
	s, err := sess.OpenStream()
	if err != nil {
		h.finishJob(j, jobFailed, fmt.Errorf("open stream: %w", err))
		return j, err
	}
	j.mu.Lock()
	j.stream = s
	j.StreamID = s.StreamID()
	j.DispatchedAt = time.Now().UnixNano()
	j.mu.Unlock()
	if _, err := s.Write(frame); err != nil {
		h.finishJob(j, jobFailed, fmt.Errorf("write dispatch: %w", err))
		return j, err
	}
	h.record(Event{Type: "job_dispatched", Node: j.NodeID, Conn: j.ConnID, Job: j.RequestID, Detail: map[string]any{"kind": j.Kind, "model": j.Model, "stream_id": j.StreamID}})
	return j, nil
}

// runJob reads the job stream to its end, feeding sink (which may be nil).
// Cancelling ctx before the trailer resets the stream, which is how a hub
// stops a job.
func (h *Hub) runJob(ctx context.Context, j *Job, sink frameSink) {
	go func() {
		var timer <-chan time.Time
		if ms := j.Options.ResetAfterMS; ms > 0 {
			t := time.NewTimer(time.Duration(ms) * time.Millisecond)
			defer t.Stop()
			timer = t.C
		}
		select {
		case <-ctx.Done():
			select {
			case <-j.trailerSeen:
			default:
				h.resetJob(j, "request cancelled")
			}
		case <-timer:
			h.resetJob(j, "reset_after_ms")
		case <-j.done:
		}
	}()

	sinkOK := sink != nil
	counted := 0
	trailer := false
	for {
		kind, payload, err := readFrame(j.stream, maxJobFramePayload)
		at := time.Now()
		if err != nil {
			j.mu.Lock()
			wasReset := j.reset
			j.mu.Unlock()
			switch {
			case wasReset:
				h.finishJob(j, jobReset, nil)
			case errors.Is(err, io.EOF) && trailer:
				h.finishJob(j, jobDone, nil)
			case errors.Is(err, io.EOF) && j.stream.Session().IsClosed():
				// A dying session ends its streams with a plain end of stream.
				h.finishJob(j, jobFailed, errors.New("session closed"))
			case errors.Is(err, io.EOF):
				h.finishJob(j, jobNoTrailer, nil)
			default:
				if errors.Is(err, errFrameTooBig) || errors.Is(err, errZeroLength) {
					_ = j.conn.ws.resetStream(j.StreamID)
				}
				h.finishJob(j, jobFailed, err)
			}
			return
		}
		fr := FrameRecord{Kind: kindName(kind), KindCode: kind, Size: len(payload), TUnixNano: at.UnixNano()}
		if !j.Options.OmitPayloads && len(payload) > 0 {
			if kind == kindData && j.Kind == "images" || !utf8.Valid(payload) {
				fr.B64 = base64.StdEncoding.EncodeToString(payload)
			} else {
				fr.Text = string(payload)
			}
		}
		j.mu.Lock()
		fr.Seq = len(j.Frames) + 1
		j.Frames = append(j.Frames, fr)
		if trailer {
			j.Violations = append(j.Violations, fmt.Sprintf("frame %d (%s) after the trailer", fr.Seq, fr.Kind))
		}
		switch kind {
		case kindData:
			j.DataBytes += int64(len(payload))
			if j.Kind == "embeddings" && !trailer {
				// The response may span several frames; joined in order they
				// must make one JSON document.
				j.output = append(j.output, payload...)
			}
		case kindTrailer:
			if !trailer {
				j.Trailer = append(json.RawMessage(nil), payload...)
				j.TrailerAt = at.UnixNano()
				var t Trailer
				if err := json.Unmarshal(payload, &t); err != nil {
					j.Violations = append(j.Violations, "undecodable trailer: "+err.Error())
				} else {
					j.trailer = &t
					if t.RequestID != j.RequestID {
						j.Violations = append(j.Violations, fmt.Sprintf("trailer request_id %q, want %q", t.RequestID, j.RequestID))
					}
					if j.Kind == "embeddings" && t.Error == nil && !json.Valid(j.output) {
						j.Violations = append(j.Violations, fmt.Sprintf("embeddings data (%d bytes in order) is not one JSON document", len(j.output)))
					}
				}
			}
		case kindControl:
			j.Violations = append(j.Violations, fmt.Sprintf("control frame %d from the node on a job stream", fr.Seq))
		case kindReasoning, kindKeepalive:
		default:
			j.Violations = append(j.Violations, fmt.Sprintf("frame %d of unknown kind %d", fr.Seq, kind))
		}
		j.mu.Unlock()

		if sinkOK && !trailer {
			if err := sink(kind, payload); err != nil {
				sinkOK = false
				h.resetJob(j, "client gone: "+err.Error())
			}
		}
		if kind == kindTrailer && !trailer {
			trailer = true
			close(j.trailerSeen)
		}
		if kind == kindData || kind == kindReasoning {
			counted++
			if n := j.Options.ResetAfterFrames; n > 0 && counted == n {
				h.resetJob(j, "reset_after_frames")
			}
			if n := j.Options.CloseWSAfterFrames; n > 0 && counted == n {
				j.conn.kill(fmt.Sprintf("close_ws_after_frames in job %s", j.RequestID))
			}
		}
	}
}

// resetJob resets the job stream: the node's next write fails and the job
// ends there; the local reader wakes with a reset error.
func (h *Hub) resetJob(j *Job, why string) {
	j.mu.Lock()
	if j.reset || j.EndedAt != 0 || j.stream == nil {
		j.mu.Unlock()
		return
	}
	j.reset = true
	id := j.StreamID
	j.mu.Unlock()
	err := j.conn.ws.resetStream(id)
	e := Event{Type: "job_reset", Node: j.NodeID, Conn: j.ConnID, Job: j.RequestID, Detail: map[string]string{"why": why}}
	if err != nil {
		e.Error = err.Error()
	}
	h.record(e)
}

func (h *Hub) finishJob(j *Job, state string, err error) {
	j.mu.Lock()
	if j.EndedAt != 0 {
		j.mu.Unlock()
		return
	}
	j.State = state
	if err != nil {
		j.Error = err.Error()
	}
	j.EndedAt = time.Now().UnixNano()
	s := j.stream
	reset := j.reset
	close(j.done)
	frames := len(j.Frames)
	j.mu.Unlock()
	if s != nil && !reset && state != jobFailed {
		_ = s.Close()
	}
	h.mu.Lock()
	if state == jobDone {
		if n := h.nodes[j.NodeID]; n != nil {
			n.jobsDone++
		}
	}
	e := Event{Type: "job_ended", Node: j.NodeID, Conn: j.ConnID, Job: j.RequestID, Detail: map[string]any{"state": state, "frames": frames}}
	if err != nil {
		e.Error = err.Error()
	}
	h.recordLocked(e, time.Now())
	h.mu.Unlock()
	if state != jobDone {
		h.log.Printf("job %s on node %s ended %s: %v", j.RequestID, j.NodeID, state, err)
	}
}

// snapshot copies a job for JSON output.
func (j *Job) snapshot(withFrames bool) map[string]any {
	j.mu.Lock()
	defer j.mu.Unlock()
	m := map[string]any{
		"request_id": j.RequestID, "node_id": j.NodeID, "conn": j.ConnID, "kind": j.Kind, "model": j.Model,
		"source": j.Source, "stream_id": j.StreamID, "state": j.State,
		"dispatched_at_unix_nano": j.DispatchedAt, "data_bytes": j.DataBytes, "frame_count": len(j.Frames),
		"options": j.Options,
	}
	if j.Error != "" {
		m["error"] = j.Error
	}
	if j.EndedAt != 0 {
		m["ended_at_unix_nano"] = j.EndedAt
	}
	if j.Trailer != nil {
		m["trailer_raw"] = rawText(j.Trailer)
		if json.Valid(j.Trailer) {
			m["trailer"] = json.RawMessage(j.Trailer)
		}
		m["trailer_at_unix_nano"] = j.TrailerAt
	}
	if len(j.Violations) > 0 {
		m["violations"] = append([]string(nil), j.Violations...)
	}
	if withFrames {
		m["dispatch"] = j.Dispatch
		m["frames"] = append([]FrameRecord(nil), j.Frames...)
	}
	return m
}

func (j *Job) ended() bool {
	select {
	case <-j.done:
		return true
	default:
		return false
	}
}
