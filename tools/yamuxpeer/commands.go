package main

import (
	"bufio"
	"bytes"
	"fmt"
	"io"
	"io/ioutil"
	"strconv"
	"strings"
	"sync"

	"github.com/hashicorp/yamux"
)

// Every stream the client opens starts with one command line:
//
//	echo              send back everything until EOF, then close
//	sink [N]          read N bytes (or to EOF), answer "<bytes read>\n", close
//	source N          send N pattern bytes, close, then drain until EOF
//	open N SIZE       open N streams toward the client; on each send SIZE
//	                  pattern bytes and close, and expect them echoed back;
//	                  answer "ok\n" or "fail <why>\n" here
//	reset N           read N bytes, then reset this stream
//	goaway            send go-away, answer "ok\n", then echo
//	nowindow          never read this stream (its sender runs out of window)
//	vanish            stop all traffic of the session, closing nothing
//	stall N           send N pattern bytes, of which only half get out, then
//	                  freeze every write of the session
//	hangup            close the connection at once
//
// The pattern byte at offset i is i % 251.
type peer struct {
	sess *yamux.Session
	gate *gate
}

func pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i % 251)
	}
	return b
}

func (p *peer) handle(st *yamux.Stream) {
	r := bufio.NewReaderSize(st, 64<<10)
	line, err := r.ReadString('\n')
	if err != nil {
		st.Close()
		return
	}
	f := strings.Fields(line)
	if len(f) == 0 {
		st.Close()
		return
	}
	arg := func(i int) int {
		if i >= len(f) {
			return 0
		}
		n, _ := strconv.Atoi(f[i])
		return n
	}
	switch f[0] {
	case "echo":
		io.Copy(st, r)
		st.Close()
	case "sink":
		var n int64
		if len(f) > 1 {
			n, _ = io.CopyN(ioutil.Discard, r, int64(arg(1)))
		} else {
			n, _ = io.Copy(ioutil.Discard, r)
		}
		fmt.Fprintf(st, "%d\n", n)
		st.Close()
	case "source":
		st.Write(pattern(arg(1)))
		st.Close()
		io.Copy(ioutil.Discard, r)
	case "open":
		err := p.openToClient(arg(1), arg(2))
		if err != nil {
			fmt.Fprintf(st, "fail %v\n", err)
		} else {
			fmt.Fprintf(st, "ok\n")
		}
		st.Close()
	case "reset":
		io.CopyN(ioutil.Discard, r, int64(arg(1)))
		p.gate.inject(1, 8, st.StreamID(), 0)
	case "goaway":
		p.sess.GoAway()
		fmt.Fprintf(st, "ok\n")
		io.Copy(st, r)
		st.Close()
	case "nowindow":
		<-p.sess.CloseChan()
	case "vanish":
		p.gate.vanish()
	case "stall":
		p.gate.stallNextData(arg(1) / 2)
		st.Write(pattern(arg(1)))
	case "hangup":
		p.gate.Close()
	default:
		fmt.Fprintf(st, "fail unknown command %q\n", f[0])
		st.Close()
	}
}

func (p *peer) openToClient(n, size int) error {
	want := pattern(size)
	errs := make(chan error, n)
	var wg sync.WaitGroup
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			st, err := p.sess.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			defer st.Close()
			done := make(chan error, 1)
			go func() {
				got := make([]byte, len(want))
				_, err := io.ReadFull(st, got)
				if err == nil && !bytes.Equal(got, want) {
					err = fmt.Errorf("stream %d: echoed bytes differ from those sent", st.StreamID())
				}
				done <- err
			}()
			if _, err := st.Write(want); err != nil {
				errs <- err
				return
			}
			if err := <-done; err != nil {
				errs <- err
			}
			// This library reads EOF once it closed its own side, so the
			// FIN goes out only after the echo is in.
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	return nil
}
