package main

// Plain file serving for model downloads and release manifests: GET with
// Range support, optionally throttled so that tests can catch a download
// in the middle.

import (
	"io"
	"net/http"
	"time"
)

// throttledWriter sends at most bps bytes per second.
type throttledWriter struct {
	http.ResponseWriter
	bps int64
}

func (t throttledWriter) Write(p []byte) (int, error) {
	written := 0
	for len(p) > 0 {
		n := int64(len(p))
		step := t.bps / 10
		if step < 1 {
			step = 1
		}
		if n > step {
			n = step
		}
		k, err := t.ResponseWriter.Write(p[:n])
		written += k
		if err != nil {
			return written, err
		}
		if f, ok := t.ResponseWriter.(http.Flusher); ok {
			f.Flush()
		}
		p = p[n:]
		time.Sleep(100 * time.Millisecond)
	}
	return written, nil
}

// ReadFrom keeps io.Copy going through the throttled Write.
func (t throttledWriter) ReadFrom(r io.Reader) (int64, error) {
	return io.Copy(struct{ io.Writer }{t}, r)
}

func fileHandler(prefix, dir string, bps int64) http.Handler {
	fs := http.StripPrefix(prefix, http.FileServer(http.Dir(dir)))
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet && r.Method != http.MethodHead {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		if bps > 0 {
			w = throttledWriter{ResponseWriter: w, bps: bps}
		}
		fs.ServeHTTP(w, r)
	})
}
