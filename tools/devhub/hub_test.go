package main

// The hub driven by a minimal node written here against the same yamux the
// hub uses: enrollment, registration, scripted acknowledgements, jobs
// through the OpenAI front, resets and control-stream faults.

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"errors"
	"io"
	"log"
	"net/http"
	"net/http/httptest"
	"runtime"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

const testPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="

type testHub struct {
	t   testing.TB
	hub *Hub
	srv *httptest.Server
}

func newTestHub(t testing.TB) *testHub {
	h := NewHub(Options{HeartbeatMS: 10000, DeviceInterval: 1, DeviceExpiry: 60, DeviceExpiredStatus: "denied",
		EarnMicrosPerJob: 1000, JobTimeout: time.Minute, Logger: log.New(io.Discard, "", 0)})
	srv := httptest.NewServer(h.routes())
	t.Cleanup(srv.Close)
	return &testHub{t: t, hub: h, srv: srv}
}

// call makes an HTTP call and decodes a JSON answer into out (when given).
func (th *testHub) call(method, path, bearer string, body any, out any) int {
	th.t.Helper()
	var rd io.Reader
	if body != nil {
		rd = bytes.NewReader(mustJSON(body))
	}
	req, _ := http.NewRequest(method, th.srv.URL+path, rd)
	if bearer != "" {
		req.Header.Set("Authorization", "Bearer "+bearer)
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		th.t.Fatal(err)
	}
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	if out != nil && resp.StatusCode == 200 {
		if err := json.Unmarshal(b, out); err != nil {
			th.t.Fatalf("%s %s: %v in %s", method, path, err, b)
		}
	}
	return resp.StatusCode
}

func (th *testHub) enroll() EnrollResponse {
	th.t.Helper()
	var tok struct{ Tokens []string }
	th.call("POST", "/admin/tokens", "", map[string]any{}, &tok)
	var resp EnrollResponse
	if st := th.call("POST", "/control/v1/enroll", "", EnrollRequest{EnrollmentToken: tok.Tokens[0], PublicKey: testPublicKey}, &resp); st != 200 {
		th.t.Fatalf("enroll status %d", st)
	}
	return resp
}

type testNode struct {
	t    testing.TB
	ws   *websocket.Conn
	sess *yamux.Session
	ctrl *yamux.Stream
	id   string
}

func (th *testHub) dial(cred string) (*testNode, int) {
	th.t.Helper()
	url := "ws" + strings.TrimPrefix(th.srv.URL, "http") + "/control/v1/connect"
	ws, resp, err := websocket.DefaultDialer.Dial(url, http.Header{"Authorization": {"Bearer " + cred}})
	if err != nil {
		if resp != nil {
			return nil, resp.StatusCode
		}
		th.t.Fatal(err)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	sess, err := yamux.Client(newWSConn(ws), cfg)
	if err != nil {
		th.t.Fatal(err)
	}
	ctrl, err := sess.OpenStream()
	if err != nil {
		th.t.Fatal(err)
	}
	n := &testNode{t: th.t, ws: ws, sess: sess, ctrl: ctrl}
	th.t.Cleanup(func() { sess.Close() })
	return n, 101
}

func (n *testNode) roundTrip(msgType string, payload any) (Envelope, error) {
	n.t.Helper()
	if err := writeControl(n.ctrl, msgType, "", payload, maxControlPayload); err != nil {
		return Envelope{}, err
	}
	_ = n.ctrl.SetReadDeadline(time.Now().Add(5 * time.Second))
	env, _, err := readControl(n.ctrl, maxControlPayload)
	return env, err
}

func (n *testNode) register(nodeID string) RegisterAckPayload {
	n.t.Helper()
	n.id = nodeID
	env, err := n.roundTrip(msgRegister, RegisterPayload{NodeID: nodeID, ProtocolVersion: 22, Models: []Model{{ID: "echo", Engine: "echo", Type: "chat", Loaded: true}}})
	if err != nil || env.Type != msgRegisterAck {
		n.t.Fatalf("register: %v %q", err, env.Type)
	}
	var ack RegisterAckPayload
	if err := json.Unmarshal(env.Payload, &ack); err != nil {
		n.t.Fatal(err)
	}
	return ack
}

func (n *testNode) heartbeat() HeartbeatAckPayload {
	n.t.Helper()
	env, err := n.roundTrip(msgHeartbeat, HeartbeatPayload{NodeID: n.id, Loaded: []string{"echo"}})
	if err != nil || env.Type != msgHeartbeatAck {
		n.t.Fatalf("heartbeat: %v %q", err, env.Type)
	}
	var ack HeartbeatAckPayload
	if err := json.Unmarshal(env.Payload, &ack); err != nil {
		n.t.Fatal(err)
	}
	return ack
}

// serveJobs answers every job stream with the frames that answer returns.
func (n *testNode) serveJobs(answer func(d Dispatch) [][]byte) {
	go func() {
		for {
			s, err := n.sess.AcceptStream()
			if err != nil {
				return
			}
			go func(s *yamux.Stream) {
				defer s.Close()
				d, err := readDispatch(s)
				if err != nil {
					return
				}
				for _, f := range answer(d) {
					if _, err := s.Write(f); err != nil {
						return
					}
				}
			}(s)
		}
	}()
}

// floodNextJob answers the next job with "piece" data frames, one every
// pause, until a write fails or max frames (no limit when 0) went out; the
// channel then carries the write error, or nil when none failed.
func (n *testNode) floodNextJob(pause time.Duration, max int) <-chan error {
	writeErr := make(chan error, 1)
	go func() {
		s, err := n.sess.AcceptStream()
		if err != nil {
			writeErr <- err
			return
		}
		_, _ = readDispatch(s)
		for i := 0; max == 0 || i < max; i++ {
			if _, err := s.Write(encodeFrame(kindData, []byte("piece"))); err != nil {
				writeErr <- err
				return
			}
			time.Sleep(pause)
		}
		writeErr <- nil
	}()
	return writeErr
}

func trailerFrame(t Trailer) []byte { return encodeFrame(kindTrailer, mustJSON(t)) }

func TestEnrollRegisterHeartbeatScript(t *testing.T) {
	th := newTestHub(t)
	en := th.enroll()
	if st := th.call("POST", "/control/v1/enroll", "", EnrollRequest{EnrollmentToken: "used-or-unknown", PublicKey: testPublicKey}, nil); st != 401 {
		t.Fatalf("unknown token: status %d", st)
	}
	if _, st := th.dial("wrong"); st != 401 {
		t.Fatalf("bad credential: status %d", st)
	}
	n, _ := th.dial(en.Credential)
	if ack := n.register(en.NodeID); !ack.Accepted || ack.HeartbeatMS != 10000 || ack.Credential != "" {
		t.Fatalf("ack %+v", ack)
	}

	th.call("POST", "/admin/nodes/"+en.NodeID+"/script", "", map[string]any{
		"config":  NodeConfig{Enabled: true, PausedUntil: 1700000100},
		"desired": []DesiredModel{{ID: "m1", DownloadRef: "http://127.0.0.1/m1.gguf"}},
		"update":  UpdateDirective{TargetVersion: "1.2.3"}, "update_once": true,
	}, nil)
	first, second := n.heartbeat(), n.heartbeat()
	if first.Config == nil || first.Config.PausedUntil != 1700000100 || len(first.Desired) != 1 || first.Update == nil {
		t.Fatalf("first ack %+v", first)
	}
	if second.Update != nil || second.Config == nil {
		t.Fatalf("update must be sent once, config every time: %+v", second)
	}

	var evs struct{ Events []Event }
	th.call("GET", "/admin/events?type=register,heartbeat&node="+en.NodeID, "", nil, &evs)
	if len(evs.Events) != 3 || evs.Events[0].Type != "register" || !strings.Contains(evs.Events[1].Raw, `"loaded":["echo"]`) {
		t.Fatalf("events %+v", evs.Events)
	}

	// Rotation: the next REGISTER_ACK carries the new credential; the old
	// one works until the new one has been used.
	var rot struct{ Credential string }
	th.call("POST", "/admin/nodes/"+en.NodeID+"/rotate", "", map[string]any{"kick": true}, &rot)
	n2, _ := th.dial(en.Credential)
	if ack := n2.register(en.NodeID); ack.Credential != rot.Credential {
		t.Fatalf("rotated credential not sent: %+v", ack)
	}
	// A once-only update waits for a heartbeat; a registration does not use it up.
	th.call("POST", "/admin/nodes/"+en.NodeID+"/script", "", map[string]any{"update": UpdateDirective{TargetVersion: "2.0.0"}, "update_once": true}, nil)
	var acks struct{ Events []Event }
	th.call("GET", "/admin/events?type=register_ack,credential_rotated", "", nil, &acks)
	last := acks.Events[len(acks.Events)-2]
	if strings.Contains(last.Raw, rot.Credential) || !strings.Contains(last.Raw, `"credential":"<redacted>"`) || acks.Events[len(acks.Events)-1].Type != "credential_rotated" {
		t.Fatalf("recorded ack %+v", acks.Events)
	}
	n3, _ := th.dial(rot.Credential)
	n3.register(en.NodeID)
	if hb := n3.heartbeat(); hb.Update == nil || hb.Update.TargetVersion != "2.0.0" {
		t.Fatalf("once-only update lost: %+v", hb)
	}
	if _, st := th.dial(en.Credential); st != 401 {
		t.Fatalf("old credential still accepted after the new one was used: %d", st)
	}
}

func TestDeviceFlowAndNodeCalls(t *testing.T) {
	th := newTestHub(t)
	var code DeviceCodeResponse
	th.call("POST", "/control/v1/device/code", "", DeviceCodeRequest{PublicKey: testPublicKey}, &code)
	if code.IntervalSeconds != 1 || !strings.HasSuffix(code.VerificationURIComplete, "/device?user_code="+code.UserCode) {
		t.Fatalf("code %+v", code)
	}
	var tok DeviceTokenResponse
	th.call("POST", "/control/v1/device/token", "", DeviceTokenRequest{DeviceCode: code.DeviceCode}, &tok)
	if tok.Status != "pending" || tok.Credential != "" {
		t.Fatalf("before approval %+v", tok)
	}
	if st := th.call("POST", "/admin/device/approve", "", map[string]string{"user_code": code.UserCode}, nil); st != 200 {
		t.Fatalf("approve: %d", st)
	}
	th.call("POST", "/control/v1/device/token", "", DeviceTokenRequest{DeviceCode: code.DeviceCode}, &tok)
	if tok.Status != "approved" || tok.NodeID == "" || tok.Credential == "" {
		t.Fatalf("after approval %+v", tok)
	}

	var cat NodeCatalog
	if st := th.call("GET", "/control/v1/catalog", tok.Credential, nil, &cat); st != 200 || cat.Data == nil || len(cat.Offered) == 0 {
		t.Fatalf("catalog %d %+v", st, cat)
	}
	var acct AccountInfo
	th.call("GET", "/control/v1/account", tok.Credential, nil, &acct)
	if acct.NodeID != tok.NodeID || acct.Currency == "" {
		t.Fatalf("account %+v", acct)
	}
	if st := th.call("GET", "/control/v1/account", "nope", nil, nil); st != 401 {
		t.Fatalf("account without credential: %d", st)
	}
	// An injected HTTP fault answers once, then the real handler does.
	th.call("POST", "/admin/faults/http", "", HTTPFault{Path: "/control/v1/account", Status: 503, Count: 1}, nil)
	if st := th.call("GET", "/control/v1/account", tok.Credential, nil, nil); st != 503 {
		t.Fatalf("fault: %d", st)
	}
	if st := th.call("GET", "/control/v1/account", tok.Credential, nil, nil); st != 200 {
		t.Fatalf("after fault: %d", st)
	}
}

func connectedNode(th *testHub) *testNode {
	en := th.enroll()
	n, _ := th.dial(en.Credential)
	n.register(en.NodeID)
	return n
}

func TestOpenAIFrontRelaysJobs(t *testing.T) {
	th := newTestHub(t)
	n := connectedNode(th)
	png := bytes.Repeat([]byte{0x89, 'P'}, 75000)
	n.serveJobs(func(d Dispatch) [][]byte {
		switch {
		case d.Kind == "chat" && d.Chat.Model == "fail":
			return [][]byte{trailerFrame(Trailer{RequestID: d.RequestID, Error: &JobError{Code: "not_ready", Message: "model not loaded"}})}
		case d.Kind == "chat":
			return [][]byte{encodeFrame(kindReasoning, []byte("think")), encodeFrame(kindData, []byte("Hel")),
				encodeFrame(kindKeepalive, nil), encodeFrame(kindData, []byte("lo <&>")),
				trailerFrame(Trailer{RequestID: d.RequestID, FinishReason: "stop"})}
		case d.Kind == "embeddings":
			return [][]byte{encodeFrame(kindData, []byte(`{"object":"list","data":[],"model":"e","usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}}`)),
				trailerFrame(Trailer{RequestID: d.RequestID, FinishReason: "stop"})}
		default:
			return [][]byte{encodeFrame(kindData, png[:65536]), encodeFrame(kindData, png[65536:131072]), encodeFrame(kindData, png[131072:]),
				trailerFrame(Trailer{RequestID: d.RequestID, FinishReason: "stop"})}
		}
	})

	post := func(path, body string) (int, []byte) {
		resp, err := http.Post(th.srv.URL+path, "application/json", strings.NewReader(body))
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		b, _ := io.ReadAll(resp.Body)
		return resp.StatusCode, b
	}

	st, body := post("/v1/chat/completions", `{"model":"echo","messages":[{"role":"user","content":"hi"}],"stream":true}`)
	var pieces, reasoning []string
	var finish string
	sc := bufio.NewScanner(bytes.NewReader(body))
	done := false
	for sc.Scan() {
		line := sc.Text()
		if !strings.HasPrefix(line, "data: ") {
			continue
		}
		if line == "data: [DONE]" {
			done = true
			continue
		}
		var c struct {
			Choices []struct {
				Delta        map[string]string
				FinishReason *string `json:"finish_reason"`
			}
		}
		if err := json.Unmarshal([]byte(line[6:]), &c); err != nil {
			t.Fatalf("%v: %s", err, line)
		}
		if d, ok := c.Choices[0].Delta["content"]; ok && d != "" {
			pieces = append(pieces, d)
		}
		if d, ok := c.Choices[0].Delta["reasoning_content"]; ok {
			reasoning = append(reasoning, d)
		}
		if c.Choices[0].FinishReason != nil {
			finish = *c.Choices[0].FinishReason
		}
	}
	if st != 200 || strings.Join(pieces, "|") != "Hel|lo <&>" || strings.Join(reasoning, "") != "think" || finish != "stop" || !done ||
		!strings.Contains(string(body), ": keepalive") {
		t.Fatalf("stream %d:\n%s", st, body)
	}

	st, body = post("/v1/chat/completions", `{"model":"echo","messages":[{"role":"user","content":"hi"}]}`)
	var full struct {
		Choices []struct {
			Message      map[string]any
			FinishReason string `json:"finish_reason"`
		}
	}
	_ = json.Unmarshal(body, &full)
	if st != 200 || full.Choices[0].Message["content"] != "Hello <&>" || full.Choices[0].Message["reasoning_content"] != "think" {
		t.Fatalf("non-streamed %d %s", st, body)
	}

	if st, body = post("/v1/chat/completions", `{"model":"fail","messages":[{"role":"user","content":"hi"}]}`); st != 503 || !strings.Contains(string(body), "model not loaded") {
		t.Fatalf("error trailer %d %s", st, body)
	}
	if st, body = post("/v1/embeddings", `{"model":"e","input":"x"}`); st != 200 || !strings.HasPrefix(string(body), `{"object":"list"`) {
		t.Fatalf("embeddings %d %s", st, body)
	}
	st, body = post("/v1/images/generations", `{"model":"sd","prompt":"cat"}`)
	var img struct {
		Data []struct {
			B64JSON string `json:"b64_json"`
		}
	}
	_ = json.Unmarshal(body, &img)
	got, _ := base64.StdEncoding.DecodeString(img.Data[0].B64JSON)
	if st != 200 || !bytes.Equal(got, png) {
		t.Fatalf("image %d, %d bytes", st, len(got))
	}

	// Every job is recorded frame by frame.
	var jobs struct{ Jobs []map[string]any }
	th.call("GET", "/admin/jobs", "", nil, &jobs)
	var first map[string]any
	// The answer went out at the trailer; the record ends when the node closes.
	th.call("GET", "/admin/jobs/"+jobs.Jobs[0]["request_id"].(string)+"?wait_ms=5000", "", nil, &first)
	var kinds []string
	for _, f := range first["frames"].([]any) {
		kinds = append(kinds, f.(map[string]any)["kind"].(string))
	}
	if first["state"] != jobDone || strings.Join(kinds, ",") != "reasoning,data,keepalive,data,trailer" {
		t.Fatalf("job record %v %v", first["state"], kinds)
	}
	last := jobs.Jobs[len(jobs.Jobs)-1]
	if last["data_bytes"].(float64) != 150000 || last["frame_count"].(float64) != 4 {
		t.Fatalf("image job record %v", last)
	}
}

func TestResetStopsTheNodesWrites(t *testing.T) {
	th := newTestHub(t)
	n := connectedNode(th)
	writeErr := n.floodNextJob(time.Millisecond, 100000)
	var job map[string]any
	th.call("POST", "/admin/jobs", "", map[string]any{
		"dispatch": Dispatch{Model: "echo", Kind: "chat", Chat: &ChatRequest{Model: "echo"}},
		"options":  JobOptions{ResetAfterFrames: 3}, "wait_ms": 5000,
	}, &job)
	if job["state"] != jobReset {
		t.Fatalf("job %v", job)
	}
	if err := <-writeErr; err == nil {
		t.Fatal("the node kept writing after the reset")
	}
	// The session survives a stream reset.
	n.heartbeat()
}

func TestControlStreamFaults(t *testing.T) {
	cases := []struct {
		name  string
		fault Fault
		check func(env Envelope, err error) bool
	}{
		{"register answered with another type", Fault{Kind: "reply_type", On: "register", Type: "HEARTBEAT_ACK", Count: 1},
			func(env Envelope, err error) bool { return err == nil && env.Type == "HEARTBEAT_ACK" }},
		{"refused registration", Fault{Kind: "refuse", On: "register", Count: 1},
			func(env Envelope, err error) bool {
				return err == nil && strings.Contains(string(env.Payload), `"accepted":false`)
			}},
		{"zero-length frame", Fault{Kind: "malformed", On: "register", Frame: "zero_length", Count: 1},
			func(_ Envelope, err error) bool { return errors.Is(err, errZeroLength) }},
		{"oversized frame", Fault{Kind: "malformed", On: "register", Frame: "oversized", Count: 1},
			func(_ Envelope, err error) bool { return errors.Is(err, errFrameTooBig) }},
		{"wrong kind", Fault{Kind: "malformed", On: "register", Frame: "wrong_kind", Count: 1},
			func(_ Envelope, err error) bool { return errors.Is(err, errExpectedControl) }},
		{"broken JSON", Fault{Kind: "malformed", On: "register", Frame: "bad_json", Count: 1},
			func(_ Envelope, err error) bool { return err != nil && strings.Contains(err.Error(), "JSON") }},
		{"abrupt close", Fault{Kind: "close", On: "register", Count: 1},
			func(_ Envelope, err error) bool { return err != nil }},
		{"delayed answer still comes", Fault{Kind: "delay", On: "register", DelayMS: 20, Count: 1},
			func(env Envelope, err error) bool { return err == nil && env.Type == msgRegisterAck }},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			th := newTestHub(t)
			en := th.enroll()
			th.call("POST", "/admin/nodes/"+en.NodeID+"/faults", "", c.fault, nil)
			n, _ := th.dial(en.Credential)
			env, err := n.roundTrip(msgRegister, RegisterPayload{NodeID: en.NodeID})
			if !c.check(env, err) {
				t.Fatalf("got %q %s, err %v", env.Type, env.Payload, err)
			}
			// The fault was used up: a new connection registers normally.
			n2, _ := th.dial(en.Credential)
			if ack := n2.register(en.NodeID); !ack.Accepted {
				t.Fatalf("second registration %+v", ack)
			}
		})
	}
}

// Connections the hub drops, jobs on them included, leave no goroutine
// behind.
func TestReconnectCyclesLeakNothing(t *testing.T) {
	th := newTestHub(t)
	en := th.enroll()
	cycle := func() {
		n, _ := th.dial(en.Credential)
		n.register(en.NodeID)
		n.serveJobs(func(d Dispatch) [][]byte { return [][]byte{encodeFrame(kindData, []byte("x"))} })
		th.call("POST", "/admin/jobs", "", map[string]any{"dispatch": Dispatch{Kind: "chat", Chat: &ChatRequest{Model: "m"}}}, nil)
		th.call("POST", "/admin/nodes/"+en.NodeID+"/close", "", map[string]string{"mode": "abrupt"}, nil)
		n.sess.Close()
		<-n.sess.CloseChan()
	}
	cycle()
	settle := func(limit int) int {
		var g int
		for i := 0; i < 500; i++ {
			if g = runtime.NumGoroutine(); g <= limit {
				break
			}
			time.Sleep(10 * time.Millisecond)
		}
		return g
	}
	// The baseline: the count once it has stopped changing.
	base, same := runtime.NumGoroutine(), 0
	for same < 5 {
		time.Sleep(10 * time.Millisecond)
		if g := runtime.NumGoroutine(); g == base {
			same++
		} else {
			base, same = g, 0
		}
	}
	for i := 0; i < 50; i++ {
		cycle()
	}
	if g := settle(base + 2); g > base+2 {
		buf := make([]byte, 1<<20)
		t.Fatalf("%d goroutines after 50 cycles, %d before\n%s", g, base, buf[:runtime.Stack(buf, true)])
	}
	var st struct{ Connections []any }
	th.call("GET", "/admin/state", "", nil, &st)
	if len(st.Connections) != 0 {
		t.Fatalf("connections left: %v", st.Connections)
	}
}

// A client that leaves a streamed chat stops the node's job.
func TestClientGoneResetsTheJob(t *testing.T) {
	th := newTestHub(t)
	n := connectedNode(th)
	writeErr := n.floodNextJob(5*time.Millisecond, 0)
	resp, err := http.Post(th.srv.URL+"/v1/chat/completions", "application/json",
		strings.NewReader(`{"model":"echo","messages":[{"role":"user","content":"hi"}],"stream":true}`))
	if err != nil {
		t.Fatal(err)
	}
	rd := bufio.NewReader(resp.Body)
	for {
		line, err := rd.ReadString('\n')
		if err != nil {
			t.Fatal(err)
		}
		if strings.Contains(line, `"content":"piece"`) {
			break
		}
	}
	resp.Body.Close()
	select {
	case err := <-writeErr:
		if err == nil {
			t.Fatal("no write error")
		}
	case <-time.After(20 * time.Second):
		t.Fatal("the node kept writing after the client left")
	}
	var jobs struct{ Jobs []map[string]any }
	th.call("GET", "/admin/jobs", "", nil, &jobs)
	var job map[string]any
	th.call("GET", "/admin/jobs/"+jobs.Jobs[0]["request_id"].(string)+"?wait_ms=10000", "", nil, &job)
	if job["state"] != jobReset {
		t.Fatalf("job %v", job)
	}
}

func TestEmbeddingsJoinDataFrames(t *testing.T) {
	// An answer over one frame comes as consecutive data frames of at most
	// 64 KiB; the client gets them joined, whole. Pieces that do not join
	// into one JSON document are a violation.
	th := newTestHub(t)
	n := connectedNode(th)
	vec := make([]float32, 4096)
	for i := range vec {
		vec[i] = float32(i%97)/97 - 0.5
	}
	resp := EmbeddingsResponse{Object: "list", Model: "e"}
	for i := 0; i < 5; i++ {
		resp.Data = append(resp.Data, Embedding{Object: "embedding", Index: int64(i), Embedding: vec})
	}
	body := mustJSON(resp)
	if len(body) < 200<<10 {
		t.Fatalf("answer of %d bytes is too small for the test", len(body))
	}
	n.serveJobs(func(d Dispatch) [][]byte {
		out := body
		if d.Embeddings.Model == "broken" {
			out = body[:len(body)-1]
		}
		var frames [][]byte
		for off := 0; off < len(out); off += maxJobFramePayload {
			end := off + maxJobFramePayload
			if end > len(out) {
				end = len(out)
			}
			frames = append(frames, encodeFrame(kindData, out[off:end]))
		}
		return append(frames, trailerFrame(Trailer{RequestID: d.RequestID, FinishReason: "stop"}))
	})

	resp2, err := http.Post(th.srv.URL+"/v1/embeddings", "application/json", strings.NewReader(`{"model":"e","input":["a","b","c","d","e"]}`))
	if err != nil {
		t.Fatal(err)
	}
	got, _ := io.ReadAll(resp2.Body)
	resp2.Body.Close()
	if resp2.StatusCode != 200 || !bytes.Equal(got, body) {
		t.Fatalf("embeddings %d: %d bytes, want %d", resp2.StatusCode, len(got), len(body))
	}

	var rec map[string]any
	th.call("POST", "/admin/jobs", "", map[string]any{"wait_ms": 10000, "dispatch": Dispatch{Kind: "embeddings", Model: "broken",
		Embeddings: &EmbeddingsRequest{Model: "broken", Input: json.RawMessage(`"x"`)}}}, &rec)
	th.call("GET", "/admin/jobs/"+rec["request_id"].(string)+"?wait_ms=10000", "", nil, &rec)
	v, _ := rec["violations"].([]any)
	if rec["state"] != jobDone || len(v) != 1 || !strings.Contains(v[0].(string), "not one JSON document") {
		t.Fatalf("broken embeddings job %v %v", rec["state"], rec["violations"])
	}
	var jobs struct{ Jobs []map[string]any }
	th.call("GET", "/admin/jobs", "", nil, &jobs)
	if first := jobs.Jobs[0]; first["violations"] != nil || first["data_bytes"].(float64) != float64(len(body)) {
		t.Fatalf("whole embeddings job record %v", first)
	}
}
