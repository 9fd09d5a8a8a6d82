package main

import (
	"fmt"
	"io"
	"net/http"
	"strings"
	"sync"
	"testing"
	"time"
)

// BenchmarkConcurrentStreamedChats sends 1000 streamed chats at once
// through the OpenAI front to one node that answers each with 20 pieces,
// and checks that every answer arrives whole.
func BenchmarkConcurrentStreamedChats(b *testing.B) {
	th := newTestHub(b)
	n := connectedNode(th)
	const pieces = 20
	n.serveJobs(func(d Dispatch) [][]byte {
		out := make([][]byte, 0, pieces+1)
		for i := 0; i < pieces; i++ {
			out = append(out, encodeFrame(kindData, []byte(fmt.Sprintf("p%d ", i))))
		}
		return append(out, trailerFrame(Trailer{RequestID: d.RequestID, FinishReason: "stop"}))
	})
	client := &http.Client{Transport: &http.Transport{MaxIdleConnsPerHost: 1000, MaxConnsPerHost: 0}}
	want := ""
	for i := 0; i < pieces; i++ {
		want += fmt.Sprintf(`"content":"p%d "`, i)
	}
	const concurrent = 1000
	b.ResetTimer()
	start := time.Now()
	for it := 0; it < b.N; it++ {
		var wg sync.WaitGroup
		errs := make(chan error, concurrent)
		for i := 0; i < concurrent; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				resp, err := client.Post(th.srv.URL+"/v1/chat/completions", "application/json",
					strings.NewReader(`{"model":"echo","messages":[{"role":"user","content":"hi"}],"stream":true}`))
				if err != nil {
					errs <- err
					return
				}
				body, _ := io.ReadAll(resp.Body)
				resp.Body.Close()
				var got strings.Builder
				for _, line := range strings.Split(string(body), "\n") {
					if i := strings.Index(line, `"content":"p`); i >= 0 {
						got.WriteString(line[i : i+strings.Index(line[i+11:], `"`)+12])
					}
				}
				if got.String() != want || !strings.HasSuffix(string(body), "data: [DONE]\n\n") {
					errs <- fmt.Errorf("answer incomplete or reordered: %q", body)
				}
			}()
		}
		wg.Wait()
		close(errs)
		for err := range errs {
			b.Fatal(err)
		}
	}
	el := time.Since(start)
	b.ReportMetric(float64(b.N*concurrent)/el.Seconds(), "jobs/s")
}
