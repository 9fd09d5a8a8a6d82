package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"net/http"
	"strings"
	"time"

	"github.com/hashicorp/yamux"
)

type serveOptions struct {
	transport    string
	listen       string
	certOut      string
	keepAlive    time.Duration
	writeTimeout time.Duration
	backlog      int
	window       uint
	requireHdr   string
	certHosts    string
	wsPing       time.Duration
}

func yamuxConfig(o *serveOptions) *yamux.Config {
	c := yamux.DefaultConfig()
	c.AcceptBacklog = o.backlog
	c.EnableKeepAlive = o.keepAlive > 0
	if o.keepAlive > 0 {
		c.KeepAliveInterval = o.keepAlive
	}
	c.ConnectionWriteTimeout = o.writeTimeout
	c.MaxStreamWindowSize = uint32(o.window)
	c.LogOutput = ioutil.Discard
	return c
}

func serve(args []string) error {
	o := &serveOptions{}
	fs := flag.NewFlagSet("serve", flag.ContinueOnError)
	fs.StringVar(&o.transport, "transport", "tcp", "tcp, ws or wss")
	fs.StringVar(&o.listen, "listen", "127.0.0.1:0", "listen address")
	fs.StringVar(&o.certOut, "cert-out", "", "wss: write the generated certificate (PEM) here")
	fs.DurationVar(&o.keepAlive, "keepalive", 30*time.Second, "keep-alive interval (0: off)")
	fs.DurationVar(&o.writeTimeout, "write-timeout", 10*time.Second, "connection write timeout")
	fs.IntVar(&o.backlog, "backlog", 256, "accept backlog")
	fs.UintVar(&o.window, "window", 262144, "max stream window")
	fs.StringVar(&o.certHosts, "cert-hosts", "127.0.0.1,localhost", "wss: names the certificate is for")
	fs.StringVar(&o.requireHdr, "require-header", "", `ws/wss: refuse upgrades without "Name: value"`)
	fs.DurationVar(&o.wsPing, "ws-ping", 0, "ws/wss: send a WebSocket ping this often (0: never)")
	if err := fs.Parse(args); err != nil {
		return err
	}
	ln, err := net.Listen("tcp", o.listen)
	if err != nil {
		return err
	}
	fmt.Printf("ADDR %s\n", ln.Addr())
	onConn := func(c io.ReadWriteCloser) { runSession(c, o) }
	switch o.transport {
	case "tcp":
		for {
			c, err := ln.Accept()
			if err != nil {
				return err
			}
			if tc, ok := c.(*net.TCPConn); ok {
				tc.SetNoDelay(true)
			}
			go onConn(c)
		}
	case "ws", "wss":
		name, value := "", ""
		if o.requireHdr != "" {
			parts := strings.SplitN(o.requireHdr, ":", 2)
			if len(parts) != 2 {
				return fmt.Errorf("bad -require-header %q", o.requireHdr)
			}
			name, value = strings.TrimSpace(parts[0]), strings.TrimSpace(parts[1])
		}
		srv := &http.Server{Handler: wsHandler(name, value, o.wsPing, onConn)}
		if o.transport == "wss" {
			cert, err := selfSigned(o.certOut, strings.Split(o.certHosts, ","))
			if err != nil {
				return err
			}
			srv.TLSConfig = &tls.Config{Certificates: []tls.Certificate{cert}}
			return srv.ServeTLS(ln, "", "")
		}
		return srv.Serve(ln)
	}
	return fmt.Errorf("unknown transport %q", o.transport)
}

// runSession runs the server side of one connection until it ends.
func runSession(c io.ReadWriteCloser, o *serveOptions) {
	g := newGate(c)
	sess, err := yamux.Server(g, yamuxConfig(o))
	if err != nil {
		c.Close()
		return
	}
	p := &peer{sess: sess, gate: g}
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			g.Close()
			return
		}
		go p.handle(st)
	}
}
