package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"io"
	"log"
	"net/http"
	"net/http/httptest"
	"os"
	"path/filepath"
	"strings"
	"syscall"
	"testing"
	"time"
)

func TestListensOnLoopbackOnly(t *testing.T) {
	cases := []struct {
		addr string
		ok   bool
	}{
		{"127.0.0.1:0", true},
		{"localhost:0", true},
		{"127.0.0.2:0", true},
		{"0.0.0.0:0", false},
		{":0", false},
		{"[::]:0", false},
		{"192.0.2.1:0", false},
		{"example.invalid:0", false},
		{"127.0.0.1", false},
	}
	for _, c := range cases {
		ln, err := loopbackListen(c.addr)
		if (err == nil) != c.ok {
			t.Errorf("%s: err = %v, want ok=%v", c.addr, err, c.ok)
		}
		if ln != nil {
			ln.Close()
		}
	}
}

func TestSelfSignedCertVerifiesForLoopbackNames(t *testing.T) {
	cert, pemBytes, err := selfSignedCert()
	if err != nil {
		t.Fatal(err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pemBytes) {
		t.Fatal("PEM not parsable")
	}
	srv := httptest.NewUnstartedServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) { _, _ = io.WriteString(w, "ok") }))
	srv.TLS = &tls.Config{Certificates: []tls.Certificate{cert}}
	srv.StartTLS()
	defer srv.Close()
	port := srv.URL[strings.LastIndex(srv.URL, ":"):]
	client := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool}}}
	for _, host := range []string{"127.0.0.1", "localhost"} {
		resp, err := client.Get("https://" + host + port + "/")
		if err != nil {
			t.Fatalf("%s: %v", host, err)
		}
		resp.Body.Close()
	}
}

func TestStateSurvivesRestart(t *testing.T) {
	path := filepath.Join(t.TempDir(), "state.json")
	opts := Options{StateFile: path, Logger: log.New(io.Discard, "", 0)}
	h := NewHub(opts)
	h.mu.Lock()
	n := h.newNodeLocked("node_a", testPublicKey)
	h.issueCredentialLocked(n, "secret-cred", true)
	h.mu.Unlock()
	if st, err := os.Stat(path); err != nil || st.Mode().Perm() != 0o600 {
		t.Fatalf("state file %v %v", st, err)
	}
	if b, _ := os.ReadFile(path); strings.Contains(string(b), "secret-cred") {
		t.Fatal("credential stored in the clear")
	}
	h2 := NewHub(opts)
	if err := h2.loadState(); err != nil {
		t.Fatal(err)
	}
	if got := h2.authenticate("secret-cred"); got == nil || got.ID != "node_a" {
		t.Fatalf("restarted hub does not know the node: %v", got)
	}
	if h2.authenticate("other") != nil {
		t.Fatal("wrong credential accepted")
	}
}

func TestDeviceAutoDecisionAndExpiry(t *testing.T) {
	cases := []struct {
		name   string
		auto   string
		expiry int64
		want   string
	}{
		{"auto approve", "approve", 60, "approved"},
		{"auto deny", "deny", 60, "denied"},
		{"no decision stays pending", "", 60, "pending"},
		{"expired code", "", -1, "denied"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			th := newTestHub(t)
			th.hub.opts.DeviceAuto, th.hub.opts.DeviceExpiry = c.auto, c.expiry
			var code DeviceCodeResponse
			th.call("POST", "/control/v1/device/code", "", DeviceCodeRequest{PublicKey: testPublicKey}, &code)
			var tok DeviceTokenResponse
			th.call("POST", "/control/v1/device/token", "", DeviceTokenRequest{DeviceCode: code.DeviceCode}, &tok)
			if tok.Status != c.want || (c.want == "approved") != (tok.Credential != "") {
				t.Fatalf("got %+v", tok)
			}
		})
	}
}

func TestFilesServeRanges(t *testing.T) {
	dir := t.TempDir()
	if err := os.WriteFile(filepath.Join(dir, "m.gguf"), []byte("0123456789"), 0o644); err != nil {
		t.Fatal(err)
	}
	for _, bps := range []int64{0, 1 << 20} {
		srv := httptest.NewServer(fileHandler("/files/", dir, bps))
		req, _ := http.NewRequest("GET", srv.URL+"/files/m.gguf", nil)
		req.Header.Set("Range", "bytes=4-")
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		b, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		srv.Close()
		if resp.StatusCode != http.StatusPartialContent || string(b) != "456789" {
			t.Fatalf("bps %d: %d %q", bps, resp.StatusCode, b)
		}
	}
}

// The throttle paces by the bytes sent, not by the number of writes: a
// 4 MiB file at 8 MiB/s takes about half a second, never minutes.
func TestFilesThrottleKeepsItsRate(t *testing.T) {
	dir := t.TempDir()
	if err := os.WriteFile(filepath.Join(dir, "big"), make([]byte, 4<<20), 0o644); err != nil {
		t.Fatal(err)
	}
	srv := httptest.NewServer(fileHandler("/files/", dir, 8<<20))
	defer srv.Close()
	start := time.Now()
	resp, err := http.Get(srv.URL + "/files/big")
	if err != nil {
		t.Fatal(err)
	}
	n, _ := io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	took := time.Since(start)
	if n != 4<<20 || took < 300*time.Millisecond || took > 5*time.Second {
		t.Fatalf("%d bytes in %v", n, took)
	}
}

func TestEventsWaitForMatches(t *testing.T) {
	th := newTestHub(t)
	go func() {
		time.Sleep(10 * time.Millisecond)
		th.hub.record(Event{Type: "heartbeat", Node: "n"})
	}()
	var out struct {
		Events   []Event
		TimedOut bool `json:"timed_out"`
	}
	th.call("GET", "/admin/events?type=heartbeat&node=n&wait_ms=5000", "", nil, &out)
	if len(out.Events) != 1 || out.TimedOut {
		t.Fatalf("got %+v", out)
	}
	th.call("GET", "/admin/events?type=heartbeat&since=1&wait_ms=1", "", nil, &out)
	if len(out.Events) != 0 || !out.TimedOut {
		t.Fatalf("got %+v", out)
	}
}

func TestToolCallsGetStreamIndexes(t *testing.T) {
	got := indexedToolCalls([]byte(`[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"b","index":7}]`))
	want := `[{"index":0,"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"b","index":7}]`
	if string(got) != want {
		t.Fatalf("got %s", got)
	}
	if got := indexedToolCalls([]byte(`{"not":"a list"}`)); string(got) != `{"not":"a list"}` {
		t.Fatalf("non-list changed: %s", got)
	}
	if got := indexedToolCalls([]byte(`[{}, 5]`)); string(got) != `[{"index":0},5]` {
		t.Fatalf("odd entries: %s", got)
	}
}

func TestRunStopsOnSIGTERM(t *testing.T) {
	dir := t.TempDir()
	ready := filepath.Join(dir, "ready.json")
	state := filepath.Join(dir, "state.json")
	done := make(chan int, 1)
	go func() { done <- run([]string{"-addr", "127.0.0.1:0", "-ready-file", ready, "-state", state, "-quiet"}) }()
	var urls map[string]string
	for i := 0; ; i++ {
		b, err := os.ReadFile(ready)
		if err == nil && json.Unmarshal(b, &urls) == nil {
			break
		}
		if i > 500 {
			t.Fatal("devhub did not get ready")
		}
		time.Sleep(10 * time.Millisecond)
	}
	th := &testHub{t: t, srv: &httptest.Server{URL: urls["http"]}}
	var created struct{ NodeID, Credential string }
	th.call("POST", "/admin/nodes", "", map[string]string{"node_id": "node_sig"}, &created)
	n, _ := th.dial(created.Credential)
	n.register("node_sig")

	if err := syscall.Kill(os.Getpid(), syscall.SIGTERM); err != nil {
		t.Fatal(err)
	}
	select {
	case st := <-done:
		if st != 0 {
			t.Fatalf("exit status %d", st)
		}
	case <-time.After(20 * time.Second):
		t.Fatal("devhub did not stop on SIGTERM")
	}
	// The node saw its connection end, and the node survives in the state file.
	if err := writeControl(n.ctrl, msgHeartbeat, "", HeartbeatPayload{NodeID: "node_sig"}, maxControlPayload); err == nil {
		_ = n.ctrl.SetReadDeadline(time.Now().Add(5 * time.Second))
		if _, _, err := readControl(n.ctrl, maxControlPayload); err == nil {
			t.Fatal("connection still answered after shutdown")
		}
	}
	if b, _ := os.ReadFile(state); !strings.Contains(string(b), "node_sig") {
		t.Fatalf("state not saved: %s", b)
	}
}
