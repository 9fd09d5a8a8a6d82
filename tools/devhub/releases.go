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
	"encoding/json"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"

	kit "../release/kit"
)

// ReleaseManifest is the agent's manifest record, keys in its order.
type ReleaseManifest = kit.Manifest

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
	return kit.SignManifest(h.releaseKey, filepath.Join(h.opts.ReleaseDir, r.file), r.version, r.goos, r.arch,
		base+"/dl/releases/"+r.file)
}

// requestBase is the origin the request named: its scheme and host.
func requestBase(r *http.Request) string {
	if r.TLS != nil {
		return "https://" + r.Host
	}
	return "http://" + r.Host
}

// dlHandler answers /dl/: the -dl directory's files first, then the engine
// bundle (engine.go), the release manifests and binaries. Every request is
// recorded ("dl" with its method and uri, the query included), so tests see
// what a node fetched.
func (h *Hub) dlHandler() http.Handler {
	var files http.Handler
	if h.opts.DLDir != "" {
		files = fileHandler("/dl/", h.opts.DLDir, 0)
	}
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		name := strings.TrimPrefix(r.URL.Path, "/dl/")
		h.record(Event{Type: "dl", Detail: map[string]string{"method": r.Method, "uri": r.URL.RequestURI()}})
		if files != nil && !strings.Contains(name, "/") {
			if st, err := os.Stat(filepath.Join(h.opts.DLDir, name)); err == nil && st.Mode().IsRegular() {
				if strings.HasPrefix(name, "appcast-") {
					h.record(Event{Type: "appcast", Detail: map[string]string{"feed": name}})
				}
				files.ServeHTTP(w, r)
				return
			}
		}
		if h.engine != nil && h.engine.serve(w, r, name) {
			return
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
						m, err := h.signRelease(rel, requestBase(r))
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
