package main

import (
	"crypto/ed25519"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"io"
	"log"
	"net/http"
	"net/http/httptest"
	"os"
	"path/filepath"
	"testing"
	"time"

	kit "../release/kit"
)

func TestParseReleaseFile(t *testing.T) {
	cases := map[string]release{
		"agent-0.15.0-linux-amd64":      {"agent-0.15.0-linux-amd64", "0.15.0", "linux", "amd64"},
		"agent-1.2.3-rc.1-darwin-arm64": {"agent-1.2.3-rc.1-darwin-arm64", "1.2.3-rc.1", "darwin", "arm64"},
		"agent-linux-amd64":             {},
		"calvex-0.15.0-linux-amd64":     {},
		"agent-0.15.0-linux-":           {},
	}
	for name, want := range cases {
		got, ok := parseReleaseFile(name)
		if ok != (want.file != "") || got != want {
			t.Errorf("%s: %+v %v", name, got, ok)
		}
	}
}

func TestReleaseManifests(t *testing.T) {
	dir := t.TempDir()
	rel, dl := filepath.Join(dir, "rel"), filepath.Join(dir, "dl")
	os.MkdirAll(rel, 0o755)
	os.MkdirAll(dl, 0o755)
	for name, body := range map[string]string{
		"agent-0.9.0-linux-amd64":  "nine",
		"agent-0.10.0-linux-amd64": "ten",
		"agent-0.11.0-linux-arm64": "other platform",
	} {
		os.WriteFile(filepath.Join(rel, name), []byte(body), 0o755)
	}
	_, priv, _ := ed25519.GenerateKey(nil)
	keyFile := filepath.Join(dir, "release.key")
	os.WriteFile(keyFile, []byte(base64.StdEncoding.EncodeToString(priv)+"\n"), 0o600)
	key, err := kit.LoadPrivateKey(keyFile)
	if err != nil {
		t.Fatal(err)
	}
	h := NewHub(Options{HeartbeatMS: 10000, JobTimeout: time.Minute, Logger: log.New(io.Discard, "", 0),
		DLDir: dl, ReleaseDir: rel, ReleaseKey: keyFile})
	h.releaseKey = key
	srv := httptest.NewServer(h.routes())
	defer srv.Close()
	th := &testHub{t: t, hub: h, srv: srv}

	check := func(path, version, body string) {
		t.Helper()
		var m ReleaseManifest
		if st := th.call("GET", path, "", nil, &m); st != 200 {
			t.Fatalf("%s: status %d", path, st)
		}
		sum := sha256.Sum256([]byte(body))
		if m.Version != version || m.OS != "linux" || m.SHA256 != hex.EncodeToString(sum[:]) {
			t.Errorf("%s: %+v", path, m)
		}
		sig, _ := base64.StdEncoding.DecodeString(m.Signature)
		if !ed25519.Verify(priv.Public().(ed25519.PublicKey), []byte(m.Version+"\n"+m.OS+"\n"+m.Arch+"\n"+m.SHA256), sig) {
			t.Errorf("%s: signature does not verify", path)
		}
		resp, err := http.Get(m.URL)
		if err != nil {
			t.Fatal(err)
		}
		got, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		if string(got) != body {
			t.Errorf("%s: binary %q", m.URL, got)
		}
	}
	check("/dl/update-linux-amd64.json", "0.10.0", "ten") // numeric order, not text order
	check("/dl/update-linux-amd64-0.9.0.json", "0.9.0", "nine")
	check("/dl/update-linux-amd64-v0.9.0.json", "0.9.0", "nine")
	for _, missing := range []string{"/dl/update-linux-amd64-0.8.0.json", "/dl/update-windows-amd64.json",
		"/dl/releases/../release.key", "/dl/releases/release.key"} {
		if st := th.call("GET", missing, "", nil, nil); st != 404 {
			t.Errorf("%s: status %d", missing, st)
		}
	}
	// A file in the -dl directory wins over the computed manifest.
	os.WriteFile(filepath.Join(dl, "update-linux-amd64.json"), []byte(`{"version":"hand-made"}`), 0o644)
	var m ReleaseManifest
	if th.call("GET", "/dl/update-linux-amd64.json", "", nil, &m); m.Version != "hand-made" {
		t.Errorf("override not served: %+v", m)
	}
}

func TestAdminUpdateDirectiveGoesOutOnce(t *testing.T) {
	th := newTestHub(t)
	var d UpdateDirective
	if st := th.call("POST", "/admin/nodes/n1/update", "", map[string]any{"target_version": "0.13.2", "allow_downgrade": true}, &d); st != 200 || d.TargetVersion != "0.13.2" || !d.AllowDowngrade {
		t.Fatalf("status %d %+v", st, d)
	}
	if st := th.call("POST", "/admin/nodes/n1/update", "", map[string]any{}, nil); st != 400 {
		t.Errorf("directive without a target: status %d", st)
	}
	th.hub.mu.Lock()
	first := th.hub.planLocked("n1", false, true)
	second := th.hub.planLocked("n1", false, true)
	th.hub.mu.Unlock()
	if first.update == nil || *first.update != d || second.update != nil {
		t.Errorf("first %+v, second %+v", first.update, second.update)
	}
}
