package main

// The admin API under /admin/: what tests use to script the hub, inject
// faults, dispatch jobs and read back everything nodes sent. README.md
// documents it.

import (
	"context"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"sort"
	"strconv"
	"strings"
	"time"
)

const maxAdminBody = 64 << 20

func readAdminJSON(r *http.Request, v any) error {
	body, err := io.ReadAll(io.LimitReader(r.Body, maxAdminBody+1))
	if err != nil {
		return err
	}
	if len(body) > maxAdminBody {
		return fmt.Errorf("request body over %d bytes", maxAdminBody)
	}
	if len(strings.TrimSpace(string(body))) == 0 {
		return nil
	}
	return json.Unmarshal(body, v)
}

func adminError(w http.ResponseWriter, status int, msg string) {
	writeJSON(w, status, map[string]string{"error": msg})
}

func queryDuration(r *http.Request, key string) time.Duration {
	ms, _ := strconv.ParseInt(r.URL.Query().Get(key), 10, 64)
	return time.Duration(ms) * time.Millisecond
}

func (h *Hub) handleAdmin(w http.ResponseWriter, r *http.Request) {
	parts := strings.Split(strings.Trim(strings.TrimPrefix(r.URL.Path, "/admin"), "/"), "/")
	m := r.Method
	route := func(method string, n int, first string) bool {
		return m == method && len(parts) == n && parts[0] == first
	}
	switch {
	case route("GET", 1, "state"):
		h.adminState(w)
	case route("POST", 1, "tokens"):
		h.adminTokens(w, r)
	case route("GET", 1, "device"):
		writeJSON(w, http.StatusOK, map[string]any{"codes": h.listDevices()})
	case route("POST", 2, "device") && (parts[1] == "approve" || parts[1] == "deny"):
		h.adminDecide(w, r, parts[1] == "approve")
	case route("GET", 1, "nodes"):
		h.adminNodes(w)
	case route("POST", 1, "nodes"):
		h.adminCreateNode(w, r)
	case route("GET", 2, "nodes"):
		h.adminNode(w, parts[1])
	case len(parts) == 3 && parts[0] == "nodes":
		h.adminNodeAction(w, r, parts[1], parts[2])
	case route("POST", 1, "jobs"):
		h.adminDispatch(w, r)
	case route("GET", 1, "jobs"):
		h.adminJobs(w, r)
	case route("GET", 2, "jobs"):
		h.adminJob(w, r, parts[1])
	case route("POST", 3, "jobs") && parts[2] == "reset":
		h.mu.Lock()
		j := h.jobs[parts[1]]
		h.mu.Unlock()
		if j == nil {
			adminError(w, http.StatusNotFound, "unknown job")
			return
		}
		h.resetJob(j, "admin")
		writeJSON(w, http.StatusOK, j.snapshot(false))
	case route("GET", 1, "events"):
		h.adminEvents(w, r, "", nil)
	case route("DELETE", 1, "records"):
		h.adminClear(w)
	case route("PUT", 1, "catalog"):
		var cat []OfferedModel
		if err := readAdminJSON(r, &cat); err != nil {
			adminError(w, http.StatusBadRequest, err.Error())
			return
		}
		h.mu.Lock()
		h.catalog = cat
		h.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]any{"catalog": cat})
	case route("POST", 2, "faults") && parts[1] == "http":
		var f HTTPFault
		if err := readAdminJSON(r, &f); err != nil || f.Path == "" {
			adminError(w, http.StatusBadRequest, "need a fault with a path")
			return
		}
		h.mu.Lock()
		h.httpFaults = append(h.httpFaults, &f)
		h.mu.Unlock()
		writeJSON(w, http.StatusOK, f)
	case route("DELETE", 2, "faults") && parts[1] == "http":
		h.mu.Lock()
		h.httpFaults = nil
		h.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]bool{"cleared": true})
	default:
		adminError(w, http.StatusNotFound, "no such admin route: "+m+" "+r.URL.Path)
	}
}

func (h *Hub) adminState(w http.ResponseWriter) {
	defer h.lockBuffered(&w)()
	conns := make([]map[string]any, 0, len(h.conns))
	for _, c := range h.conns {
		conns = append(conns, map[string]any{"conn": c.ID, "node_id": c.NodeID, "remote": c.Remote, "registered": c.isRegistered(), "started": c.Started.UTC()})
	}
	sort.Slice(conns, func(i, j int) bool { return conns[i]["conn"].(int64) < conns[j]["conn"].(int64) })
	running := 0
	for _, j := range h.jobs {
		if !j.ended() {
			running++
		}
	}
	writeJSON(w, http.StatusOK, map[string]any{
		"urls": h.urls, "started": h.startedAt.UTC(), "nodes": len(h.nodes), "connections": conns,
		"jobs": len(h.jobs), "jobs_running": running, "last_seq": h.nextSeq, "unused_tokens": len(h.tokens),
	})
}

func (h *Hub) adminTokens(w http.ResponseWriter, r *http.Request) {
	var req struct {
		Token string `json:"token"`
		Count int    `json:"count"`
	}
	if err := readAdminJSON(r, &req); err != nil {
		adminError(w, http.StatusBadRequest, err.Error())
		return
	}
	var out []string
	if req.Token != "" {
		out = append(out, req.Token)
	}
	for len(out) < req.Count || len(out) == 0 {
		out = append(out, "et_"+randomHex(16))
	}
	for _, t := range out {
		h.addToken(t)
	}
	h.record(Event{Type: "tokens_created", Detail: map[string]int{"count": len(out)}})
	writeJSON(w, http.StatusOK, map[string]any{"tokens": out})
}

func (h *Hub) adminDecide(w http.ResponseWriter, r *http.Request, approve bool) {
	var req struct {
		UserCode string `json:"user_code"`
	}
	if err := readAdminJSON(r, &req); err != nil {
		adminError(w, http.StatusBadRequest, err.Error())
		return
	}
	defer h.lockBuffered(&w)()
	d := h.findDeviceLocked(req.UserCode)
	if d == nil {
		adminError(w, http.StatusNotFound, "no such pending code")
		return
	}
	if d.State != "pending" {
		adminError(w, http.StatusConflict, "code is "+d.State)
		return
	}
	h.decideLocked(d, approve, "admin")
	writeJSON(w, http.StatusOK, map[string]string{"user_code": d.UserCode, "state": d.State, "node_id": d.NodeID})
}

func (h *Hub) nodeViewLocked(n *Node) map[string]any {
	v := map[string]any{"node_id": n.ID, "public_key": n.PublicKey, "created": n.Created, "credentials": len(n.Creds), "connected": n.conn != nil, "jobs_done": n.jobsDone}
	if c := n.conn; c != nil {
		v["conn"] = c.ID
		v["registered"] = c.isRegistered()
		v["connected_since"] = c.Started.UTC()
	}
	if n.lastRegister != nil {
		v["last_register"] = n.lastRegister
	}
	if n.lastHeartbeat != nil {
		v["last_heartbeat"] = n.lastHeartbeat
	}
	v["models"] = n.lastModels
	if s := h.scripts[n.ID]; s != nil {
		v["script"] = s
	}
	return v
}

func (h *Hub) adminNodes(w http.ResponseWriter) {
	defer h.lockBuffered(&w)()
	ids := make([]string, 0, len(h.nodes))
	for id := range h.nodes {
		ids = append(ids, id)
	}
	sort.Strings(ids)
	out := make([]map[string]any, 0, len(ids))
	for _, id := range ids {
		out = append(out, h.nodeViewLocked(h.nodes[id]))
	}
	writeJSON(w, http.StatusOK, map[string]any{"nodes": out, "default_script": h.scripts["*"]})
}

func (h *Hub) adminNode(w http.ResponseWriter, id string) {
	defer h.lockBuffered(&w)()
	n := h.nodes[id]
	if n == nil {
		adminError(w, http.StatusNotFound, "unknown node")
		return
	}
	writeJSON(w, http.StatusOK, h.nodeViewLocked(n))
}

// adminCreateNode provisions a node directly, for agents whose credential
// files a test writes itself.
func (h *Hub) adminCreateNode(w http.ResponseWriter, r *http.Request) {
	var req struct {
		NodeID     string `json:"node_id"`
		Credential string `json:"credential"`
		PublicKey  string `json:"public_key"`
	}
	if err := readAdminJSON(r, &req); err != nil {
		adminError(w, http.StatusBadRequest, err.Error())
		return
	}
	if req.Credential == "" {
		req.Credential = newCredential()
	}
	h.mu.Lock()
	n := h.newNodeLocked(req.NodeID, req.PublicKey)
	h.issueCredentialLocked(n, req.Credential, true)
	h.recordLocked(Event{Type: "node_created", Node: n.ID}, time.Now())
	h.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]string{"node_id": n.ID, "credential": req.Credential})
}

func (h *Hub) adminNodeAction(w http.ResponseWriter, r *http.Request, id, action string) {
	m := r.Method
	switch {
	case action == "script" && m == "POST":
		h.adminScript(w, r, id)
	case action == "script" && m == "DELETE":
		h.mu.Lock()
		h.scripts[id] = &Script{}
		h.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]bool{"cleared": true})
	case action == "faults" && m == "POST":
		var f Fault
		if err := readAdminJSON(r, &f); err != nil || f.Kind == "" {
			adminError(w, http.StatusBadRequest, "need a fault with a kind")
			return
		}
		if f.On == "" {
			f.On = "heartbeat"
		}
		h.mu.Lock()
		s := h.scriptLocked(id)
		s.Faults = append(s.Faults, &f)
		h.mu.Unlock()
		writeJSON(w, http.StatusOK, f)
	case action == "faults" && m == "DELETE":
		h.mu.Lock()
		h.scriptLocked(id).Faults = nil
		h.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]bool{"cleared": true})
	case action == "update" && m == "POST":
		// One update directive, in the next heartbeat acknowledgement only.
		var d UpdateDirective
		if err := readAdminJSON(r, &d); err != nil || d.TargetVersion == "" {
			adminError(w, http.StatusBadRequest, "need a target_version")
			return
		}
		h.mu.Lock()
		s := h.scriptLocked(id)
		s.Update, s.UpdateOnce = &d, true
		h.recordLocked(Event{Type: "script_changed", Node: id, Detail: s}, time.Now())
		h.mu.Unlock()
		writeJSON(w, http.StatusOK, d)
	case action == "registrations" && m == "GET":
		h.adminEvents(w, r, id, []string{"register"})
	case action == "heartbeats" && m == "GET":
		h.adminEvents(w, r, id, []string{"heartbeat"})
	default:
		h.adminNodeLive(w, r, id, action)
	}
}

// adminNodeLive handles the actions that need the node itself.
func (h *Hub) adminNodeLive(w http.ResponseWriter, r *http.Request, id, action string) {
	h.mu.Lock()
	n := h.nodes[id]
	var c *Conn
	if n != nil {
		c = n.conn
	}
	h.mu.Unlock()
	if n == nil {
		adminError(w, http.StatusNotFound, "unknown node")
		return
	}
	switch {
	case action == "rotate" && r.Method == "POST":
		var req struct {
			Credential string `json:"credential"`
			Kick       bool   `json:"kick"`
		}
		if err := readAdminJSON(r, &req); err != nil {
			adminError(w, http.StatusBadRequest, err.Error())
			return
		}
		if req.Credential == "" {
			req.Credential = newCredential()
		}
		h.mu.Lock()
		n.pendingCred = req.Credential
		// Valid at once: the node may use it as soon as it has stored it.
		h.issueCredentialLocked(n, req.Credential, false)
		h.mu.Unlock()
		if req.Kick && c != nil {
			c.kill("admin rotate kick")
		}
		writeJSON(w, http.StatusOK, map[string]any{"node_id": id, "credential": req.Credential, "kicked": req.Kick && c != nil})
	case action == "close" && r.Method == "POST":
		var req struct {
			Mode string `json:"mode"`
		}
		_ = readAdminJSON(r, &req)
		if c == nil {
			adminError(w, http.StatusConflict, "node is not connected")
			return
		}
		switch req.Mode {
		case "graceful":
			c.mu.Lock()
			c.closeNote = "admin close graceful"
			c.mu.Unlock()
			_ = c.ws.closeGraceful()
		case "goaway":
			c.mu.Lock()
			c.closeNote = "admin go-away"
			sess := c.sess
			c.mu.Unlock()
			if sess != nil {
				_ = sess.GoAway()
			}
			c.kill("")
		default:
			c.kill("admin close abrupt")
		}
		writeJSON(w, http.StatusOK, map[string]any{"closed": c.ID})
	case action == "inject" && r.Method == "POST":
		var req struct {
			B64 string `json:"b64"`
		}
		if err := readAdminJSON(r, &req); err != nil {
			adminError(w, http.StatusBadRequest, err.Error())
			return
		}
		b, err := base64.StdEncoding.DecodeString(req.B64)
		if err != nil || c == nil {
			adminError(w, http.StatusBadRequest, "need base64 bytes and a connected node")
			return
		}
		err = c.ws.inject(b)
		h.record(Event{Type: "fault", Node: id, Conn: c.ID, Detail: map[string]any{"kind": "inject", "bytes": len(b)}})
		writeJSON(w, http.StatusOK, map[string]any{"injected": len(b), "error": errText(err)})
	case (action == "account" || action == "catalog") && r.Method == "PUT":
		body, err := io.ReadAll(io.LimitReader(r.Body, maxRequestBody))
		if err != nil {
			adminError(w, http.StatusBadRequest, err.Error())
			return
		}
		var raw json.RawMessage
		trimmed := strings.TrimSpace(string(body))
		if trimmed != "" && trimmed != "null" {
			raw = json.RawMessage(trimmed)
		}
		h.mu.Lock()
		if action == "account" {
			n.accountOverride = raw
		} else {
			n.catalogOverride = raw
		}
		h.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]bool{"set": raw != nil})
	default:
		adminError(w, http.StatusNotFound, "no such node action: "+r.Method+" "+action)
	}
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

// adminScript changes the named parts of a node's script; a key set to
// null clears that part.
func (h *Hub) adminScript(w http.ResponseWriter, r *http.Request, id string) {
	var req map[string]json.RawMessage
	if err := readAdminJSON(r, &req); err != nil {
		adminError(w, http.StatusBadRequest, err.Error())
		return
	}
	defer h.lockBuffered(&w)()
	s := h.scriptLocked(id)
	next := *s
	isNull := func(v json.RawMessage) bool { return strings.TrimSpace(string(v)) == "null" }
	var err error
	for k, v := range req {
		switch k {
		case "heartbeat_ms":
			next.HeartbeatMS = nil
			if !isNull(v) {
				next.HeartbeatMS = new(int64)
				err = json.Unmarshal(v, next.HeartbeatMS)
			}
		case "accepted":
			next.Accepted = nil
			if !isNull(v) {
				next.Accepted = new(bool)
				err = json.Unmarshal(v, next.Accepted)
			}
		case "reason":
			err = json.Unmarshal(v, &next.Reason)
		case "config_overrides":
			next.ConfigOverrides = nil
			err = json.Unmarshal(v, &next.ConfigOverrides)
		case "echo_credential":
			err = json.Unmarshal(v, &next.EchoCredential)
		case "config":
			next.Config = nil
			if !isNull(v) {
				next.Config = &NodeConfig{}
				err = json.Unmarshal(v, next.Config)
			}
		case "config_once":
			err = json.Unmarshal(v, &next.ConfigOnce)
		case "desired":
			next.Desired, next.DesiredSet = nil, !isNull(v)
			if next.DesiredSet {
				err = json.Unmarshal(v, &next.Desired)
			}
		case "desired_once":
			err = json.Unmarshal(v, &next.DesiredOnce)
		case "update":
			next.Update = nil
			if !isNull(v) {
				next.Update = &UpdateDirective{}
				err = json.Unmarshal(v, next.Update)
			}
		case "update_once":
			err = json.Unmarshal(v, &next.UpdateOnce)
		default:
			err = fmt.Errorf("unknown script key %q", k)
		}
		if err != nil {
			adminError(w, http.StatusBadRequest, fmt.Sprintf("%s: %v", k, err))
			return
		}
	}
	*s = next
	h.recordLocked(Event{Type: "script_changed", Node: id, Detail: s}, time.Now())
	writeJSON(w, http.StatusOK, s)
}

type dispatchRequest struct {
	NodeID   string    `json:"node_id"`
	Dispatch *Dispatch `json:"dispatch"`
	FrameB64 string    `json:"frame_b64"`
	Envelope *struct {
		Type       string `json:"type"`
		PayloadRaw string `json:"payload_raw"`
	} `json:"envelope"`
	Options JobOptions `json:"options"`
	WaitMS  int64      `json:"wait_ms"`
}

func (h *Hub) adminDispatch(w http.ResponseWriter, r *http.Request) {
	var req dispatchRequest
	if err := readAdminJSON(r, &req); err != nil {
		adminError(w, http.StatusBadRequest, err.Error())
		return
	}
	spec := jobSpec{NodeID: req.NodeID, Dispatch: req.Dispatch, Source: "admin", Options: req.Options}
	switch {
	case req.FrameB64 != "":
		b, err := base64.StdEncoding.DecodeString(req.FrameB64)
		if err != nil {
			adminError(w, http.StatusBadRequest, "frame_b64: "+err.Error())
			return
		}
		spec.RawFrame = b
	case req.Envelope != nil:
		// Exactly this envelope, valid or not, as one control frame.
		body := fmt.Sprintf(`{"type":%s,"id":"","ts":%d`, mustJSON(req.Envelope.Type), time.Now().Unix())
		if req.Envelope.PayloadRaw != "" {
			body += `,"payload":` + req.Envelope.PayloadRaw
		}
		spec.RawFrame = encodeFrame(kindControl, []byte(body+"}"))
	case req.Dispatch == nil:
		adminError(w, http.StatusBadRequest, "need dispatch, envelope or frame_b64")
		return
	}
	j, err := h.startJob(spec)
	if j == nil {
		adminError(w, http.StatusServiceUnavailable, err.Error())
		return
	}
	if err == nil {
		go h.runJob(context.Background(), j, nil)
	}
	if req.WaitMS > 0 {
		t := time.NewTimer(time.Duration(req.WaitMS) * time.Millisecond)
		defer t.Stop()
		select {
		case <-j.done:
		case <-t.C:
		}
	}
	writeJSON(w, http.StatusOK, j.snapshot(req.WaitMS > 0))
}

func (h *Hub) adminJobs(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	frames := q.Get("frames") == "1"
	h.mu.Lock()
	list := make([]*Job, 0, len(h.jobOrder))
	for _, id := range h.jobOrder {
		j := h.jobs[id]
		if q.Get("node") != "" && j.NodeID != q.Get("node") {
			continue
		}
		list = append(list, j)
	}
	h.mu.Unlock()
	out := make([]map[string]any, 0, len(list))
	for _, j := range list {
		out = append(out, j.snapshot(frames))
	}
	writeJSON(w, http.StatusOK, map[string]any{"jobs": out})
}

func (h *Hub) adminJob(w http.ResponseWriter, r *http.Request, id string) {
	h.mu.Lock()
	j := h.jobs[id]
	h.mu.Unlock()
	if j == nil {
		adminError(w, http.StatusNotFound, "unknown job")
		return
	}
	if d := queryDuration(r, "wait_ms"); d > 0 {
		t := time.NewTimer(d)
		defer t.Stop()
		select {
		case <-j.done:
		case <-t.C:
		}
	}
	writeJSON(w, http.StatusOK, j.snapshot(true))
}

// adminEvents lists events after "since", filtered by type (comma
// separated), node and job. With wait_ms it waits until at least "min"
// (default 1) events match.
func (h *Hub) adminEvents(w http.ResponseWriter, r *http.Request, node string, types []string) {
	q := r.URL.Query()
	since, _ := strconv.ParseInt(q.Get("since"), 10, 64)
	if node == "" {
		node = q.Get("node")
	}
	if t := q.Get("type"); t != "" {
		types = strings.Split(t, ",")
	}
	job := q.Get("job")
	min, _ := strconv.Atoi(q.Get("min"))
	if min <= 0 {
		min = 1
	}
	match := func(e *Event) bool {
		if e.Seq <= since || (node != "" && e.Node != node) || (job != "" && e.Job != job) {
			return false
		}
		if len(types) == 0 {
			return true
		}
		for _, t := range types {
			if e.Type == t {
				return true
			}
		}
		return false
	}
	var out []Event
	collect := func() bool {
		out = out[:0]
		for i := range h.events {
			if match(&h.events[i]) {
				out = append(out, h.events[i])
			}
		}
		return len(out) >= min
	}
	wait := queryDuration(r, "wait_ms")
	ok := h.waitFor(wait, collect)
	h.mu.Lock()
	last := h.nextSeq
	h.mu.Unlock()
	if out == nil {
		out = []Event{}
	}
	writeJSON(w, http.StatusOK, map[string]any{"events": out, "last_seq": last, "timed_out": wait > 0 && !ok})
}

// adminClear forgets recorded events and finished jobs; nodes, scripts and
// live jobs stay.
func (h *Hub) adminClear(w http.ResponseWriter) {
	defer h.lockBuffered(&w)()
	h.events = nil
	order := h.jobOrder[:0]
	for _, id := range h.jobOrder {
		if h.jobs[id].ended() {
			delete(h.jobs, id)
		} else {
			order = append(order, id)
		}
	}
	h.jobOrder = order
	writeJSON(w, http.StatusOK, map[string]any{"cleared": true, "last_seq": h.nextSeq})
}
