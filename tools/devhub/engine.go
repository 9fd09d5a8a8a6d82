package main

// The engine a node without llama-server provisions itself with. Given a
// llama-server program (-engine-bin), the hub packs it at start into an
// engine bundle with the release tooling's code (tools/release/kit), signs
// the bundle's manifest with the release key (-release-key, or a key made
// at start, whose public half goes into the ready file as "release_pubkey")
// and answers
//
//	/dl/llama-server-<os>-<arch>-<accel>.json   the signed manifest
//	/dl/engine/<bundle>                         the bundle (throttled by -engine-bps)
//
// for the hub's own os and arch and each accelerator name ("cpu", "cuda"):
// a development hub has one llama-server for whatever the node has. The
// manifest's url names the host the request named. A file of the same name
// in -dl is answered instead, so tests can serve hand-made manifests.

import (
	"crypto/ed25519"
	"crypto/rand"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"runtime"
	"strings"

	kit "../release/kit"
)

// engineAccels are the accelerator names a node may ask for.
var engineAccels = []string{"cpu", "cuda"}

type engineBundle struct {
	path     string       // the archive on disk
	file     string       // its name under /dl/engine/
	manifest kit.Manifest // signed; the url is set per request
	bps      int64        // throttle for the bundle's answers (0: none)
}

// makeEngineBundle packs the program bin as "llama-server" into a bundle in
// workDir and signs its manifest for this host's os and arch.
func makeEngineBundle(bin, workDir, version string, key ed25519.PrivateKey, bps int64) (*engineBundle, error) {
	stage := filepath.Join(workDir, "stage")
	if err := os.MkdirAll(stage, 0o755); err != nil {
		return nil, err
	}
	defer os.RemoveAll(stage)
	if err := copyFile(bin, filepath.Join(stage, kit.BundleServerName), 0o755); err != nil {
		return nil, fmt.Errorf("engine bundle: %w", err)
	}
	file := fmt.Sprintf("llama-server-%s-%s-%s.tar.gz", runtime.GOOS, runtime.GOARCH, version)
	out := filepath.Join(workDir, file)
	if err := kit.EngineBundle(stage, out); err != nil {
		return nil, err
	}
	m, err := kit.SignManifest(key, out, version, runtime.GOOS, runtime.GOARCH, "/dl/engine/"+file)
	if err != nil {
		return nil, err
	}
	return &engineBundle{path: out, file: file, manifest: m, bps: bps}, nil
}

func copyFile(from, to string, mode os.FileMode) error {
	src, err := os.Open(from)
	if err != nil {
		return err
	}
	defer src.Close()
	dst, err := os.OpenFile(to, os.O_WRONLY|os.O_CREATE|os.O_TRUNC, mode)
	if err != nil {
		return err
	}
	if _, err := io.Copy(dst, src); err != nil {
		dst.Close()
		return err
	}
	return dst.Close()
}

// newReleaseKey is the key a hub without -release-key signs with.
func newReleaseKey() (ed25519.PrivateKey, error) {
	_, priv, err := ed25519.GenerateKey(rand.Reader)
	return priv, err
}

// publicKeyText is the key as agents take it (CALVEX_UPDATE_PUBKEY).
func publicKeyText(key ed25519.PrivateKey) string {
	return base64.StdEncoding.EncodeToString(key.Public().(ed25519.PublicKey))
}

// serve answers name (the path below /dl/) when it is the bundle or one of
// its manifests; false leaves the request to the next handler.
func (e *engineBundle) serve(w http.ResponseWriter, r *http.Request, name string) bool {
	if name == "engine/"+e.file {
		fileHandler("/dl/engine/", filepath.Dir(e.path), e.bps).ServeHTTP(w, r)
		return true
	}
	for _, accel := range engineAccels {
		if name != fmt.Sprintf("llama-server-%s-%s-%s.json", e.manifest.OS, e.manifest.Arch, accel) {
			continue
		}
		if r.Method != http.MethodGet && r.Method != http.MethodHead {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return true
		}
		m := e.manifest
		m.URL = requestBase(r) + m.URL
		w.Header().Set("Content-Type", "application/json")
		_ = json.NewEncoder(w).Encode(m)
		return true
	}
	return false
}

// describe is the start-up line about the bundle.
func (e *engineBundle) describe(key ed25519.PrivateKey) string {
	return fmt.Sprintf("engine bundle %s (version %s, %s/%s, accelerators %s); release public key %s",
		e.file, e.manifest.Version, e.manifest.OS, e.manifest.Arch, strings.Join(engineAccels, ", "),
		publicKeyText(key))
}
