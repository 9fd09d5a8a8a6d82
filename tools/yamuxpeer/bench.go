package main

import (
	"bufio"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// bench measures the reference client against a serving peer, the same
// figures the C++ benchmark measures for ours.
func bench(args []string) error {
	fs := flag.NewFlagSet("bench", flag.ContinueOnError)
	addr := fs.String("addr", "", "serving peer address")
	transport := fs.String("transport", "tcp", "tcp, ws or wss")
	total := fs.Int("bytes", 64<<20, "bytes for the single stream transfer and, split, the concurrent one")
	streams := fs.Int("streams", 64, "concurrent streams")
	rounds := fs.Int("rounds", 2000, "request/response round trips")
	if err := fs.Parse(args); err != nil {
		return err
	}
	var conn io.ReadWriteCloser
	var err error
	switch *transport {
	case "tcp":
		conn, err = net.Dial("tcp", *addr)
	case "ws", "wss":
		d := websocket.Dialer{TLSClientConfig: &tls.Config{InsecureSkipVerify: true}}
		var c *websocket.Conn
		c, _, err = d.Dial(*transport+"://"+*addr+"/control/v1/connect", nil)
		if err == nil {
			c.SetReadLimit(0)
			conn = &wsConn{c: c}
		}
	default:
		err = fmt.Errorf("unknown transport %q", *transport)
	}
	if err != nil {
		return err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	sess, err := yamux.Client(conn, cfg)
	if err != nil {
		return err
	}
	defer sess.Close()

	t0 := time.Now()
	if err := sinkOne(sess, *total); err != nil {
		return err
	}
	single := float64(*total) / time.Since(t0).Seconds() / (1 << 20)

	per := *total / *streams
	t0 = time.Now()
	var wg sync.WaitGroup
	errs := make(chan error, *streams)
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			if err := sinkOne(sess, per); err != nil {
				errs <- err
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	concurrent := float64(per**streams) / time.Since(t0).Seconds() / (1 << 20)

	st, err := sess.OpenStream()
	if err != nil {
		return err
	}
	if _, err := st.Write([]byte("echo\n")); err != nil {
		return err
	}
	msg := make([]byte, 64)
	buf := make([]byte, 64)
	// One warm-up round, then the measured ones.
	var t1 time.Time
	for i := 0; i <= *rounds; i++ {
		if i == 1 {
			t1 = time.Now()
		}
		if _, err := st.Write(msg); err != nil {
			return err
		}
		if _, err := io.ReadFull(st, buf); err != nil {
			return err
		}
	}
	rtt := time.Since(t1) / time.Duration(*rounds)
	st.Close()
	fmt.Printf("single_stream_MiBps %.1f\nconcurrent_MiBps %.1f\nrtt_us %.1f\n",
		single, concurrent, float64(rtt.Nanoseconds())/1000)
	return nil
}

// sinkOne sends n bytes on a "sink" stream and waits for the count.
func sinkOne(sess *yamux.Session, n int) error {
	st, err := sess.OpenStream()
	if err != nil {
		return err
	}
	defer st.Close()
	if _, err := st.Write([]byte(fmt.Sprintf("sink %d\n", n))); err != nil {
		return err
	}
	chunk := make([]byte, 256<<10)
	for left := n; left > 0; {
		k := len(chunk)
		if k > left {
			k = left
		}
		if _, err := st.Write(chunk[:k]); err != nil {
			return err
		}
		left -= k
	}
	line, err := bufio.NewReader(st).ReadString('\n')
	if err != nil && line == "" {
		return fmt.Errorf("sink answer: %v", err)
	}
	if strings.TrimSpace(line) != fmt.Sprint(n) {
		return fmt.Errorf("sink counted %q, sent %d", strings.TrimSpace(line), n)
	}
	return nil
}
