// Command devhub is a development hub for the node agent: enrollment, the
// WebSocket/yamux link with scripted acknowledgements, job dispatch, an
// OpenAI-compatible front, and an admin API for tests. It listens on
// loopback only.
package main

import (
	"context"
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"

	kit "../release/kit"
)

type stringList []string

func (s *stringList) String() string     { return strings.Join(*s, ",") }
func (s *stringList) Set(v string) error { *s = append(*s, v); return nil }

// loopbackListen listens only when addr names a loopback host.
func loopbackListen(addr string) (net.Listener, error) {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return nil, fmt.Errorf("address %q: %w", addr, err)
	}
	if host != "localhost" {
		ip := net.ParseIP(host)
		if ip == nil || !ip.IsLoopback() {
			return nil, fmt.Errorf("address %q is not a loopback address; devhub listens on loopback only", addr)
		}
	}
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	if ta, ok := ln.Addr().(*net.TCPAddr); !ok || !ta.IP.IsLoopback() {
		ln.Close()
		return nil, fmt.Errorf("address %q resolved to %v, not loopback", addr, ln.Addr())
	}
	return ln, nil
}

// withHTTPFaults answers node-facing calls from the injected HTTP faults
// before the real handler sees them.
func (h *Hub) withHTTPFaults(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if strings.HasPrefix(r.URL.Path, "/admin/") {
			next.ServeHTTP(w, r)
			return
		}
		f := h.takeHTTPFault(r.URL.Path)
		if f == nil {
			next.ServeHTTP(w, r)
			return
		}
		h.record(Event{Type: "http_fault", Detail: f})
		if f.Drop {
			if hj, ok := w.(http.Hijacker); ok {
				if c, _, err := hj.Hijack(); err == nil {
					c.Close()
					return
				}
			}
		}
		status := f.Status
		if status == 0 {
			status = http.StatusInternalServerError
		}
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		w.WriteHeader(status)
		_, _ = w.Write([]byte(f.Body))
	})
}

func (h *Hub) routes() http.Handler {
	mux := http.NewServeMux()
	if h.opts.FilesDir != "" {
		mux.Handle("/files/", fileHandler("/files/", h.opts.FilesDir, h.opts.FilesBPS))
	}
	if h.opts.DLDir != "" || h.opts.ReleaseDir != "" || h.opts.BundleDir != "" || h.engine != nil {
		mux.Handle("/dl/", h.dlHandler())
	}
	mux.HandleFunc("/control/v1/connect", h.handleConnect)
	mux.HandleFunc("/control/v1/enroll", h.handleEnroll)
	mux.HandleFunc("/control/v1/device/code", h.handleDeviceCode)
	mux.HandleFunc("/control/v1/device/token", h.handleDeviceToken)
	mux.HandleFunc("/control/v1/catalog", h.handleCatalog)
	mux.HandleFunc("/control/v1/account", h.handleAccount)
	mux.HandleFunc("/device", h.handleDevicePage)
	mux.HandleFunc("/v1/chat/completions", h.handleChat)
	mux.HandleFunc("/v1/embeddings", h.handleEmbeddings)
	mux.HandleFunc("/v1/images/generations", h.handleImages)
	mux.HandleFunc("/v1/models", h.handleModels)
	mux.HandleFunc("/admin/", h.handleAdmin)
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, r *http.Request) { _, _ = w.Write([]byte("ok\n")) })
	return h.withHTTPFaults(mux)
}

func main() {
	os.Exit(run(os.Args[1:]))
}

func run(args []string) int {
	fs := flag.NewFlagSet("devhub", flag.ContinueOnError)
	addr := fs.String("addr", "127.0.0.1:8787", "plain HTTP/WebSocket listen address (loopback only; empty to disable)")
	tlsAddr := fs.String("tls-addr", "", "TLS listen address (loopback only) with a generated self-signed certificate")
	certOut := fs.String("cert-out", "", "write the generated certificate (PEM) here, for clients to trust")
	readyFile := fs.String("ready-file", "", "write the listening URLs as JSON here once serving")
	stateFile := fs.String("state", "", "keep enrolled nodes (credential hashes only) in this file across restarts")
	hbMS := fs.Int64("heartbeat-ms", 10000, "default \"heartbeat_ms\" in REGISTER_ACK")
	var tokens stringList
	fs.Var(&tokens, "enroll-token", "accept this one-time enrollment token (repeatable)")
	devInterval := fs.Int64("device-interval", 5, "device flow: interval_seconds")
	devExpiry := fs.Int64("device-expiry", 600, "device flow: expires_in_seconds")
	devAuto := fs.String("device-auto", "", "device flow: decide pending codes automatically: approve or deny")
	devAutoAfter := fs.Duration("device-auto-after", 0, "device flow: age of a code before the automatic decision")
	devExpired := fs.String("device-expired-status", "denied", "device flow: status answered for an expired code")
	earn := fs.Int64("earn-micros-per-job", 1000, "account answer: earnings per completed job, in millionths")
	jobTimeout := fs.Duration("job-timeout", 10*time.Minute, "OpenAI front: longest job before the hub resets it")
	keepAlive := fs.Duration("yamux-keepalive", 30*time.Second, "yamux keep-alive interval on node sessions")
	filesDir := fs.String("files", "", "serve this directory under /files/ (model downloads, Range supported)")
	filesBPS := fs.Int64("files-bps", 0, "throttle /files/ answers to this many bytes per second (0: unthrottled)")
	dlDir := fs.String("dl", "", "serve this directory under /dl/ (release and engine manifests)")
	releaseDir := fs.String("release-dir", "", "agent releases (agent-<version>-<os>-<arch>) whose manifests /dl/ answers, signed with -release-key")
	releaseKey := fs.String("release-key", "", "private key file (tools/release keygen) that signs the release and engine manifests and the bundle archives")
	engineBin := fs.String("engine-bin", "", "a llama-server program: bundle and sign it at start for nodes that provision their engine")
	engineVersion := fs.String("engine-version", "1.0.0", "version of the engine bundle made from -engine-bin")
	engineBPS := fs.Int64("engine-bps", 0, "throttle the engine bundle's answers to this many bytes per second (0: unthrottled)")
	bundleDir := fs.String("bundle-dir", "", "bundle archives (calvex-<os>-<arch>-<version>.tar.gz) whose appcast /dl/ answers, signed with -release-key")
	quiet := fs.Bool("quiet", false, "log only failures of the hub itself")
	if err := fs.Parse(args); err != nil {
		return 2
	}
	switch *devAuto {
	case "", "approve", "deny":
	default:
		fmt.Fprintln(os.Stderr, "devhub: -device-auto must be approve or deny")
		return 2
	}
	if (*releaseDir != "" || *bundleDir != "") && *releaseKey == "" {
		fmt.Fprintln(os.Stderr, "devhub: -release-dir and -bundle-dir need -release-key")
		return 2
	}
	if *releaseKey != "" && *releaseDir == "" && *bundleDir == "" && *engineBin == "" {
		fmt.Fprintln(os.Stderr, "devhub: -release-key goes with -release-dir, -bundle-dir or -engine-bin")
		return 2
	}
	if *addr == "" && *tlsAddr == "" {
		fmt.Fprintln(os.Stderr, "devhub: need -addr or -tls-addr")
		return 2
	}
	logger := log.New(os.Stderr, "devhub: ", log.LstdFlags|log.Lmicroseconds)
	if *quiet {
		logger = log.New(discardWriter{}, "", 0)
	}
	hub := NewHub(Options{
		HeartbeatMS: *hbMS, DeviceInterval: *devInterval, DeviceExpiry: *devExpiry, DeviceAuto: *devAuto,
		DeviceAutoAfter: *devAutoAfter, DeviceExpiredStatus: *devExpired, StateFile: *stateFile,
		EarnMicrosPerJob: *earn, JobTimeout: *jobTimeout, YamuxKeepAlive: *keepAlive, Logger: logger,
		FilesDir: *filesDir, FilesBPS: *filesBPS, DLDir: *dlDir, ReleaseDir: *releaseDir, ReleaseKey: *releaseKey,
		BundleDir: *bundleDir,
		EngineBin: *engineBin, EngineVersion: *engineVersion, EngineBPS: *engineBPS,
	})
	if *releaseKey != "" {
		key, err := kit.LoadPrivateKey(*releaseKey)
		if err != nil {
			fmt.Fprintln(os.Stderr, "devhub:", err)
			return 1
		}
		hub.releaseKey = key
	}
	if *engineBin != "" {
		if hub.releaseKey == nil {
			key, err := newReleaseKey()
			if err != nil {
				fmt.Fprintln(os.Stderr, "devhub: release key:", err)
				return 1
			}
			hub.releaseKey = key
		}
		workDir, err := os.MkdirTemp("", "devhub-engine-")
		if err != nil {
			fmt.Fprintln(os.Stderr, "devhub:", err)
			return 1
		}
		defer os.RemoveAll(workDir)
		hub.engine, err = makeEngineBundle(*engineBin, workDir, *engineVersion, hub.releaseKey, *engineBPS)
		if err != nil {
			fmt.Fprintln(os.Stderr, "devhub:", err)
			return 1
		}
		fmt.Printf("devhub: %s\n", hub.engine.describe(hub.releaseKey))
	}
	if err := hub.loadState(); err != nil {
		fmt.Fprintln(os.Stderr, "devhub:", err)
		return 1
	}
	for _, t := range tokens {
		hub.addToken(t)
	}

	// Signals are caught from here on, so one that arrives while starting
	// still shuts down cleanly.
	sigc := make(chan os.Signal, 1)
	signal.Notify(sigc, syscall.SIGINT, syscall.SIGTERM)
	defer signal.Stop(sigc)

	handler := hub.routes()
	var servers []*http.Server
	errc := make(chan error, 2)
	serve := func(ln net.Listener, tlsCfg *tls.Config, scheme string) {
		srv := &http.Server{Handler: handler, ReadHeaderTimeout: 10 * time.Second, TLSConfig: tlsCfg, ErrorLog: log.New(discardWriter{}, "", 0)}
		servers = append(servers, srv)
		url := scheme + "://" + ln.Addr().String()
		hub.mu.Lock()
		hub.urls[scheme] = url
		hub.mu.Unlock()
		fmt.Printf("devhub: listening on %s\n", url)
		go func() {
			var err error
			if tlsCfg != nil {
				err = srv.ServeTLS(ln, "", "")
			} else {
				err = srv.Serve(ln)
			}
			if !errors.Is(err, http.ErrServerClosed) {
				errc <- err
			}
		}()
	}
	if *addr != "" {
		ln, err := loopbackListen(*addr)
		if err != nil {
			fmt.Fprintln(os.Stderr, "devhub:", err)
			return 2
		}
		serve(ln, nil, "http")
	}
	if *tlsAddr != "" {
		ln, err := loopbackListen(*tlsAddr)
		if err != nil {
			fmt.Fprintln(os.Stderr, "devhub:", err)
			return 2
		}
		cert, pemBytes, err := selfSignedCert()
		if err != nil {
			fmt.Fprintln(os.Stderr, "devhub: certificate:", err)
			return 1
		}
		if *certOut != "" {
			if err := writeFileAtomic(*certOut, pemBytes, 0o644); err != nil {
				fmt.Fprintln(os.Stderr, "devhub: write certificate:", err)
				return 1
			}
		}
		serve(ln, &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS12}, "https")
	}
	if *readyFile != "" {
		ready := map[string]string{}
		hub.mu.Lock()
		for k, v := range hub.urls {
			ready[k] = v
			// The same listener under the WebSocket schemes, for hub URLs.
			ready[map[string]string{"http": "ws", "https": "wss"}[k]] = "ws" + strings.TrimPrefix(v, "http")
		}
		hub.mu.Unlock()
		if *certOut != "" {
			ready["cert"] = *certOut
		}
		if hub.releaseKey != nil {
			ready["release_pubkey"] = publicKeyText(hub.releaseKey)
		}
		if err := writeFileAtomic(*readyFile, mustJSON(ready), 0o644); err != nil {
			fmt.Fprintln(os.Stderr, "devhub: write ready file:", err)
			return 1
		}
	}

	status := 0
	select {
	case sig := <-sigc:
		logger.Printf("%v: shutting down", sig)
	case err := <-errc:
		fmt.Fprintln(os.Stderr, "devhub: serve:", err)
		status = 1
	}
	hub.shutdown(servers)
	return status
}

// shutdown stops accepting, lets API calls finish for a moment, and ends
// the node connections, which the HTTP server does not track once upgraded.
func (h *Hub) shutdown(servers []*http.Server) {
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	var wg sync.WaitGroup
	for _, s := range servers {
		wg.Add(1)
		go func(s *http.Server) {
			defer wg.Done()
			_ = s.Shutdown(ctx)
			_ = s.Close()
		}(s)
	}
	h.mu.Lock()
	conns := make([]*Conn, 0, len(h.conns))
	for _, c := range h.conns {
		conns = append(conns, c)
	}
	h.saveLocked()
	h.mu.Unlock()
	for _, c := range conns {
		c.mu.Lock()
		c.closeNote = "hub shutting down"
		c.mu.Unlock()
		_ = c.ws.closeGraceful()
	}
	h.waitFor(time.Second, func() bool { return len(h.conns) == 0 })
	wg.Wait()
}

type discardWriter struct{}

func (discardWriter) Write(p []byte) (int, error) { return len(p), nil }
