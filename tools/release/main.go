// release: the release tooling of the Calvex node software.
//
//	release keygen -private FILE -public FILE
//	release sign-manifest -key FILE -file BINARY -version V -os OS -arch ARCH -url URL [-out FILE]
//	release engine-bundle -dir DIR -out FILE.tar.gz
//	release sign-archive -key FILE -file ARCHIVE [-out FILE]
//
// See README.md for what each writes.
package main

import (
	"flag"
	"fmt"
	"io"
	"os"

	kit "./kit"
)

const usage = `usage: release <command> [flags]
  keygen         -private FILE -public FILE
  sign-manifest  -key FILE -file BINARY -version V -os OS -arch ARCH -url URL [-out FILE]
  engine-bundle  -dir DIR -out FILE.tar.gz
  sign-archive   -key FILE -file ARCHIVE [-out FILE]
`

func main() {
	os.Exit(run(os.Args[1:], os.Stdout, os.Stderr))
}

// run is the whole program; it returns the exit status (2 for usage errors).
func run(args []string, stdout, stderr io.Writer) int {
	if len(args) == 0 {
		fmt.Fprint(stderr, usage)
		return 2
	}
	fs := flag.NewFlagSet(args[0], flag.ContinueOnError)
	fs.SetOutput(stderr)
	str := func(name, help string) *string { return fs.String(name, "", help) }
	var (
		priv, pub, key, file, version, goos, arch, url, out, dir *string
	)
	switch args[0] {
	case "keygen":
		priv, pub = str("private", "private key file to create (0600)"), str("public", "public key file to create")
	case "sign-manifest":
		key, file, out = str("key", "private key file"), str("file", "the release binary or bundle"), str("out", "write here instead of standard output")
		version, goos, arch, url = str("version", "release version"), str("os", "operating system"), str("arch", "architecture"), str("url", "download URL")
	case "engine-bundle":
		dir, out = str("dir", "directory holding llama-server and its files"), str("out", "archive to write")
	case "sign-archive":
		key, file, out = str("key", "private key file"), str("file", "archive to sign"), str("out", "write here instead of standard output")
	default:
		fmt.Fprint(stderr, usage)
		return 2
	}
	if err := fs.Parse(args[1:]); err != nil {
		return 2
	}
	if fs.NArg() != 0 {
		fmt.Fprintf(stderr, "%s: unexpected argument %q\n", args[0], fs.Arg(0))
		return 2
	}
	missing := ""
	fs.VisitAll(func(f *flag.Flag) {
		if f.Name != "out" && f.Value.String() == "" && missing == "" {
			missing = f.Name
		}
	})
	if args[0] == "engine-bundle" && *out == "" {
		missing = "out"
	}
	if missing != "" {
		fmt.Fprintf(stderr, "%s: -%s is required\n", args[0], missing)
		return 2
	}

	emit := func(data []byte) error {
		if out != nil && *out != "" {
			return kit.WriteFileAtomic(*out, data, 0o644)
		}
		_, err := stdout.Write(data)
		return err
	}
	var err error
	switch args[0] {
	case "keygen":
		var text string
		if text, err = kit.Keygen(*priv, *pub); err == nil {
			fmt.Fprintln(stdout, text)
		}
	case "sign-manifest":
		var m kit.Manifest
		var data []byte
		k, kerr := kit.LoadPrivateKey(*key)
		if err = kerr; err == nil {
			if m, err = kit.SignManifest(k, *file, *version, *goos, *arch, *url); err == nil {
				if data, err = kit.EncodeManifest(m); err == nil {
					err = emit(data)
				}
			}
		}
	case "engine-bundle":
		err = kit.EngineBundle(*dir, *out)
	case "sign-archive":
		k, kerr := kit.LoadPrivateKey(*key)
		if err = kerr; err == nil {
			var sig string
			if sig, err = kit.SignFile(k, *file); err == nil {
				err = emit([]byte(sig + "\n"))
			}
		}
	}
	if err != nil {
		fmt.Fprintf(stderr, "%s: %v\n", args[0], err)
		return 1
	}
	return 0
}
