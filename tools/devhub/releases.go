package main

// Agent releases for the self-update: a release directory holds binaries
// named "agent-<version>-<os>-<arch>"; the hub answers their manifests,
// signed at each request with the release key in the signing form of
// tools/release (Ed25519 over version, os, arch and sha256 joined by line
// feeds):
//
//	/dl/update-<os>-<arch>.json            the newest version for the platform
//	/dl/update-<os>-<arch>-<version>.json  that version
//	/dl/releases/<file>                    the binary
//
// A file of the same name in the -dl directory is answered instead, so a
// test can put a hand-made (wrongly signed, mislabelled) manifest there.

import (
	"crypto/ed25519"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

// ReleaseManifest is the agent's manifest record, keys in its order.
type ReleaseManifest struct {
	Version   string `json:"version"`
	OS        string `json:"os"`
	Arch      string `json:"arch"`
	URL       string `json:"url"`
	SHA256    string `json:"sha256"`
	Signature string `json:"signature"`
}

// loadReleaseKey reads a private key file of tools/release: standard base64
// of the 64-byte private key or of its 32-byte seed.
func loadReleaseKey(path string) (ed25519.PrivateKey, error) {
	text, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	raw, err := base64.StdEncoding.DecodeString(strings.TrimSpace(string(text)))
	if err != nil {
		return nil, fmt.Errorf("release key %s: %w", path, err)
	}
	switch len(raw) {
	case ed25519.PrivateKeySize:
		return ed25519.NewKeyFromSeed(raw[:ed25519.SeedSize]), nil
	case ed25519.SeedSize:
		return ed25519.NewKeyFromSeed(raw), nil
	}
	return nil, fmt.Errorf("release key %s: %d bytes", path, len(raw))
}

// versionParts reads a version the agent's way: one leading "v" dropped,
// everything from the first "-" or "+" ignored, dotted decimal parts (a
// part that is not a number counts as 0).
func versionParts(v string) []uint64 {
	v = strings.TrimPrefix(v, "v")
	if i := strings.IndexAny(v, "-+"); i >= 0 {
		v = v[:i]
	}
	var parts []uint64
	for _, p := range strings.Split(v, ".") {
		n, err := strconv.ParseUint(p, 10, 64)
		if err != nil {
			n = 0
		}
		parts = append(parts, n)
	}
	return parts
}

func compareVersions(a, b string) int {
	pa, pb := versionParts(a), versionParts(b)
	for i := 0; i < len(pa) || i < len(pb); i++ {
		var x, y uint64
		if i < len(pa) {
			x = pa[i]
		}
		if i < len(pb) {
			y = pb[i]
		}
		if x != y {
			if x < y {
				return -1
			}
			return 1
		}
	}
	return 0
}

type release struct {
	file, version, goos, arch string
}

// parseReleaseFile splits "agent-<version>-<os>-<arch>" (the version may
// hold "-").
func parseReleaseFile(name string) (release, bool) {
	if !strings.HasPrefix(name, "agent-") {
		return release{}, false
	}
	rest := strings.TrimPrefix(name, "agent-")
	i := strings.LastIndex(rest, "-")
	if i <= 0 {
		return release{}, false
	}
	arch := rest[i+1:]
	rest = rest[:i]
	j := strings.LastIndex(rest, "-")
	if j <= 0 || arch == "" {
		return release{}, false
	}
	return release{file: name, version: rest[:j], goos: rest[j+1:], arch: arch}, true
}

func (h *Hub) releases() []release {
	entries, err := os.ReadDir(h.opts.ReleaseDir)
	if err != nil {
		return nil
	}
	var out []release
	for _, e := range entries {
		if r, ok := parseReleaseFile(e.Name()); ok && e.Type().IsRegular() {
			out = append(out, r)
		}
	}
	return out
}

// findRelease is the release for the platform: the given version (one
// leading "v" aside), or the newest when version is empty.
func (h *Hub) findRelease(goos, arch, version string) (release, bool) {
	var best release
	found := false
	for _, r := range h.releases() {
		if r.goos != goos || r.arch != arch {
			continue
		}
		if version != "" {
			if strings.TrimPrefix(r.version, "v") == strings.TrimPrefix(version, "v") {
				return r, true
			}
			continue
		}
		if !found || compareVersions(r.version, best.version) > 0 {
			best, found = r, true
		}
	}
	return best, found
}

func (h *Hub) signRelease(r release, base string) (ReleaseManifest, error) {
	f, err := os.Open(filepath.Join(h.opts.ReleaseDir, r.file))
	if err != nil {
		return ReleaseManifest{}, err
	}
	defer f.Close()
	sum := sha256.New()
	if _, err := io.Copy(sum, f); err != nil {
		return ReleaseManifest{}, err
	}
	m := ReleaseManifest{Version: r.version, OS: r.goos, Arch: r.arch, URL: base + "/dl/releases/" + r.file,
		SHA256: hex.EncodeToString(sum.Sum(nil))}
	msg := m.Version + "\n" + m.OS + "\n" + m.Arch + "\n" + m.SHA256
	m.Signature = base64.StdEncoding.EncodeToString(ed25519.Sign(h.releaseKey, []byte(msg)))
	return m, nil
}

// dlHandler answers /dl/: the -dl directory's files first, then the
// release manifests and binaries.
func (h *Hub) dlHandler() http.Handler {
	var files http.Handler
	if h.opts.DLDir != "" {
		files = fileHandler("/dl/", h.opts.DLDir, 0)
	}
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		name := strings.TrimPrefix(r.URL.Path, "/dl/")
		if files != nil && !strings.Contains(name, "/") {
			if st, err := os.Stat(filepath.Join(h.opts.DLDir, name)); err == nil && st.Mode().IsRegular() {
				if strings.HasPrefix(name, "appcast-") {
					h.record(Event{Type: "appcast", Detail: map[string]string{"feed": name}})
				}
				files.ServeHTTP(w, r)
				return
			}
		}
		if h.serveBundles(w, r, name) {
			return
		}
		if h.opts.ReleaseDir != "" {
			if strings.HasPrefix(name, "releases/") {
				file := strings.TrimPrefix(name, "releases/")
				if _, valid := parseReleaseFile(file); valid && !strings.ContainsAny(file, "/\\") {
					fileHandler("/dl/releases/", h.opts.ReleaseDir, 0).ServeHTTP(w, r)
					return
				}
			}
			if rest := strings.TrimPrefix(name, "update-"); strings.HasPrefix(name, "update-") && strings.HasSuffix(rest, ".json") {
				parts := strings.SplitN(strings.TrimSuffix(rest, ".json"), "-", 3)
				if len(parts) >= 2 {
					version := ""
					if len(parts) == 3 {
						version = parts[2]
					}
					if rel, found := h.findRelease(parts[0], parts[1], version); found {
						scheme := "http"
						if r.TLS != nil {
							scheme = "https"
						}
						m, err := h.signRelease(rel, scheme+"://"+r.Host)
						if err != nil {
							http.Error(w, err.Error(), http.StatusInternalServerError)
							return
						}
						w.Header().Set("Content-Type", "application/json")
						_ = json.NewEncoder(w).Encode(m)
						return
					}
				}
			}
		}
		http.NotFound(w, r)
	})
}
