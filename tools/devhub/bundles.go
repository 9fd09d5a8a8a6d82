package main

// Whole-bundle releases for the bundle updaters (the agent's and the tray
// app's): a bundle directory holds archives named
// "calvex-<os>-<arch>-<version>.tar.gz" (what scripts/package writes); the
// hub answers an appcast per platform in the update framework's namespace,
// each archive an item whose enclosure carries its length and its Ed25519
// signature over the whole archive, made at each request with the release
// key (the signature tools/release sign-archive writes):
//
//	/dl/appcast-<os>-<arch>.xml   every archive of the platform, one item each
//	/dl/bundles/<file>            the archive
//
// Release notes come from "<file>.notes" beside an archive when present. A
// file of the same name in the -dl directory is answered instead, so a test
// can serve a hand-made appcast (a wrong signature or length, a relabelled
// archive). Each answer is recorded as an "appcast" or "bundle_download"
// event.

import (
	"crypto/ed25519"
	"encoding/base64"
	"encoding/xml"
	"net/http"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"time"
)

// The update framework's appcast namespace, as the agent reads it.
const appcastNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle"

type bundleRelease struct {
	file, goos, arch, version string
}

// parseBundleFile splits "calvex-<os>-<arch>-<version>.tar.gz" (the version
// may hold "-").
func parseBundleFile(name string) (bundleRelease, bool) {
	if !strings.HasPrefix(name, "calvex-") || !strings.HasSuffix(name, ".tar.gz") || strings.ContainsAny(name, "/\\") {
		return bundleRelease{}, false
	}
	parts := strings.SplitN(strings.TrimSuffix(strings.TrimPrefix(name, "calvex-"), ".tar.gz"), "-", 3)
	if len(parts) != 3 || parts[0] == "" || parts[1] == "" || parts[2] == "" {
		return bundleRelease{}, false
	}
	return bundleRelease{file: name, goos: parts[0], arch: parts[1], version: parts[2]}, true
}

func (h *Hub) bundleReleases(goos, arch string) []bundleRelease {
	entries, err := os.ReadDir(h.opts.BundleDir)
	if err != nil {
		return nil
	}
	var out []bundleRelease
	for _, e := range entries {
		if r, ok := parseBundleFile(e.Name()); ok && e.Type().IsRegular() && r.goos == goos && r.arch == arch {
			out = append(out, r)
		}
	}
	// Newest first, as feeds usually list them.
	sort.SliceStable(out, func(i, j int) bool { return compareVersions(out[i].version, out[j].version) > 0 })
	return out
}

func xmlText(s string) string {
	var b strings.Builder
	_ = xml.EscapeText(&b, []byte(s))
	return b.String()
}

// appcast renders the feed for the platform, with enclosure URLs on base.
func (h *Hub) appcast(goos, arch, base string) ([]byte, error) {
	var b strings.Builder
	b.WriteString(`<?xml version="1.0" encoding="utf-8"?>` + "\n")
	b.WriteString(`<rss version="2.0" xmlns:sparkle="` + appcastNamespace + `">` + "\n<channel>\n<title>Calvex</title>\n")
	for _, r := range h.bundleReleases(goos, arch) {
		path := filepath.Join(h.opts.BundleDir, r.file)
		data, err := os.ReadFile(path)
		if err != nil {
			return nil, err
		}
		st, err := os.Stat(path)
		if err != nil {
			return nil, err
		}
		notes := "Calvex " + r.version
		if n, err := os.ReadFile(path + ".notes"); err == nil {
			notes = strings.TrimSpace(string(n))
		}
		sig := base64.StdEncoding.EncodeToString(ed25519.Sign(h.releaseKey, data))
		b.WriteString("<item>\n")
		b.WriteString("<title>Calvex " + xmlText(r.version) + "</title>\n")
		b.WriteString("<sparkle:version>" + xmlText(r.version) + "</sparkle:version>\n")
		b.WriteString("<description>" + xmlText(notes) + "</description>\n")
		b.WriteString("<pubDate>" + st.ModTime().UTC().Format(time.RFC1123Z) + "</pubDate>\n")
		b.WriteString(`<enclosure url="` + xmlText(base+"/dl/bundles/"+r.file) + `" length="` + strconv.Itoa(len(data)) +
			`" type="application/gzip" sparkle:edSignature="` + sig + `"/>` + "\n")
		b.WriteString("</item>\n")
	}
	b.WriteString("</channel>\n</rss>\n")
	return []byte(b.String()), nil
}

// serveBundles answers the appcast and archive paths under /dl/ (name is
// the path after "/dl/"); false when name is neither.
func (h *Hub) serveBundles(w http.ResponseWriter, r *http.Request, name string) bool {
	if h.opts.BundleDir == "" {
		return false
	}
	if strings.HasPrefix(name, "bundles/") {
		file := strings.TrimPrefix(name, "bundles/")
		if _, valid := parseBundleFile(file); !valid {
			return false
		}
		if st, err := os.Stat(filepath.Join(h.opts.BundleDir, file)); err == nil && st.Mode().IsRegular() {
			h.record(Event{Type: "bundle_download", Detail: map[string]string{"file": file}})
		}
		fileHandler("/dl/bundles/", h.opts.BundleDir, h.opts.FilesBPS).ServeHTTP(w, r)
		return true
	}
	if !strings.HasPrefix(name, "appcast-") || !strings.HasSuffix(name, ".xml") {
		return false
	}
	platform := strings.TrimPrefix(name, "appcast-")
	goos, arch, found := strings.Cut(strings.TrimSuffix(platform, ".xml"), "-")
	if !found || goos == "" || arch == "" {
		return false
	}
	scheme := "http"
	if r.TLS != nil {
		scheme = "https"
	}
	feed, err := h.appcast(goos, arch, scheme+"://"+r.Host)
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return true
	}
	h.record(Event{Type: "appcast", Detail: map[string]string{"feed": name}})
	w.Header().Set("Content-Type", "application/rss+xml; charset=utf-8")
	_, _ = w.Write(feed)
	return true
}
