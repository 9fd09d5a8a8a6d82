package main

import (
	"encoding/json"
	"reflect"
	"testing"
)

// Records the agent writes must decode and re-encode to the same bytes:
// key order and omission rules match. Records the hub writes are checked
// against their exact text.
func TestRecordsRoundTripExactly(t *testing.T) {
	cases := []struct {
		name string
		into any
		text string
	}{
		{"register without GPU and models", &RegisterPayload{},
			`{"node_id":"n1","agent_version":"0.1.0","protocol_version":22,"os":{"platform":"linux","version":"12","arch":"amd64"},"hardware":{"cpu":{"model":"x","cores":8},"ram_mb":16384,"gpus":null,"disk_free_mb":1000},"models":[],"capacity":{"vram_total_mb":0,"vram_reserved_mb":0,"max_loaded_models":1},"limits":{"max_concurrency":4,"max_queue":0}}`},
		{"register with rollback and full model", &RegisterPayload{},
			`{"node_id":"n1","agent_version":"0.1.0","protocol_version":22,"os":{"platform":"darwin","version":"14.1","arch":"arm64"},"hardware":{"cpu":{"model":"M2","cores":8},"ram_mb":16384,"gpus":[{"vendor":"apple","model":"M2","vram_mb":12000,"api":"metal"}],"gpus_unsupported":[{"vendor":"x","model":"y","vram_mb":1,"api":""}],"gpu_detect_error":"e","disk_free_mb":5,"disk_total_mb":9,"disk_type":"ssd","disk_read_mbps":100,"disk_write_mbps":90},"models":[{"id":"m","engine":"builtin","type":"chat","ctx":4096,"quant":"Q4","vram_required_mb":3000,"max_concurrency":2,"load_time_ms_est":100,"features":["tools"],"loaded":true,"resident":true,"size_mb":2000}],"capacity":{"vram_total_mb":1,"vram_reserved_mb":2,"max_loaded_models":3,"auto_download_mb":4,"disk_budget_mb":5,"provisionable":true},"limits":{"max_concurrency":1,"max_queue":0},"last_rollback":{"from":"1.1","to":"1.0","reason":"bundle update did not take","ts":5}}`},
		{"heartbeat with empty loaded", &HeartbeatPayload{},
			`{"node_id":"n1","inflight":2,"queue":0,"cpu":0,"vram_free_mb":0,"loaded":[]}`},
		{"heartbeat full", &HeartbeatPayload{},
			`{"node_id":"n1","inflight":0,"queue":0,"cpu":0,"vram_free_mb":100,"disk_free_mb":9000000000,"loaded":["a"],"resident":["a"],"models":[{"id":"a","engine":"echo","type":"chat"}],"provisioning":[{"model":"b","phase":"downloading","done_mb":1,"total_mb":2}],"reason":"idle","agent_version":"0.1.0"}`},
		{"error trailer", &Trailer{}, `{"request_id":"r1","error":{"code":"invalid_request","message":"missing chat request"}}`},
		{"trailer with tool calls", &Trailer{}, `{"request_id":"r1","finish_reason":"tool_calls","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}`},
		{"chat request with temperature 0", &ChatRequest{}, `{"model":"m","messages":[{"role":"user","content":"<b>&amp;</b>"}],"temperature":0,"seed":0,"n":1}`},
		{"chat request, temperature absent", &ChatRequest{}, `{"model":"m","messages":[{"role":"tool","content":[{"type":"text","text":"x"}],"tool_call_id":"c"}],"stream":true,"stream_options":{"include_usage":true},"max_tokens":5,"stop":["\n"],"tools":[],"tool_choice":"auto","user":"u"}`},
		{"image request with seed 0", &ImageRequest{}, `{"model":"sd","prompt":"cat","n":1,"size":"512x512","seed":0,"steps":4}`},
		{"embeddings response", &EmbeddingsResponse{}, `{"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,-1.25,3]}],"model":"e","usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}}`},
		{"enroll request", &EnrollRequest{}, `{"enrollment_token":"t","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","agent_version":"v","os":{"platform":"","version":"","arch":""},"hardware":{"cpu":{"model":"","cores":0},"ram_mb":0,"gpus":null,"disk_free_mb":0}}`},
		{"device token pending", &DeviceTokenResponse{}, `{"status":"pending"}`},
		{"register ack, hub defaults", &RegisterAckPayload{}, `{"accepted":true,"heartbeat_ms":0}`},
		{"register ack, all keys", &RegisterAckPayload{}, `{"accepted":false,"reason":"r","heartbeat_ms":2500,"config_overrides":{"k":"v"},"config":{"enabled":true,"run_on_battery":false,"paused_until":1700000100},"credential":"c2"}`},
		{"empty heartbeat ack", &HeartbeatAckPayload{}, `{}`},
		{"heartbeat ack, all keys", &HeartbeatAckPayload{}, `{"desired":[{"id":"m","download_ref":"http://x/m.gguf","size_mb":1,"projector_ref":"http://x/p","projector_size_mb":2,"type":"chat","pooling":"mean"}],"config":{"enabled":false,"run_on_battery":true,"disk_preset":"minimal","engine_mode":"x","serving_profile":"consumer","max_loaded_models":2},"update":{"target_version":"v0.13.2","allow_downgrade":true}}`},
		{"catalog", &NodeCatalog{}, `{"data":[{"local_id":"a","canonical_id":"","display_name":"a","valid":false,"loaded":true}],"offered":[{"canonical_id":"c","display_name":"C","min_vram_mb":0,"size_mb":0}]}`},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if err := json.Unmarshal([]byte(c.text), c.into); err != nil {
				t.Fatal(err)
			}
			got, err := marshalJSON(c.into)
			if err != nil {
				t.Fatal(err)
			}
			if string(got) != c.text {
				t.Fatalf("re-encoded\n%s\nwant\n%s", got, c.text)
			}
		})
	}
}

func TestAbsentNumbersStayAbsent(t *testing.T) {
	var withZero, absent ChatRequest
	_ = json.Unmarshal([]byte(`{"model":"m","messages":[],"temperature":0}`), &withZero)
	_ = json.Unmarshal([]byte(`{"model":"m","messages":[]}`), &absent)
	if withZero.Temperature == nil || *withZero.Temperature != 0 {
		t.Fatalf("temperature 0 lost: %v", withZero.Temperature)
	}
	if absent.Temperature != nil || absent.TopP != nil || absent.Seed != nil || absent.N != nil {
		t.Fatalf("absent numbers became present: %+v", absent)
	}
	// Unknown keys are ignored, missing ones stay empty.
	var hb HeartbeatPayload
	if err := json.Unmarshal([]byte(`{"node_id":"n","future":{"x":1}}`), &hb); err != nil {
		t.Fatal(err)
	}
	if !reflect.DeepEqual(hb, HeartbeatPayload{NodeID: "n"}) {
		t.Fatalf("got %+v", hb)
	}
}
