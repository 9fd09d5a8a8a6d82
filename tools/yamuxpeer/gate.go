package main

import (
	"encoding/binary"
	"io"
	"sync"
)

// gate sits between a yamux session and its connection. It follows the
// outgoing byte stream frame by frame so it can inject frames the library
// has no API for (RST) at a frame boundary, stall the connection in the
// middle of a data frame, or make the peer vanish without closing anything.
type gate struct {
	inner io.ReadWriteCloser

	mu       sync.Mutex
	cond     *sync.Cond
	hdr      []byte // partial header being written
	bodyLeft uint32 // payload bytes of the current data frame still to come
	frozen   bool   // no more bytes leave; writers block until close
	mute     bool   // reads block until close
	stallAt  int    // >0: freeze once this many body bytes of the next data frame went out
	closed   bool
}

func newGate(inner io.ReadWriteCloser) *gate {
	g := &gate{inner: inner}
	g.cond = sync.NewCond(&g.mu)
	return g
}

func (g *gate) Read(p []byte) (int, error) {
	g.mu.Lock()
	for g.mute && !g.closed {
		g.cond.Wait()
	}
	closed := g.closed
	g.mu.Unlock()
	if closed {
		return 0, io.ErrClosedPipe
	}
	return g.inner.Read(p)
}

func (g *gate) Write(p []byte) (int, error) {
	g.mu.Lock()
	defer g.mu.Unlock()
	written := 0
	for len(p) > 0 {
		for g.frozen && !g.closed {
			g.cond.Wait()
		}
		if g.closed {
			return written, io.ErrClosedPipe
		}
		n := len(p)
		if g.bodyLeft > 0 {
			if uint32(n) > g.bodyLeft {
				n = int(g.bodyLeft)
			}
			if g.stallAt > 0 && n >= g.stallAt {
				n = g.stallAt
				g.stallAt = 0
				g.frozen = true
			}
		} else {
			need := 12 - len(g.hdr)
			if n > need {
				n = need
			}
		}
		if _, err := g.inner.Write(p[:n]); err != nil {
			return written, err
		}
		if g.bodyLeft > 0 {
			g.bodyLeft -= uint32(n)
		} else {
			g.hdr = append(g.hdr, p[:n]...)
			if len(g.hdr) == 12 {
				if g.hdr[1] == 0 { // data frame: its payload follows
					g.bodyLeft = binary.BigEndian.Uint32(g.hdr[8:12])
				}
				g.hdr = g.hdr[:0]
			}
		}
		written += n
		p = p[n:]
	}
	g.cond.Broadcast()
	return written, nil
}

// inject writes one raw frame header at the next frame boundary.
func (g *gate) inject(typ uint8, flags uint16, id uint32, length uint32) error {
	g.mu.Lock()
	defer g.mu.Unlock()
	// Callers hold no frame open: Write always finishes a frame before
	// returning, except a header and its payload, which come in two calls.
	for (g.bodyLeft > 0 || len(g.hdr) > 0) && !g.closed {
		g.cond.Wait()
	}
	h := make([]byte, 12)
	h[1] = typ
	binary.BigEndian.PutUint16(h[2:4], flags)
	binary.BigEndian.PutUint32(h[4:8], id)
	binary.BigEndian.PutUint32(h[8:12], length)
	_, err := g.inner.Write(h)
	return err
}

// stallNextData lets only half of the next data frame's payload out, then
// freezes every later write.
func (g *gate) stallNextData(half int) {
	g.mu.Lock()
	g.stallAt = half
	g.mu.Unlock()
}

// vanish stops all traffic in both directions without closing anything.
func (g *gate) vanish() {
	g.mu.Lock()
	g.frozen = true
	g.mute = true
	g.mu.Unlock()
}

func (g *gate) Close() error {
	g.mu.Lock()
	g.closed = true
	g.cond.Broadcast()
	g.mu.Unlock()
	return g.inner.Close()
}
