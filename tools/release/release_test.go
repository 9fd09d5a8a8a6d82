package main

import (
	"archive/tar"
	"bytes"
	"compress/gzip"
	"crypto/ed25519"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"io"
	"os"
	"path/filepath"
	"strings"
	"testing"

	kit "./kit"
)

func runCmd(t *testing.T, args ...string) (int, string, string) {
	t.Helper()
	var out, errb bytes.Buffer
	code := run(args, &out, &errb)
	return code, out.String(), errb.String()
}

func keyPair(t *testing.T, dir string) (string, ed25519.PublicKey) {
	t.Helper()
	priv, pub := filepath.Join(dir, "release.key"), filepath.Join(dir, "release.pub")
	code, out, errText := runCmd(t, "keygen", "-private", priv, "-public", pub)
	if code != 0 {
		t.Fatalf("keygen: %d %s", code, errText)
	}
	raw, err := base64.StdEncoding.DecodeString(strings.TrimSpace(out))
	if err != nil || len(raw) != ed25519.PublicKeySize {
		t.Fatalf("keygen printed %q", out)
	}
	return priv, ed25519.PublicKey(raw)
}

func TestKeygenFiles(t *testing.T) {
	dir := t.TempDir()
	priv, pub := keyPair(t, dir)
	st, err := os.Stat(priv)
	if err != nil || st.Mode().Perm() != 0o600 {
		t.Fatalf("private key mode %v %v", st.Mode(), err)
	}
	k, err := kit.LoadPrivateKey(priv)
	if err != nil || !bytes.Equal(k.Public().(ed25519.PublicKey), pub) {
		t.Fatalf("private key does not load back: %v", err)
	}
	pubText, _ := os.ReadFile(filepath.Join(dir, "release.pub"))
	if strings.TrimSpace(string(pubText)) != base64.StdEncoding.EncodeToString(pub) {
		t.Fatalf("public key file %q", pubText)
	}
	// Never overwrites a key.
	if code, _, _ := runCmd(t, "keygen", "-private", priv, "-public", filepath.Join(dir, "other.pub")); code != 1 {
		t.Fatalf("keygen over an existing key: %d", code)
	}
}

func TestLoadPrivateKeyRefusesBrokenKeys(t *testing.T) {
	dir := t.TempDir()
	_, priv, _ := ed25519.GenerateKey(nil)
	mismatched := append([]byte{}, priv...)
	mismatched[40] ^= 1
	cases := map[string]string{
		"not base64":      "!!!",
		"short":           base64.StdEncoding.EncodeToString(priv[:20]),
		"public mismatch": base64.StdEncoding.EncodeToString(mismatched),
	}
	for name, text := range cases {
		p := filepath.Join(dir, "k")
		os.WriteFile(p, []byte(text), 0o600)
		if _, err := kit.LoadPrivateKey(p); err == nil {
			t.Errorf("%s: accepted", name)
		}
	}
	p := filepath.Join(dir, "seed")
	os.WriteFile(p, []byte(base64.StdEncoding.EncodeToString(priv.Seed())+"\n"), 0o600)
	if k, err := kit.LoadPrivateKey(p); err != nil || !k.Equal(priv) {
		t.Errorf("seed form: %v", err)
	}
}

func TestSignManifest(t *testing.T) {
	dir := t.TempDir()
	priv, pub := keyPair(t, dir)
	bin := filepath.Join(dir, "agent")
	os.WriteFile(bin, []byte("binary bytes"), 0o755)
	out := filepath.Join(dir, "update-linux-amd64.json")
	code, _, errText := runCmd(t, "sign-manifest", "-key", priv, "-file", bin, "-version", "0.15.0", "-os", "linux",
		"-arch", "amd64", "-url", "http://h/dl/agent?a=1&b=2", "-out", out)
	if code != 0 {
		t.Fatalf("sign-manifest: %d %s", code, errText)
	}
	text, _ := os.ReadFile(out)
	if !strings.HasPrefix(string(text), `{"version":"0.15.0","os":"linux","arch":"amd64","url":`) {
		t.Errorf("key order: %s", text)
	}
	var m kit.Manifest
	if err := json.Unmarshal(text, &m); err != nil {
		t.Fatal(err)
	}
	sum := sha256.Sum256([]byte("binary bytes"))
	if m.SHA256 != hex.EncodeToString(sum[:]) || m.URL != "http://h/dl/agent?a=1&b=2" {
		t.Errorf("manifest %+v", m)
	}
	sig, err := base64.StdEncoding.DecodeString(m.Signature)
	if err != nil {
		t.Fatal(err)
	}
	msg := "0.15.0\nlinux\namd64\n" + m.SHA256
	if !ed25519.Verify(pub, []byte(msg), sig) {
		t.Error("signature does not verify over version, os, arch and sha256")
	}
	// The URL is not signed: moving it keeps the signature valid.
	m.URL = "elsewhere"
	if !ed25519.Verify(pub, kit.SignedMessage(m), sig) {
		t.Error("url is part of the signed message")
	}

	for _, args := range [][]string{
		{"sign-manifest", "-key", priv, "-file", bin, "-os", "linux", "-arch", "amd64", "-url", "u"},
		{"sign-manifest", "-key", priv, "-file", bin, "-version", "1", "-os", "linux", "-arch", "amd64", "-url", "u", "extra"},
		{"bogus"},
		{},
	} {
		if code, _, _ := runCmd(t, args...); code != 2 {
			t.Errorf("%v: exit %d, want 2", args, code)
		}
	}
	if code, _, _ := runCmd(t, "sign-manifest", "-key", priv, "-file", bin, "-version", "1\n2", "-os", "linux",
		"-arch", "amd64", "-url", "u"); code != 1 {
		t.Error("a version with a line feed was signed")
	}
}

func TestSignArchive(t *testing.T) {
	dir := t.TempDir()
	priv, pub := keyPair(t, dir)
	arc := filepath.Join(dir, "app.zip")
	os.WriteFile(arc, []byte("archive"), 0o644)
	code, out, errText := runCmd(t, "sign-archive", "-key", priv, "-file", arc)
	if code != 0 {
		t.Fatal(errText)
	}
	sig, err := base64.StdEncoding.DecodeString(strings.TrimSpace(out))
	if err != nil || !ed25519.Verify(pub, []byte("archive"), sig) {
		t.Errorf("archive signature %q does not verify", out)
	}
}

type tarEntry struct {
	name string
	mode int64
	body string
	dir  bool
}

func readBundle(t *testing.T, path string) []tarEntry {
	t.Helper()
	f, err := os.Open(path)
	if err != nil {
		t.Fatal(err)
	}
	defer f.Close()
	gz, err := gzip.NewReader(f)
	if err != nil {
		t.Fatal(err)
	}
	tr := tar.NewReader(gz)
	var got []tarEntry
	for {
		h, err := tr.Next()
		if err == io.EOF {
			return got
		}
		if err != nil {
			t.Fatal(err)
		}
		body, _ := io.ReadAll(tr)
		got = append(got, tarEntry{h.Name, h.Mode, string(body), h.Typeflag == tar.TypeDir})
	}
}

func TestEngineBundle(t *testing.T) {
	dir := t.TempDir()
	src := filepath.Join(dir, "engine")
	os.MkdirAll(filepath.Join(src, "lib"), 0o755)
	os.WriteFile(filepath.Join(src, "llama-server"), []byte("server"), 0o755)
	os.WriteFile(filepath.Join(src, "lib", "libggml.so"), []byte("lib"), 0o644)
	out := filepath.Join(dir, "bundle.tar.gz")
	if code, _, errText := runCmd(t, "engine-bundle", "-dir", src, "-out", out); code != 0 {
		t.Fatal(errText)
	}
	got := readBundle(t, out)
	want := []tarEntry{{"lib/", 0o755, "", true}, {"lib/libggml.so", 0o644, "lib", false}, {"llama-server", 0o755, "server", false}}
	if len(got) != len(want) {
		t.Fatalf("entries %+v", got)
	}
	for i := range want {
		if got[i] != want[i] {
			t.Errorf("entry %d: %+v, want %+v", i, got[i], want[i])
		}
	}
	// The same directory gives the same archive.
	again := filepath.Join(dir, "again.tar.gz")
	runCmd(t, "engine-bundle", "-dir", src, "-out", again)
	a, _ := os.ReadFile(out)
	b, _ := os.ReadFile(again)
	if !bytes.Equal(a, b) {
		t.Error("bundles of one directory differ")
	}

	// A link inside, or no server at the root, is refused and writes nothing.
	os.Symlink("/etc/passwd", filepath.Join(src, "lib", "evil"))
	bad := filepath.Join(dir, "bad.tar.gz")
	if code, _, _ := runCmd(t, "engine-bundle", "-dir", src, "-out", bad); code != 1 {
		t.Error("a symbolic link was packed")
	}
	empty := filepath.Join(dir, "empty")
	os.MkdirAll(filepath.Join(empty, "bin"), 0o755)
	os.WriteFile(filepath.Join(empty, "bin", "llama-server"), []byte("x"), 0o755)
	if code, _, _ := runCmd(t, "engine-bundle", "-dir", empty, "-out", bad); code != 1 {
		t.Error("a bundle without llama-server at its root was packed")
	}
	if _, err := os.Stat(bad); err == nil {
		t.Error("a refused bundle left a file")
	}
}
