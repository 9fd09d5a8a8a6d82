package main

// Plain file serving for model downloads and release manifests: GET with
// Range support, optionally throttled so that tests can catch a download
// in the middle.

import (
	"io"
	"net/http"
	"time"
)

// throttledWriter sends at most bps bytes per second on average: after each
// piece it sleeps until the bytes sent so far are due, so small writes (io.Copy
// hands over 32 KiB at a time) are not each held for a fixed pause.
type throttledWriter struct {
	http.ResponseWriter
	bps   int64
	start time.Time
	sent  int64
}

func (t *throttledWriter) Write(p []byte) (int, error) {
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
		t.sent += int64(k)
		if err != nil {
			return written, err
		}
		if f, ok := t.ResponseWriter.(http.Flusher); ok {
			f.Flush()
		}
		p = p[n:]
		due := t.start.Add(time.Duration(float64(t.sent) / float64(t.bps) * float64(time.Second)))
		time.Sleep(time.Until(due))
	}
	return written, nil
}

// ReadFrom keeps io.Copy going through the throttled Write.
func (t *throttledWriter) ReadFrom(r io.Reader) (int64, error) {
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
			w = &throttledWriter{ResponseWriter: w, bps: bps, start: time.Now()}
		}
		fs.ServeHTTP(w, r)
	})
}
