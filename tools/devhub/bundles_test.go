package main

import (
	"crypto/ed25519"
	"encoding/base64"
	"encoding/xml"
	"io"
	"log"
	"net/http"
	"net/http/httptest"
	"os"
	"path/filepath"
	"testing"
	"time"
)

func TestParseBundleFile(t *testing.T) {
	cases := map[string]bundleRelease{
		"calvex-linux-x86_64-0.15.0.tar.gz":     {"calvex-linux-x86_64-0.15.0.tar.gz", "linux", "x86_64", "0.15.0"},
		"calvex-linux-x86_64-1.0.0-rc.1.tar.gz": {"calvex-linux-x86_64-1.0.0-rc.1.tar.gz", "linux", "x86_64", "1.0.0-rc.1"},
		"calvex-linux-x86_64.tar.gz":            {},
		"calvex-linux-x86_64-0.15.0.zip":        {},
		"agent-0.15.0-linux-amd64":              {},
		"calvex-linux--0.15.0.tar.gz":           {},
	}
	for name, want := range cases {
		got, ok := parseBundleFile(name)
		if ok != (want.file != "") || got != want {
			t.Errorf("%s: %+v %v", name, got, ok)
		}
	}
}

// The feed the agent reads: namespaced version, enclosure with the length
// and a signature over the whole archive, newest first, per platform.
func TestAppcastSignsEveryArchiveOfThePlatform(t *testing.T) {
	dir := t.TempDir()
	bundles, dl := filepath.Join(dir, "bundles"), filepath.Join(dir, "dl")
	os.MkdirAll(bundles, 0o755)
	os.MkdirAll(dl, 0o755)
	files := map[string]string{
		"calvex-linux-x86_64-0.9.0.tar.gz":  "nine",
		"calvex-linux-x86_64-0.10.0.tar.gz": "ten",
		"calvex-linux-arm64-0.11.0.tar.gz":  "other platform",
	}
	for name, body := range files {
		os.WriteFile(filepath.Join(bundles, name), []byte(body), 0o644)
	}
	os.WriteFile(filepath.Join(bundles, "calvex-linux-x86_64-0.10.0.tar.gz.notes"), []byte("Faster <loads>\n"), 0o644)
	pub, priv, _ := ed25519.GenerateKey(nil)
	h := NewHub(Options{HeartbeatMS: 10000, JobTimeout: time.Minute, Logger: log.New(io.Discard, "", 0),
		DLDir: dl, BundleDir: bundles})
	h.releaseKey = priv
	srv := httptest.NewServer(h.routes())
	defer srv.Close()

	get := func(path string) (int, []byte) {
		resp, err := http.Get(srv.URL + path)
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		body, _ := io.ReadAll(resp.Body)
		return resp.StatusCode, body
	}
	status, feed := get("/dl/appcast-linux-x86_64.xml")
	if status != 200 {
		t.Fatalf("appcast: status %d", status)
	}
	var doc struct {
		Items []struct {
			Version     string `xml:"http://www.andymatuschak.org/xml-namespaces/sparkle version"`
			Description string `xml:"description"`
			PubDate     string `xml:"pubDate"`
			Enclosure   struct {
				URL       string `xml:"url,attr"`
				Length    int    `xml:"length,attr"`
				Signature string `xml:"http://www.andymatuschak.org/xml-namespaces/sparkle edSignature,attr"`
			} `xml:"enclosure"`
		} `xml:"channel>item"`
	}
	if err := xml.Unmarshal(feed, &doc); err != nil {
		t.Fatalf("%v\n%s", err, feed)
	}
	if len(doc.Items) != 2 || doc.Items[0].Version != "0.10.0" || doc.Items[1].Version != "0.9.0" {
		t.Fatalf("items %+v", doc.Items)
	}
	if doc.Items[0].Description != "Faster <loads>" || doc.Items[1].Description != "Calvex 0.9.0" {
		t.Errorf("notes %q %q", doc.Items[0].Description, doc.Items[1].Description)
	}
	for _, it := range doc.Items {
		if _, err := time.Parse(time.RFC1123Z, it.PubDate); err != nil {
			t.Errorf("pubDate %q: %v", it.PubDate, err)
		}
		resp, err := http.Get(it.Enclosure.URL)
		if err != nil {
			t.Fatal(err)
		}
		archive, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		sig, _ := base64.StdEncoding.DecodeString(it.Enclosure.Signature)
		if it.Enclosure.Length != len(archive) || !ed25519.Verify(pub, archive, sig) {
			t.Errorf("%s: length %d of %d, signature verifies %v", it.Enclosure.URL, it.Enclosure.Length, len(archive),
				ed25519.Verify(pub, archive, sig))
		}
	}
	if status, feed := get("/dl/appcast-linux-riscv64.xml"); status != 200 || len(feed) == 0 {
		t.Errorf("an empty feed for another platform: %d", status)
	}
	for _, missing := range []string{"/dl/bundles/../bundles/x", "/dl/bundles/calvex-linux-x86_64-0.8.0.tar.gz",
		"/dl/appcast.xml", "/dl/appcast-linux.xml"} {
		if status, _ := get(missing); status != 404 {
			t.Errorf("%s: status %d", missing, status)
		}
	}
	// A hand-made feed in -dl wins, and each fetch is recorded.
	os.WriteFile(filepath.Join(dl, "appcast-linux-x86_64.xml"), []byte("<rss/>"), 0o644)
	if _, feed := get("/dl/appcast-linux-x86_64.xml"); string(feed) != "<rss/>" {
		t.Errorf("override not served: %s", feed)
	}
	h.mu.Lock()
	counts := map[string]int{}
	for _, e := range h.events {
		counts[e.Type]++
	}
	h.mu.Unlock()
	if counts["appcast"] != 3 || counts["bundle_download"] != 2 {
		t.Errorf("events %v", counts)
	}
}
