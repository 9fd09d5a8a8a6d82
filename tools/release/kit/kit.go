// Package kit holds the release operations: Ed25519 release keys, signed
// manifests for agent releases and engine bundles, engine bundle archives
// and detached archive signatures. The release command (tools/release) and
// the development hub (tools/devhub, which bundles and signs an engine at
// start) both use it; they import it by relative path (GOPATH mode, no
// module).
package kit

import (
	"archive/tar"
	"compress/gzip"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"io/fs"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"time"
)

// Manifest is the signed release record; the JSON keys and their order are
// the ones the agent reads.
type Manifest struct {
	Version   string `json:"version"`
	OS        string `json:"os"`
	Arch      string `json:"arch"`
	URL       string `json:"url"`
	SHA256    string `json:"sha256"`
	Signature string `json:"signature"`
}

// SignedMessage is what the release key signs: version, os, arch and sha256
// joined by single line feeds, none at the end. The URL is not signed.
func SignedMessage(m Manifest) []byte {
	return []byte(m.Version + "\n" + m.OS + "\n" + m.Arch + "\n" + m.SHA256)
}

// Keygen writes a new key pair: the private key (the 64-byte seed+public
// form) as standard base64 to privPath with mode 0600, the public key (32
// bytes) as standard base64 to pubPath with mode 0644. Existing files are
// not overwritten. Returns the public key text.
func Keygen(privPath, pubPath string) (string, error) {
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return "", err
	}
	pubText := base64.StdEncoding.EncodeToString(pub)
	if err := writeNew(privPath, []byte(base64.StdEncoding.EncodeToString(priv)+"\n"), 0o600); err != nil {
		return "", err
	}
	if err := writeNew(pubPath, []byte(pubText+"\n"), 0o644); err != nil {
		os.Remove(privPath)
		return "", err
	}
	return pubText, nil
}

func writeNew(path string, data []byte, mode os.FileMode) error {
	f, err := os.OpenFile(path, os.O_WRONLY|os.O_CREATE|os.O_EXCL, mode)
	if err != nil {
		return err
	}
	if err := f.Chmod(mode); err != nil {
		f.Close()
		os.Remove(path)
		return err
	}
	if _, err := f.Write(data); err != nil {
		f.Close()
		os.Remove(path)
		return err
	}
	return f.Close()
}

// LoadPrivateKey reads a private key file: standard base64 of the 64-byte
// private key (or of its 32-byte seed), surrounding white space ignored.
func LoadPrivateKey(path string) (ed25519.PrivateKey, error) {
	text, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	raw, err := base64.StdEncoding.DecodeString(strings.TrimSpace(string(text)))
	if err != nil {
		return nil, fmt.Errorf("private key %s: %w", path, err)
	}
	switch len(raw) {
	case ed25519.PrivateKeySize:
		key := ed25519.PrivateKey(raw)
		// The public half must be the seed's, or signatures will not verify.
		if !ed25519.NewKeyFromSeed(key.Seed()).Equal(key) {
			return nil, fmt.Errorf("private key %s: public half does not match the seed", path)
		}
		return key, nil
	case ed25519.SeedSize:
		return ed25519.NewKeyFromSeed(raw), nil
	}
	return nil, fmt.Errorf("private key %s: %d bytes, want %d", path, len(raw), ed25519.PrivateKeySize)
}

// FileSHA256 is the lower-case hex SHA-256 of a file's content.
func FileSHA256(path string) (string, error) {
	f, err := os.Open(path)
	if err != nil {
		return "", err
	}
	defer f.Close()
	h := sha256.New()
	if _, err := io.Copy(h, f); err != nil {
		return "", err
	}
	return hex.EncodeToString(h.Sum(nil)), nil
}

// SignManifest describes the file at path as version/os/arch downloadable
// from url, and signs it.
func SignManifest(key ed25519.PrivateKey, path, version, goos, arch, url string) (Manifest, error) {
	for name, v := range map[string]string{"version": version, "os": goos, "arch": arch, "url": url} {
		if v == "" || strings.ContainsAny(v, "\n") {
			return Manifest{}, fmt.Errorf("%s must be a non-empty single line", name)
		}
	}
	sum, err := FileSHA256(path)
	if err != nil {
		return Manifest{}, err
	}
	m := Manifest{Version: version, OS: goos, Arch: arch, URL: url, SHA256: sum}
	m.Signature = base64.StdEncoding.EncodeToString(ed25519.Sign(key, SignedMessage(m)))
	return m, nil
}

// EncodeManifest is the manifest's JSON text with a final line feed.
func EncodeManifest(m Manifest) ([]byte, error) {
	b, err := json.Marshal(m)
	if err != nil {
		return nil, err
	}
	return append(b, '\n'), nil
}

// SignFile is the standard base64 Ed25519 signature over a whole file.
func SignFile(key ed25519.PrivateKey, path string) (string, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return "", err
	}
	return base64.StdEncoding.EncodeToString(ed25519.Sign(key, data)), nil
}

// BundleServerName is the program every engine bundle holds at its root.
const BundleServerName = "llama-server"

// EngineBundle packs the directory dir into a gzip-compressed tar at out:
// every regular file and directory under dir, named relative to it, in
// byte order, with their permission bits and a fixed time, so the same
// directory always gives the same archive. dir must hold "llama-server" as
// a regular file at its root; anything but regular files and directories
// (links, devices, sockets) is refused.
func EngineBundle(dir, out string) error {
	st, err := os.Stat(filepath.Join(dir, BundleServerName))
	if err != nil {
		return fmt.Errorf("engine bundle: %w", err)
	}
	if !st.Mode().IsRegular() {
		return fmt.Errorf("engine bundle: %s is not a regular file", BundleServerName)
	}
	type entry struct {
		name string
		info fs.FileInfo
		path string
	}
	var entries []entry
	err = filepath.WalkDir(dir, func(path string, d fs.DirEntry, err error) error {
		if err != nil {
			return err
		}
		if path == dir {
			return nil
		}
		info, err := d.Info()
		if err != nil {
			return err
		}
		rel, err := filepath.Rel(dir, path)
		if err != nil {
			return err
		}
		rel = filepath.ToSlash(rel)
		if !info.Mode().IsRegular() && !info.IsDir() {
			return fmt.Errorf("engine bundle: %s is neither a regular file nor a directory", rel)
		}
		entries = append(entries, entry{rel, info, path})
		return nil
	})
	if err != nil {
		return err
	}
	sort.Slice(entries, func(i, j int) bool { return entries[i].name < entries[j].name })

	tmp := out + ".tmp"
	f, err := os.OpenFile(tmp, os.O_WRONLY|os.O_CREATE|os.O_TRUNC, 0o644)
	if err != nil {
		return err
	}
	fail := func(err error) error {
		f.Close()
		os.Remove(tmp)
		return err
	}
	gz := gzip.NewWriter(f)
	tw := tar.NewWriter(gz)
	stamp := time.Unix(0, 0)
	for _, e := range entries {
		h := &tar.Header{Name: e.name, Mode: int64(e.info.Mode().Perm()), ModTime: stamp, Format: tar.FormatPAX}
		if e.info.IsDir() {
			h.Typeflag = tar.TypeDir
			h.Name += "/"
		} else {
			h.Typeflag = tar.TypeReg
			h.Size = e.info.Size()
		}
		if err := tw.WriteHeader(h); err != nil {
			return fail(err)
		}
		if e.info.IsDir() {
			continue
		}
		src, err := os.Open(e.path)
		if err != nil {
			return fail(err)
		}
		n, err := io.Copy(tw, src)
		src.Close()
		if err != nil {
			return fail(err)
		}
		if n != e.info.Size() {
			return fail(errors.New("engine bundle: " + e.name + " changed while being packed"))
		}
	}
	if err := tw.Close(); err != nil {
		return fail(err)
	}
	if err := gz.Close(); err != nil {
		return fail(err)
	}
	if err := f.Sync(); err != nil {
		return fail(err)
	}
	if err := f.Close(); err != nil {
		os.Remove(tmp)
		return err
	}
	return os.Rename(tmp, out)
}

// WriteFileAtomic writes data to a sibling of path and renames it over path.
func WriteFileAtomic(path string, data []byte, mode os.FileMode) error {
	tmp := path + ".tmp"
	if err := os.WriteFile(tmp, data, mode); err != nil {
		os.Remove(tmp)
		return err
	}
	if err := os.Chmod(tmp, mode); err != nil {
		os.Remove(tmp)
		return err
	}
	return os.Rename(tmp, path)
}
