package main

import (
	"archive/tar"
	"compress/gzip"
	"crypto/ed25519"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net/http"
	"net/http/httptest"
	"os"
	"path/filepath"
	"runtime"
	"strings"
	"syscall"
	"testing"
	"time"

	kit "../release/kit"
)

func get(t *testing.T, url string) (int, []byte) {
	t.Helper()
	resp, err := http.Get(url)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	b, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, b
}

// untar lists a bundle's entries: name -> mode and content.
func untar(t *testing.T, bundle []byte) map[string]string {
	t.Helper()
	gz, err := gzip.NewReader(strings.NewReader(string(bundle)))
	if err != nil {
		t.Fatal(err)
	}
	tr := tar.NewReader(gz)
	out := map[string]string{}
	for {
		h, err := tr.Next()
		if err == io.EOF {
			return out
		}
		if err != nil {
			t.Fatal(err)
		}
		b, _ := io.ReadAll(tr)
		out[h.Name] = fmt.Sprintf("%o %s", h.Mode, b)
	}
}

// A hub given a llama-server serves a manifest for its platform under each
// accelerator name, signed over the bundle it serves from its own origin,
// and the bundle holds the program at its root.
func TestEngineBundleServedAndSigned(t *testing.T) {
	dir := t.TempDir()
	bin := filepath.Join(dir, "my-server")
	os.WriteFile(bin, []byte("#!/bin/sh\necho engine\n"), 0o700)
	dl := filepath.Join(dir, "dl")
	os.MkdirAll(dl, 0o755)
	key, err := newReleaseKey()
	if err != nil {
		t.Fatal(err)
	}
	work := filepath.Join(dir, "work")
	eng, err := makeEngineBundle(bin, work, "2.5.0", key, 0)
	if err != nil {
		t.Fatal(err)
	}
	h := NewHub(Options{HeartbeatMS: 10000, JobTimeout: time.Minute, Logger: log.New(io.Discard, "", 0), DLDir: dl})
	h.releaseKey, h.engine = key, eng
	srv := httptest.NewServer(h.routes())
	defer srv.Close()

	pub, _ := base64.StdEncoding.DecodeString(publicKeyText(key))
	for _, accel := range []string{"cpu", "cuda"} {
		path := fmt.Sprintf("/dl/llama-server-%s-%s-%s.json", runtime.GOOS, runtime.GOARCH, accel)
		st, body := get(t, srv.URL+path)
		var m kit.Manifest
		if st != 200 || json.Unmarshal(body, &m) != nil {
			t.Fatalf("%s: %d %s", path, st, body)
		}
		sig, _ := base64.StdEncoding.DecodeString(m.Signature)
		if m.Version != "2.5.0" || m.OS != runtime.GOOS || m.Arch != runtime.GOARCH ||
			!ed25519.Verify(ed25519.PublicKey(pub), kit.SignedMessage(m), sig) {
			t.Fatalf("%s: %+v does not verify with the printed key", path, m)
		}
		if !strings.HasPrefix(m.URL, srv.URL+"/dl/engine/") {
			t.Fatalf("%s: url %s not on the hub's origin", path, m.URL)
		}
		st, bundle := get(t, m.URL)
		sum := sha256.Sum256(bundle)
		if st != 200 || hex.EncodeToString(sum[:]) != m.SHA256 {
			t.Fatalf("bundle: status %d, digest differs from the manifest's", st)
		}
		if got := untar(t, bundle); len(got) != 1 || got["llama-server"] != "755 #!/bin/sh\necho engine\n" {
			t.Fatalf("bundle entries %q", got)
		}
	}
	for _, path := range []string{
		"/dl/llama-server-" + runtime.GOOS + "-" + runtime.GOARCH + "-rocm.json",
		"/dl/llama-server-plan9-" + runtime.GOARCH + "-cpu.json",
		"/dl/engine/../stage/llama-server",
		"/dl/engine/other.tar.gz",
	} {
		if st, _ := get(t, srv.URL+path); st != 404 {
			t.Errorf("%s: status %d", path, st)
		}
	}
	// A hand-made manifest in -dl wins; every fetch is recorded.
	name := fmt.Sprintf("llama-server-%s-%s-cpu.json", runtime.GOOS, runtime.GOARCH)
	os.WriteFile(filepath.Join(dl, name), []byte(`{"version":"hand-made"}`), 0o644)
	if _, body := get(t, srv.URL+"/dl/"+name); !strings.Contains(string(body), "hand-made") {
		t.Errorf("override not served: %s", body)
	}
	h.mu.Lock()
	fetched := 0
	for _, e := range h.events {
		if d, ok := e.Detail.(map[string]string); e.Type == "dl" && ok && d["uri"] == "/dl/"+name {
			fetched++
		}
	}
	h.mu.Unlock()
	if fetched != 2 {
		t.Errorf("recorded %d fetches of %s, want 2", fetched, name)
	}
	if _, err := os.Stat(filepath.Join(work, "stage")); !os.IsNotExist(err) {
		t.Errorf("staging directory left behind: %v", err)
	}
}

func TestEngineBundleNeedsAProgram(t *testing.T) {
	key, _ := newReleaseKey()
	if _, err := makeEngineBundle(filepath.Join(t.TempDir(), "missing"), t.TempDir(), "1", key, 0); err == nil {
		t.Fatal("a missing program made a bundle")
	}
}

// The ready file names the key agents need; -release-key signs with a
// given key instead of a new one.
func TestRunWritesReleaseKeyToReadyFile(t *testing.T) {
	dir := t.TempDir()
	bin := filepath.Join(dir, "llama-server")
	os.WriteFile(bin, []byte("program"), 0o755)
	_, priv, _ := ed25519.GenerateKey(nil)
	keyFile := filepath.Join(dir, "release.key")
	os.WriteFile(keyFile, []byte(base64.StdEncoding.EncodeToString(priv)+"\n"), 0o600)
	ready := filepath.Join(dir, "ready.json")
	done := make(chan int, 1)
	go func() {
		done <- run([]string{"-addr", "127.0.0.1:0", "-ready-file", ready, "-quiet", "-engine-bin", bin,
			"-release-key", keyFile})
	}()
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
	if want := publicKeyText(priv); urls["release_pubkey"] != want {
		t.Errorf("release_pubkey %q, want %q", urls["release_pubkey"], want)
	}
	st, _ := get(t, fmt.Sprintf("%s/dl/llama-server-%s-%s-cpu.json", urls["http"], runtime.GOOS, runtime.GOARCH))
	if st != 200 {
		t.Errorf("manifest: status %d", st)
	}
	// Usage errors: a key with nothing to sign.
	if code := run([]string{"-addr", "127.0.0.1:0", "-release-key", keyFile}); code != 2 {
		t.Errorf("-release-key alone: exit %d", code)
	}
	if err := syscall.Kill(os.Getpid(), syscall.SIGTERM); err != nil {
		t.Fatal(err)
	}
	select {
	case <-done:
	case <-time.After(20 * time.Second):
		t.Fatal("devhub did not stop")
	}
}
