// Command yamuxpeer is the reference yamux peer for interop tests and
// benchmarks: a yamux server (the hub's role) over TCP or WebSocket (plain
// or TLS) whose behaviour each stream chooses, and a yamux client that
// measures the reference implementation against itself.
//
// Serving:
//
//	yamuxpeer serve -transport tcp|ws|wss [-listen 127.0.0.1:0] [-cert-out ca.pem]
//	          [-keepalive 30s] [-write-timeout 10s] [-backlog 256] [-window 262144]
//	          [-require-header "Authorization: Bearer x"] [-cert-hosts 127.0.0.1,localhost]
//
// prints "ADDR host:port" once listening. Every stream the client opens
// starts with one command line; see commands.go.
//
// Benchmarking the reference client against a serving peer:
//
//	yamuxpeer bench -addr host:port [-transport tcp] [-bytes 67108864] [-streams 64] [-rounds 2000]
package main

import (
	"fmt"
	"os"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: yamuxpeer serve|bench [flags]")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "serve":
		err = serve(os.Args[2:])
	case "bench":
		err = bench(os.Args[2:])
	default:
		err = fmt.Errorf("unknown mode %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "yamuxpeer:", err)
		os.Exit(1)
	}
}
