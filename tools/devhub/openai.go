package main

// The OpenAI-compatible front: each request becomes one job on a connected
// node; streamed chat answers are relayed as server-sent events built from
// the node's data and reasoning frames and its trailer.

import (
	"bytes"
	"context"
	"encoding/base64"
	"encoding/json"
	"errors"
	"net/http"
	"sort"
	"strconv"
	"sync"
	"time"
)

type apiError struct {
	Message string `json:"message"`
	Type    string `json:"type"`
	Code    string `json:"code,omitempty"`
}

func writeAPIError(w http.ResponseWriter, status int, code, msg string) {
	typ := "server_error"
	if status >= 400 && status < 500 {
		typ = "invalid_request_error"
	}
	writeJSON(w, status, map[string]apiError{"error": {Message: msg, Type: typ, Code: code}})
}

// jobErrorStatus maps a node's job error code to an HTTP status.
func jobErrorStatus(code string) int {
	switch code {
	case "invalid_request", "unsupported_content":
		return http.StatusBadRequest
	case "not_ready":
		return http.StatusServiceUnavailable
	}
	return http.StatusBadGateway
}

// result is what a job produced, gathered for a non-streamed answer.
type result struct {
	mu        sync.Mutex
	data      bytes.Buffer
	reasoning bytes.Buffer
}

func (res *result) sink(kind byte, payload []byte) error {
	res.mu.Lock()
	defer res.mu.Unlock()
	switch kind {
	case kindData:
		res.data.Write(payload)
	case kindReasoning:
		res.reasoning.Write(payload)
	}
	return nil
}

// readAPIRequest decodes the JSON body of a POST into req; it answers the
// request itself and reports false when the method or the body is wrong.
func readAPIRequest(w http.ResponseWriter, r *http.Request, req any) bool {
	if r.Method != http.MethodPost {
		writeAPIError(w, http.StatusMethodNotAllowed, "", "method not allowed")
		return false
	}
	if err := readJSON(r, req); err != nil {
		writeAPIError(w, http.StatusBadRequest, "invalid_json", err.Error())
		return false
	}
	return true
}

// dispatchFromAPI starts a job for an API request and answers the request
// itself when no job could be started.
func (h *Hub) dispatchFromAPI(w http.ResponseWriter, r *http.Request, d *Dispatch) *Job {
	j, err := h.startJob(jobSpec{NodeID: r.Header.Get("X-Devhub-Node"), Dispatch: d, Source: "openai"})
	if err != nil {
		status := http.StatusBadGateway
		if j == nil {
			status = http.StatusServiceUnavailable
		}
		writeAPIError(w, status, "no_node", err.Error())
		return nil
	}
	return j
}

// waitJob runs the job and waits for its trailer or its end.
func (h *Hub) waitJob(ctx context.Context, j *Job, sink frameSink) (*Trailer, bool) {
	go h.runJob(ctx, j, sink)
	select {
	case <-j.trailerSeen:
	case <-j.done:
	case <-ctx.Done():
	}
	j.mu.Lock()
	defer j.mu.Unlock()
	select {
	case <-j.trailerSeen:
		return j.trailer, true
	default:
		return nil, false
	}
}

// collectJob runs the job to its end and gathers what it produced for a
// non-streamed answer. When the job failed it answers the request itself and
// returns a nil result.
func (h *Hub) collectJob(ctx context.Context, w http.ResponseWriter, j *Job) (*result, *Trailer) {
	res := &result{}
	t, got := h.waitJob(ctx, j, res.sink)
	if failFromTrailer(w, j, t, got) {
		return nil, nil
	}
	return res, t
}

// failFromTrailer answers a failed job; it reports whether it did.
func failFromTrailer(w http.ResponseWriter, j *Job, t *Trailer, got bool) bool {
	if !got {
		j.mu.Lock()
		msg := "node ended the job without a result (" + j.State + ")"
		if j.Error != "" {
			msg += ": " + j.Error
		}
		j.mu.Unlock()
		writeAPIError(w, http.StatusBadGateway, "no_result", msg)
		return true
	}
	if t == nil {
		writeAPIError(w, http.StatusBadGateway, "bad_trailer", "node sent an undecodable trailer")
		return true
	}
	if t.Error != nil {
		writeAPIError(w, jobErrorStatus(t.Error.Code), t.Error.Code, t.Error.Message)
		return true
	}
	return false
}

func (h *Hub) handleChat(w http.ResponseWriter, r *http.Request) {
	var req ChatRequest
	if !readAPIRequest(w, r, &req) {
		return
	}
	if req.Model == "" || len(req.Messages) == 0 {
		writeAPIError(w, http.StatusBadRequest, "invalid_request", "model and messages are required")
		return
	}
	ctx, cancel := context.WithTimeout(r.Context(), h.opts.JobTimeout)
	defer cancel()
	d := &Dispatch{RequestID: "chatcmpl-" + randomHex(12), Model: req.Model, Kind: "chat", Chat: &req}
	j := h.dispatchFromAPI(w, r, d)
	if j == nil {
		return
	}
	if req.Stream {
		h.streamChat(ctx, w, j, &req)
		return
	}
	res, t := h.collectJob(ctx, w, j)
	if res == nil {
		return
	}
	res.mu.Lock()
	defer res.mu.Unlock()
	msg := map[string]any{"role": "assistant"}
	if res.data.Len() > 0 || len(t.ToolCalls) == 0 {
		msg["content"] = res.data.String()
	} else {
		msg["content"] = nil
	}
	if res.reasoning.Len() > 0 {
		msg["reasoning_content"] = res.reasoning.String()
	}
	if len(t.ToolCalls) > 0 {
		msg["tool_calls"] = t.ToolCalls
	}
	usage := Usage{}
	if t.Usage != nil {
		usage = *t.Usage
	}
	writeJSON(w, http.StatusOK, map[string]any{
		"id": j.RequestID, "object": "chat.completion", "created": time.Now().Unix(), "model": req.Model,
		"choices": []any{map[string]any{"index": 0, "message": msg, "finish_reason": t.FinishReason}},
		"usage":   usage,
	})
}

// sse writes server-sent events; the reading task and the handler share it.
type sse struct {
	mu     sync.Mutex
	w      http.ResponseWriter
	fl     http.Flusher
	closed bool
}

func (s *sse) send(line []byte) error {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.closed {
		return errors.New("response finished")
	}
	if _, err := s.w.Write(line); err != nil {
		return err
	}
	if s.fl != nil {
		s.fl.Flush()
	}
	return nil
}

func (s *sse) event(v any) error {
	b, err := marshalJSON(v)
	if err != nil {
		return err
	}
	return s.send(append(append([]byte("data: "), b...), '\n', '\n'))
}

func (s *sse) finish() {
	s.mu.Lock()
	s.closed = true
	s.mu.Unlock()
}

type contentDelta struct {
	Content string `json:"content"`
}

type reasoningDelta struct {
	ReasoningContent string `json:"reasoning_content"`
}

// indexedToolCalls turns the trailer's assembled tool calls into a stream
// delta, which numbers each call; the calls' own keys keep their order.
func indexedToolCalls(raw json.RawMessage) json.RawMessage {
	var calls []json.RawMessage
	if err := json.Unmarshal(raw, &calls); err != nil {
		return raw
	}
	var out bytes.Buffer
	out.WriteByte('[')
	for i, c := range calls {
		if i > 0 {
			out.WriteByte(',')
		}
		var keys map[string]json.RawMessage
		c = bytes.TrimSpace(c)
		if json.Unmarshal(c, &keys) != nil || keys["index"] != nil {
			out.Write(c)
			continue
		}
		out.WriteString(`{"index":` + strconv.Itoa(i))
		if len(keys) > 0 {
			out.WriteByte(',')
		}
		out.Write(c[1:])
	}
	out.WriteByte(']')
	return out.Bytes()
}

func (h *Hub) streamChat(ctx context.Context, w http.ResponseWriter, j *Job, req *ChatRequest) {
	w.Header().Set("Content-Type", "text/event-stream")
	w.Header().Set("Cache-Control", "no-cache")
	w.WriteHeader(http.StatusOK)
	fl, _ := w.(http.Flusher)
	s := &sse{w: w, fl: fl}
	created := time.Now().Unix()
	chunk := func(delta any, finish *string) Chunk {
		return Chunk{ID: j.RequestID, Object: "chat.completion.chunk", Created: created, Model: req.Model,
			Choices: []ChunkChoice{{Index: 0, Delta: mustJSON(delta), FinishReason: finish}}}
	}
	_ = s.event(chunk(map[string]string{"role": "assistant", "content": ""}, nil))
	sink := func(kind byte, payload []byte) error {
		switch kind {
		case kindData:
			return s.event(chunk(contentDelta{string(payload)}, nil))
		case kindReasoning:
			return s.event(chunk(reasoningDelta{string(payload)}, nil))
		case kindKeepalive:
			return s.send([]byte(": keepalive\n\n"))
		}
		return nil
	}
	t, got := h.waitJob(ctx, j, sink)
	s.finish()
	if ctx.Err() != nil {
		return // the client is gone or the job timed out; the stream was reset
	}
	// Past the trailer or the job's end the reading task writes no more;
	// the handler alone writes from here on.
	s.mu.Lock()
	s.closed = false
	s.mu.Unlock()
	switch {
	case !got || t == nil || t.Error != nil:
		e := apiError{Message: "node ended the job without a result", Type: "server_error", Code: "no_result"}
		if t != nil && t.Error != nil {
			e.Code, e.Message = t.Error.Code, t.Error.Message
		}
		_ = s.event(map[string]apiError{"error": e})
	default:
		if len(t.ToolCalls) > 0 {
			_ = s.event(chunk(map[string]json.RawMessage{"tool_calls": indexedToolCalls(t.ToolCalls)}, nil))
		}
		finish := t.FinishReason
		_ = s.event(chunk(struct{}{}, &finish))
		if req.StreamOptions != nil && req.StreamOptions.IncludeUsage {
			u := Usage{}
			if t.Usage != nil {
				u = *t.Usage
			}
			_ = s.event(Chunk{ID: j.RequestID, Object: "chat.completion.chunk", Created: created, Model: req.Model, Choices: []ChunkChoice{}, Usage: &u})
		}
	}
	_ = s.send([]byte("data: [DONE]\n\n"))
}

func (h *Hub) handleEmbeddings(w http.ResponseWriter, r *http.Request) {
	var req EmbeddingsRequest
	if !readAPIRequest(w, r, &req) {
		return
	}
	if req.Model == "" || len(req.Input) == 0 {
		writeAPIError(w, http.StatusBadRequest, "invalid_request", "model and input are required")
		return
	}
	ctx, cancel := context.WithTimeout(r.Context(), h.opts.JobTimeout)
	defer cancel()
	j := h.dispatchFromAPI(w, r, &Dispatch{RequestID: "emb-" + randomHex(12), Model: req.Model, Kind: "embeddings", Embeddings: &req})
	if j == nil {
		return
	}
	res, _ := h.collectJob(ctx, w, j)
	if res == nil {
		return
	}
	res.mu.Lock()
	defer res.mu.Unlock()
	// The node's data frames joined in order are the whole response (one
	// frame when it fits, consecutive pieces of at most 64 KiB when it does
	// not); relay it as is.
	w.Header().Set("Content-Type", "application/json")
	_, _ = w.Write(res.data.Bytes())
}

func (h *Hub) handleImages(w http.ResponseWriter, r *http.Request) {
	var req ImageRequest
	if !readAPIRequest(w, r, &req) {
		return
	}
	if req.Model == "" || req.Prompt == "" {
		writeAPIError(w, http.StatusBadRequest, "invalid_request", "model and prompt are required")
		return
	}
	ctx, cancel := context.WithTimeout(r.Context(), h.opts.JobTimeout)
	defer cancel()
	j := h.dispatchFromAPI(w, r, &Dispatch{RequestID: "img-" + randomHex(12), Model: req.Model, Kind: "images", Image: &req})
	if j == nil {
		return
	}
	res, _ := h.collectJob(ctx, w, j)
	if res == nil {
		return
	}
	res.mu.Lock()
	defer res.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]any{
		"created": time.Now().Unix(),
		"data":    []any{map[string]string{"b64_json": base64.StdEncoding.EncodeToString(res.data.Bytes())}},
	})
}

// handleModels lists the models loaded on connected nodes.
func (h *Hub) handleModels(w http.ResponseWriter, r *http.Request) {
	h.mu.Lock()
	seen := map[string]*ModelCard{}
	for _, n := range h.nodes {
		if n.conn == nil || !n.conn.isRegistered() {
			continue
		}
		for _, m := range n.lastModels {
			c := seen[m.ID]
			if c == nil {
				c = &ModelCard{ID: m.ID, Object: "model", Created: h.startedAt.Unix(), OwnedBy: "devhub", Features: m.Features, ContextLength: m.Ctx}
				seen[m.ID] = c
			}
			if nodeHasLoaded(n, m.ID) {
				c.Ready = true
			}
		}
	}
	h.mu.Unlock()
	cards := make([]ModelCard, 0, len(seen))
	for _, c := range seen {
		cards = append(cards, *c)
	}
	sort.Slice(cards, func(i, j int) bool { return cards[i].ID < cards[j].ID })
	writeJSON(w, http.StatusOK, map[string]any{"object": "list", "data": cards})
}
