package main

// Enrollment with one-time tokens, the device-code flow, and the
// bearer-authenticated catalog and account answers.

import (
	"encoding/base64"
	"encoding/json"
	"fmt"
	"html"
	"io"
	"net/http"
	"sort"
	"strings"
	"time"
)

const maxRequestBody = 1 << 20

type deviceCode struct {
	DeviceCode string    `json:"-"`
	UserCode   string    `json:"user_code"`
	State      string    `json:"state"` // pending, approved, denied
	NodeID     string    `json:"node_id,omitempty"`
	Created    time.Time `json:"created"`
	Expires    time.Time `json:"expires"`
	Polls      int       `json:"polls"`
	publicKey  string
	credential string // handed out on every approved poll until expiry
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	b, err := marshalJSON(v)
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_, _ = w.Write(append(b, '\n'))
}

func readJSON(r *http.Request, v any) error {
	body, err := io.ReadAll(io.LimitReader(r.Body, maxRequestBody+1))
	if err != nil {
		return err
	}
	if len(body) > maxRequestBody {
		return fmt.Errorf("request body over %d bytes", maxRequestBody)
	}
	return json.Unmarshal(body, v)
}

func validPublicKey(pk string) bool {
	b, err := base64.StdEncoding.DecodeString(pk)
	return err == nil && len(b) == 32
}

// redactedEnroll is what the event record keeps of an enrollment request:
// everything but the token.
func redactedEnroll(req EnrollRequest) EnrollRequest {
	if req.EnrollmentToken != "" {
		req.EnrollmentToken = "<redacted>"
	}
	return req
}

func (h *Hub) handleEnroll(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	var req EnrollRequest
	if err := readJSON(r, &req); err != nil {
		h.record(Event{Type: "enroll_rejected", Error: "bad body: " + err.Error()})
		http.Error(w, "invalid request body", http.StatusBadRequest)
		return
	}
	if !validPublicKey(req.PublicKey) {
		h.record(Event{Type: "enroll_rejected", Error: "invalid public key", Detail: redactedEnroll(req)})
		http.Error(w, "invalid public key", http.StatusBadRequest)
		return
	}
	h.mu.Lock()
	key := hashSecret(req.EnrollmentToken)
	if req.EnrollmentToken == "" || !h.tokens[key] {
		h.recordLocked(Event{Type: "enroll_rejected", Error: "invalid or used enrollment token", Detail: redactedEnroll(req)}, time.Now())
		h.mu.Unlock()
		http.Error(w, "invalid or already used enrollment token", http.StatusUnauthorized)
		return
	}
	delete(h.tokens, key)
	n := h.nodeByPublicKeyLocked(req.PublicKey)
	if n == nil {
		n = h.newNodeLocked("", req.PublicKey)
	}
	cred := newCredential()
	h.issueCredentialLocked(n, cred, true)
	hb := h.planLocked(n.ID, false, false).heartbeatMS
	h.recordLocked(Event{Type: "enrolled", Node: n.ID, Detail: redactedEnroll(req)}, time.Now())
	h.mu.Unlock()
	h.log.Printf("node %s enrolled with a token", n.ID)
	writeJSON(w, http.StatusOK, EnrollResponse{NodeID: n.ID, Credential: cred, HeartbeatMS: hb})
}

func newUserCode() string {
	const alphabet = "BCDFGHJKLMNPQRSTVWXZ"
	b := []byte(randomHex(8))
	out := make([]byte, 0, 9)
	for i := 0; i < 8; i++ {
		if i == 4 {
			out = append(out, '-')
		}
		out = append(out, alphabet[int(b[i])%len(alphabet)])
	}
	return string(out)
}

func baseURL(r *http.Request) string {
	scheme := "http"
	if r.TLS != nil {
		scheme = "https"
	}
	return scheme + "://" + r.Host
}

func (h *Hub) handleDeviceCode(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	var req DeviceCodeRequest
	if err := readJSON(r, &req); err != nil {
		http.Error(w, "invalid request body", http.StatusBadRequest)
		return
	}
	if !validPublicKey(req.PublicKey) {
		http.Error(w, "invalid public key", http.StatusBadRequest)
		return
	}
	now := time.Now()
	d := &deviceCode{
		DeviceCode: "dc_" + randomHex(16),
		UserCode:   newUserCode(),
		State:      "pending",
		Created:    now,
		Expires:    now.Add(time.Duration(h.opts.DeviceExpiry) * time.Second),
		publicKey:  req.PublicKey,
	}
	h.mu.Lock()
	h.devices[d.DeviceCode] = d
	h.recordLocked(Event{Type: "device_code", Detail: map[string]any{"user_code": d.UserCode, "request": req}}, now)
	h.mu.Unlock()
	uri := baseURL(r) + "/device"
	writeJSON(w, http.StatusOK, DeviceCodeResponse{
		DeviceCode:              d.DeviceCode,
		UserCode:                d.UserCode,
		VerificationURI:         uri,
		VerificationURIComplete: uri + "?user_code=" + d.UserCode,
		IntervalSeconds:         h.opts.DeviceInterval,
		ExpiresInSeconds:        h.opts.DeviceExpiry,
	})
}

// decideLocked approves or denies a pending code; approval creates (or
// re-keys) the node and a credential for it.
func (h *Hub) decideLocked(d *deviceCode, approve bool, by string) {
	if d.State != "pending" {
		return
	}
	if !approve {
		d.State = "denied"
		h.recordLocked(Event{Type: "device_denied", Detail: map[string]string{"user_code": d.UserCode, "by": by}}, time.Now())
		return
	}
	n := h.nodeByPublicKeyLocked(d.publicKey)
	if n == nil {
		n = h.newNodeLocked("", d.publicKey)
	}
	d.credential = newCredential()
	h.issueCredentialLocked(n, d.credential, true)
	d.State, d.NodeID = "approved", n.ID
	h.recordLocked(Event{Type: "device_approved", Node: n.ID, Detail: map[string]string{"user_code": d.UserCode, "by": by}}, time.Now())
}

func (h *Hub) handleDeviceToken(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	var req DeviceTokenRequest
	if err := readJSON(r, &req); err != nil {
		http.Error(w, "invalid request body", http.StatusBadRequest)
		return
	}
	now := time.Now()
	defer h.lockBuffered(&w)()
	h.expireDevicesLocked(now)
	d := h.devices[req.DeviceCode]
	if d == nil {
		http.Error(w, "unknown device code", http.StatusBadRequest)
		return
	}
	d.Polls++
	if now.After(d.Expires) {
		h.recordLocked(Event{Type: "device_poll", Detail: map[string]any{"user_code": d.UserCode, "status": h.opts.DeviceExpiredStatus, "expired": true}}, now)
		writeJSON(w, http.StatusOK, DeviceTokenResponse{Status: h.opts.DeviceExpiredStatus})
		return
	}
	if d.State == "pending" && h.opts.DeviceAuto != "" && now.Sub(d.Created) >= h.opts.DeviceAutoAfter {
		h.decideLocked(d, h.opts.DeviceAuto == "approve", "auto")
	}
	resp := DeviceTokenResponse{Status: d.State}
	if d.State == "approved" {
		resp.NodeID, resp.Credential = d.NodeID, d.credential
		resp.HeartbeatMS = h.planLocked(d.NodeID, false, false).heartbeatMS
	}
	h.recordLocked(Event{Type: "device_poll", Node: d.NodeID, Detail: map[string]any{"user_code": d.UserCode, "status": d.State}}, now)
	writeJSON(w, http.StatusOK, resp)
}

// expireDevicesLocked forgets codes (and the credentials they hold) a while
// after they expired; expired codes stay answerable for a minute.
func (h *Hub) expireDevicesLocked(now time.Time) {
	for k, d := range h.devices {
		if now.Sub(d.Expires) > time.Minute {
			delete(h.devices, k)
		}
	}
}

func (h *Hub) findDeviceLocked(userCode string) *deviceCode {
	var newest *deviceCode
	for _, d := range h.devices {
		if userCode != "" {
			if strings.EqualFold(d.UserCode, userCode) {
				return d
			}
			continue
		}
		if d.State == "pending" && (newest == nil || d.Created.After(newest.Created)) {
			newest = d
		}
	}
	return newest
}

func (h *Hub) listDevices() []*deviceCode {
	h.mu.Lock()
	defer h.mu.Unlock()
	out := make([]*deviceCode, 0, len(h.devices))
	for _, d := range h.devices {
		c := *d
		out = append(out, &c)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].Created.Before(out[j].Created) })
	return out
}

// The verification page the agent sends the owner to.
func (h *Hub) handleDevicePage(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodPost {
		code := r.FormValue("user_code")
		approve := r.FormValue("action") == "approve"
		h.mu.Lock()
		d := h.findDeviceLocked(code)
		if d != nil && code != "" {
			h.decideLocked(d, approve, "page")
		}
		h.mu.Unlock()
		if d == nil || code == "" {
			http.Error(w, "unknown code", http.StatusNotFound)
			return
		}
		fmt.Fprintf(w, "<!doctype html><p>Code %s: %s.</p>\n", html.EscapeString(d.UserCode), html.EscapeString(d.State))
		return
	}
	code := html.EscapeString(r.URL.Query().Get("user_code"))
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	fmt.Fprintf(w, `<!doctype html><title>Add a machine</title>
<form method="post" action="/device"><p>Code: <input name="user_code" value="%s"></p>
<button name="action" value="approve">Approve</button> <button name="action" value="deny">Deny</button></form>
`, code)
}

// nodeFromBearer authenticates a plain HTTP call of a node.
func (h *Hub) nodeFromBearer(w http.ResponseWriter, r *http.Request) *Node {
	n := h.authenticate(bearerToken(r))
	if n == nil {
		http.Error(w, "invalid credential", http.StatusUnauthorized)
	}
	return n
}

// serveNodeDocument answers a node's GET of one of its documents: it checks
// the method and the credential, records the call as an event of the given
// type and writes the document an operator set for the node, or else the one
// build makes. override and build run under the hub lock.
func (h *Hub) serveNodeDocument(w http.ResponseWriter, r *http.Request, event string,
	override func(n *Node) json.RawMessage, build func(n *Node) any) {
	if r.Method != http.MethodGet && r.Method != http.MethodHead {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	n := h.nodeFromBearer(w, r)
	if n == nil {
		return
	}
	defer h.lockBuffered(&w)()
	h.recordLocked(Event{Type: event, Node: n.ID}, time.Now())
	if doc := override(n); doc != nil {
		w.Header().Set("Content-Type", "application/json")
		_, _ = w.Write(append(append([]byte(nil), doc...), '\n'))
		return
	}
	writeJSON(w, http.StatusOK, build(n))
}

func (h *Hub) handleCatalog(w http.ResponseWriter, r *http.Request) {
	h.serveNodeDocument(w, r, "catalog", func(n *Node) json.RawMessage { return n.catalogOverride }, h.catalogLocked)
}

// catalogLocked is the catalog as the node sees it: the hub's offer and the
// node's models matched against it.
func (h *Hub) catalogLocked(n *Node) any {
	cat := NodeCatalog{Data: []ModelView{}, Offered: append([]OfferedModel{}, h.catalog...)}
	for _, m := range n.lastModels {
		v := ModelView{LocalID: m.ID, DisplayName: m.ID, Loaded: nodeHasLoaded(n, m.ID)}
		for _, o := range h.catalog {
			if o.CanonicalID == m.ID {
				v.CanonicalID, v.DisplayName, v.Valid = o.CanonicalID, o.DisplayName, true
			}
		}
		cat.Data = append(cat.Data, v)
	}
	return cat
}

func (h *Hub) handleAccount(w http.ResponseWriter, r *http.Request) {
	h.serveNodeDocument(w, r, "account", func(n *Node) json.RawMessage { return n.accountOverride },
		func(n *Node) any {
			earned := n.jobsDone * h.opts.EarnMicrosPerJob
			return AccountInfo{NodeID: n.ID, Currency: "USD", EarnedTodayMicros: earned, EarnedTotalMicros: earned}
		})
}
