package main

// Hub state: enrolled nodes and their credentials, live connections, jobs,
// the scripted answers set through the admin API, and the event record that
// tests read back.

import (
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/sha256"
	"crypto/subtle"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"sort"
	"sync"
	"time"
	"unicode/utf8"
)

type Options struct {
	HeartbeatMS         int64
	DeviceInterval      int64
	DeviceExpiry        int64
	DeviceAuto          string
	DeviceAutoAfter     time.Duration
	DeviceExpiredStatus string
	StateFile           string
	EarnMicrosPerJob    int64
	JobTimeout          time.Duration
	YamuxKeepAlive      time.Duration
	FilesDir            string
	FilesBPS            int64
	DLDir               string
	ReleaseDir          string // agent releases (releases.go)
	ReleaseKey          string // the private key file that signs their manifests
	BundleDir           string // whole-bundle archives with their appcast (bundles.go), signed with ReleaseKey
	EngineBin           string // a llama-server to bundle for provisioning nodes (engine.go)
	EngineVersion       string // the bundle's version
	EngineBPS           int64  // throttle for the bundle's answers
	Logger              *log.Logger
}

// credEntry holds a credential's hash only; the plain value is handed out
// once and never stored or logged.
type credEntry struct {
	Hash   string    `json:"hash"`
	Issued time.Time `json:"issued"`
}

type Node struct {
	ID        string      `json:"node_id"`
	PublicKey string      `json:"public_key,omitempty"`
	Creds     []credEntry `json:"creds"` // newest first
	Created   time.Time   `json:"created"`

	conn            *Conn
	lastRegister    *RegisterPayload
	lastHeartbeat   *HeartbeatPayload
	lastModels      []Model
	jobsDone        int64
	accountOverride json.RawMessage
	catalogOverride json.RawMessage
	pendingCred     string // sent with the next REGISTER_ACK
}

// Script is what the hub answers a node with; the "*" script holds the
// defaults for every node.
type Script struct {
	HeartbeatMS     *int64            `json:"heartbeat_ms,omitempty"`
	Accepted        *bool             `json:"accepted,omitempty"`
	Reason          string            `json:"reason,omitempty"`
	ConfigOverrides map[string]string `json:"config_overrides,omitempty"`
	EchoCredential  bool              `json:"echo_credential,omitempty"`
	Config          *NodeConfig       `json:"config,omitempty"`
	ConfigOnce      bool              `json:"config_once,omitempty"`
	Desired         []DesiredModel    `json:"desired,omitempty"`
	DesiredSet      bool              `json:"desired_set,omitempty"`
	DesiredOnce     bool              `json:"desired_once,omitempty"`
	Update          *UpdateDirective  `json:"update,omitempty"`
	UpdateOnce      bool              `json:"update_once,omitempty"`
	Faults          []*Fault          `json:"faults,omitempty"`
}

// Fault is one injected misbehaviour on the control stream. Count is the
// number of times left; 0 means until cleared.
type Fault struct {
	Kind    string `json:"kind"`
	On      string `json:"on,omitempty"` // "register" or "heartbeat"
	Count   int    `json:"count,omitempty"`
	Type    string `json:"type,omitempty"`
	DelayMS int64  `json:"delay_ms,omitempty"`
	Frame   string `json:"frame,omitempty"`
	Reason  string `json:"reason,omitempty"`
}

type HTTPFault struct {
	Path   string `json:"path"`
	Status int    `json:"status,omitempty"`
	Body   string `json:"body,omitempty"`
	Drop   bool   `json:"drop,omitempty"`
	Count  int    `json:"count,omitempty"`
}

type Event struct {
	Seq       int64  `json:"seq"`
	T         string `json:"t"`
	TUnixNano int64  `json:"t_unix_nano"`
	Type      string `json:"type"`
	Node      string `json:"node,omitempty"`
	Conn      int64  `json:"conn,omitempty"`
	Job       string `json:"job,omitempty"`
	Raw       string `json:"raw,omitempty"`
	Detail    any    `json:"detail,omitempty"`
	Error     string `json:"error,omitempty"`
}

const maxEvents = 200000

type Hub struct {
	opts       Options
	log        *log.Logger
	releaseKey ed25519.PrivateKey // signs release and engine manifests
	engine     *engineBundle      // set with EngineBin

	mu         sync.Mutex
	nodes      map[string]*Node
	tokens     map[string]bool // hash of unused one-time enrollment tokens
	devices    map[string]*deviceCode
	conns      map[int64]*Conn
	jobs       map[string]*Job
	jobOrder   []string
	scripts    map[string]*Script
	httpFaults []*HTTPFault
	catalog    []OfferedModel
	events     []Event
	changed    chan struct{}
	nextSeq    int64
	nextConn   int64
	nextMsg    int64
	startedAt  time.Time
	urls       map[string]string
}

func NewHub(opts Options) *Hub {
	if opts.Logger == nil {
		opts.Logger = log.New(os.Stderr, "devhub: ", log.LstdFlags|log.Lmicroseconds)
	}
	h := &Hub{
		opts:    opts,
		log:     opts.Logger,
		nodes:   map[string]*Node{},
		tokens:  map[string]bool{},
		devices: map[string]*deviceCode{},
		conns:   map[int64]*Conn{},
		jobs:    map[string]*Job{},
		scripts: map[string]*Script{"*": {}},
		catalog: []OfferedModel{{CanonicalID: "echo", DisplayName: "Echo", Family: "echo"}},
		changed: make(chan struct{}),
		urls:    map[string]string{},
	}
	h.startedAt = time.Now()
	return h
}

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return hex.EncodeToString(b)
}

func newCredential() string {
	b := make([]byte, 32)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return "nc_" + base64.RawURLEncoding.EncodeToString(b)
}

func hashSecret(s string) string {
	sum := sha256.Sum256([]byte(s))
	return hex.EncodeToString(sum[:])
}

// record appends an event and wakes every waiter.
func (h *Hub) record(e Event) int64 {
	now := time.Now()
	h.mu.Lock()
	defer h.mu.Unlock()
	return h.recordLocked(e, now)
}

func (h *Hub) recordLocked(e Event, now time.Time) int64 {
	h.nextSeq++
	e.Seq = h.nextSeq
	e.TUnixNano = now.UnixNano()
	e.T = now.UTC().Format(time.RFC3339Nano)
	if len(h.events) >= maxEvents {
		// Long runs (the demo) keep the newest half; sequence numbers go on.
		h.events = append([]Event(nil), h.events[len(h.events)/2:]...)
	}
	h.events = append(h.events, e)
	close(h.changed)
	h.changed = make(chan struct{})
	return e.Seq
}

// notifyLocked wakes waiters after a state change that is not an event.
func (h *Hub) notifyLocked() {
	close(h.changed)
	h.changed = make(chan struct{})
}

// rawText keeps bytes from a node as text when they are valid JSON or
// UTF-8; otherwise base64 with a "b64:" prefix.
func rawText(b []byte) string {
	if utf8.Valid(b) {
		return string(b)
	}
	return "b64:" + base64.StdEncoding.EncodeToString(b)
}

// detailJSON returns payload as a raw JSON value when it is valid JSON.
func detailJSON(b []byte) any {
	if len(b) == 0 || !json.Valid(b) {
		return nil
	}
	return json.RawMessage(append([]byte(nil), b...))
}

// authenticate finds the node a bearer credential belongs to. Using the
// newest credential retires the older ones, so a rotation stays reversible
// until the node has proven it stored the new value.
func (h *Hub) authenticate(cred string) *Node {
	if cred == "" {
		return nil
	}
	want := hashSecret(cred)
	h.mu.Lock()
	defer h.mu.Unlock()
	for _, n := range h.nodes {
		for i, c := range n.Creds {
			if subtle.ConstantTimeCompare([]byte(c.Hash), []byte(want)) == 1 {
				if i == 0 && len(n.Creds) > 1 {
					n.Creds = n.Creds[:1]
					h.saveLocked()
				}
				return n
			}
		}
	}
	return nil
}

// issueCredentialLocked makes a new credential the node's newest one.
// replace drops the older ones at once (enrollment); rotation keeps them.
func (h *Hub) issueCredentialLocked(n *Node, cred string, replace bool) {
	e := credEntry{Hash: hashSecret(cred), Issued: time.Now().UTC()}
	if replace {
		n.Creds = []credEntry{e}
	} else {
		n.Creds = append([]credEntry{e}, n.Creds...)
	}
	h.saveLocked()
}

func (h *Hub) newNodeLocked(id, publicKey string) *Node {
	if id == "" {
		id = "node_" + randomHex(6)
	}
	n := h.nodes[id]
	if n == nil {
		n = &Node{ID: id, Created: time.Now().UTC()}
		h.nodes[id] = n
	}
	if publicKey != "" {
		n.PublicKey = publicKey
	}
	return n
}

func (h *Hub) nodeByPublicKeyLocked(pk string) *Node {
	for _, n := range h.nodes {
		if pk != "" && n.PublicKey == pk {
			return n
		}
	}
	return nil
}

func (h *Hub) addToken(tok string) {
	h.mu.Lock()
	h.tokens[hashSecret(tok)] = true
	h.mu.Unlock()
}

func (h *Hub) scriptLocked(nodeID string) *Script {
	s := h.scripts[nodeID]
	if s == nil {
		s = &Script{}
		h.scripts[nodeID] = s
	}
	return s
}

type ackPlan struct {
	heartbeatMS     int64
	accepted        bool
	reason          string
	configOverrides map[string]string
	echoCredential  bool
	config          *NodeConfig
	desired         []DesiredModel
	update          *UpdateDirective
}

// planLocked works out an acknowledgement. forRegister consumes only the
// once-only config (the one part a REGISTER_ACK carries); forHeartbeat
// consumes config, desired and update.
func (h *Hub) planLocked(nodeID string, forRegister, forHeartbeat bool) ackPlan {
	take := forRegister || forHeartbeat
	p := ackPlan{heartbeatMS: h.opts.HeartbeatMS, accepted: true}
	for _, key := range []string{"*", nodeID} {
		s := h.scripts[key]
		if s == nil {
			continue
		}
		if s.HeartbeatMS != nil {
			p.heartbeatMS = *s.HeartbeatMS
		}
		if s.Accepted != nil {
			p.accepted = *s.Accepted
			p.reason = s.Reason
		}
		if s.ConfigOverrides != nil {
			p.configOverrides = s.ConfigOverrides
		}
		if s.EchoCredential {
			p.echoCredential = true
		}
		if s.Config != nil {
			c := *s.Config
			p.config = &c
			if take && s.ConfigOnce {
				s.Config = nil
			}
		}
		if s.DesiredSet {
			p.desired = s.Desired
			if forHeartbeat && s.DesiredOnce {
				s.Desired, s.DesiredSet = nil, false
			}
		}
		if s.Update != nil {
			u := *s.Update
			p.update = &u
			if forHeartbeat && s.UpdateOnce {
				s.Update = nil
			}
		}
	}
	return p
}

// takeFault consumes the first fault for the node (then the defaults)
// that applies to the given moment.
func (h *Hub) takeFault(nodeID, on string) *Fault {
	h.mu.Lock()
	defer h.mu.Unlock()
	for _, key := range []string{nodeID, "*"} {
		s := h.scripts[key]
		if s == nil {
			continue
		}
		for i, f := range s.Faults {
			if f.On != on {
				continue
			}
			got := *f
			if f.Count > 0 {
				f.Count--
				if f.Count == 0 {
					s.Faults = append(s.Faults[:i:i], s.Faults[i+1:]...)
				}
			}
			return &got
		}
	}
	return nil
}

// takeHTTPFault consumes the first HTTP fault for path.
func (h *Hub) takeHTTPFault(path string) *HTTPFault {
	h.mu.Lock()
	defer h.mu.Unlock()
	for i, f := range h.httpFaults {
		if f.Path != path {
			continue
		}
		got := *f
		if f.Count > 0 {
			f.Count--
			if f.Count == 0 {
				h.httpFaults = append(h.httpFaults[:i:i], h.httpFaults[i+1:]...)
			}
		}
		return &got
	}
	return nil
}

func (h *Hub) msgID() string {
	h.mu.Lock()
	defer h.mu.Unlock()
	h.nextMsg++
	return fmt.Sprintf("h%d", h.nextMsg)
}

// waitFor blocks until cond holds (checked under the lock) or the timeout
// passes; it returns whether cond held.
func (h *Hub) waitFor(timeout time.Duration, cond func() bool) bool {
	deadline := time.Now().Add(timeout)
	for {
		h.mu.Lock()
		ok := cond()
		ch := h.changed
		h.mu.Unlock()
		if ok {
			return true
		}
		left := time.Until(deadline)
		if left <= 0 {
			return false
		}
		t := time.NewTimer(left)
		select {
		case <-ch:
			t.Stop()
		case <-t.C:
		}
	}
}

// Persistence: nodes with credential hashes, so that a restarted hub still
// knows its nodes. Written atomically, owner-only.
type savedState struct {
	Nodes []*Node `json:"nodes"`
}

func (h *Hub) saveLocked() {
	if h.opts.StateFile == "" {
		return
	}
	var st savedState
	for _, n := range h.nodes {
		st.Nodes = append(st.Nodes, n)
	}
	sort.Slice(st.Nodes, func(i, j int) bool { return st.Nodes[i].ID < st.Nodes[j].ID })
	b, err := json.MarshalIndent(st, "", "  ")
	if err != nil {
		h.log.Printf("save state: %v", err)
		return
	}
	if err := writeFileAtomic(h.opts.StateFile, b, 0o600); err != nil {
		h.log.Printf("save state: %v", err)
	}
}

func (h *Hub) loadState() error {
	if h.opts.StateFile == "" {
		return nil
	}
	b, err := os.ReadFile(h.opts.StateFile)
	if errors.Is(err, os.ErrNotExist) {
		return nil
	}
	if err != nil {
		return fmt.Errorf("read state: %w", err)
	}
	var st savedState
	if err := json.Unmarshal(b, &st); err != nil {
		return fmt.Errorf("decode state %s: %w", h.opts.StateFile, err)
	}
	h.mu.Lock()
	defer h.mu.Unlock()
	for _, n := range st.Nodes {
		if n != nil && n.ID != "" {
			h.nodes[n.ID] = n
		}
	}
	return nil
}

func writeFileAtomic(path string, data []byte, mode os.FileMode) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), filepath.Base(path)+".tmp*")
	if err != nil {
		return err
	}
	name := tmp.Name()
	defer os.Remove(name)
	if err := tmp.Chmod(mode); err != nil {
		tmp.Close()
		return err
	}
	if _, err := tmp.Write(data); err != nil {
		tmp.Close()
		return err
	}
	if err := tmp.Sync(); err != nil {
		tmp.Close()
		return err
	}
	if err := tmp.Close(); err != nil {
		return err
	}
	return os.Rename(name, path)
}

// bufferedResponse holds an answer built under the hub lock.
type bufferedResponse struct {
	header http.Header
	status int
	body   bytes.Buffer
}

func (b *bufferedResponse) Header() http.Header { return b.header }

func (b *bufferedResponse) WriteHeader(status int) {
	if b.status == 0 {
		b.status = status
	}
}

func (b *bufferedResponse) Write(p []byte) (int, error) {
	b.WriteHeader(http.StatusOK)
	return b.body.Write(p)
}

// lockBuffered takes the hub lock and points *w at a buffer; the returned
// function releases the lock and then sends the buffer, so that a slow
// client never holds the hub.
func (h *Hub) lockBuffered(w *http.ResponseWriter) func() {
	orig := *w
	buf := &bufferedResponse{header: http.Header{}}
	*w = buf
	h.mu.Lock()
	return func() {
		h.mu.Unlock()
		for k, v := range buf.header {
			orig.Header()[k] = v
		}
		if buf.status == 0 {
			buf.status = http.StatusOK
		}
		orig.WriteHeader(buf.status)
		_, _ = orig.Write(buf.body.Bytes())
	}
}
