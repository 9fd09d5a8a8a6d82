package main

// Records exchanged with nodes. Field order is the key order on the wire;
// "omitempty" marks keys left out when empty. Numbers that must survive as 0
// but may also be absent are pointers.

import "encoding/json"

type OS struct {
	Platform string `json:"platform"`
	Version  string `json:"version"`
	Arch     string `json:"arch"`
}

type CPU struct {
	Model string `json:"model"`
	Cores int64  `json:"cores"`
}

type GPU struct {
	Vendor string `json:"vendor"`
	Model  string `json:"model"`
	VRAMMB int64  `json:"vram_mb"`
	API    string `json:"api"`
}

type Hardware struct {
	CPU             CPU    `json:"cpu"`
	RAMMB           int64  `json:"ram_mb"`
	GPUs            []GPU  `json:"gpus"`
	GPUsUnsupported []GPU  `json:"gpus_unsupported,omitempty"`
	GPUDetectError  string `json:"gpu_detect_error,omitempty"`
	DiskFreeMB      int64  `json:"disk_free_mb"`
	DiskTotalMB     int64  `json:"disk_total_mb,omitempty"`
	DiskType        string `json:"disk_type,omitempty"`
	DiskReadMBps    int64  `json:"disk_read_mbps,omitempty"`
	DiskWriteMBps   int64  `json:"disk_write_mbps,omitempty"`
}

type Model struct {
	ID             string   `json:"id"`
	Engine         string   `json:"engine"`
	Type           string   `json:"type"`
	Ctx            int64    `json:"ctx,omitempty"`
	Dim            int64    `json:"dim,omitempty"`
	Quant          string   `json:"quant,omitempty"`
	VRAMRequiredMB int64    `json:"vram_required_mb,omitempty"`
	MaxConcurrency int64    `json:"max_concurrency,omitempty"`
	LoadTimeMSEst  int64    `json:"load_time_ms_est,omitempty"`
	Features       []string `json:"features,omitempty"`
	BillingClass   string   `json:"billing_class,omitempty"`
	Loaded         bool     `json:"loaded,omitempty"`
	Resident       bool     `json:"resident,omitempty"`
	SizeMB         int64    `json:"size_mb,omitempty"`
}

type Capacity struct {
	VRAMTotalMB     int64 `json:"vram_total_mb"`
	VRAMReservedMB  int64 `json:"vram_reserved_mb"`
	MaxLoadedModels int64 `json:"max_loaded_models"`
	AutoDownloadMB  int64 `json:"auto_download_mb,omitempty"`
	DiskBudgetMB    int64 `json:"disk_budget_mb,omitempty"`
	Provisionable   bool  `json:"provisionable,omitempty"`
}

type Limits struct {
	MaxConcurrency int64 `json:"max_concurrency"`
	MaxQueue       int64 `json:"max_queue"`
}

type ProvStatus struct {
	Model   string `json:"model"`
	Phase   string `json:"phase"`
	DoneMB  int64  `json:"done_mb,omitempty"`
	TotalMB int64  `json:"total_mb,omitempty"`
}

type RollbackInfo struct {
	From   string `json:"from"`
	To     string `json:"to"`
	Reason string `json:"reason,omitempty"`
	TS     int64  `json:"ts,omitempty"`
}

type RegisterPayload struct {
	NodeID          string        `json:"node_id"`
	AgentVersion    string        `json:"agent_version"`
	ProtocolVersion int64         `json:"protocol_version"`
	OS              OS            `json:"os"`
	Hardware        Hardware      `json:"hardware"`
	Models          []Model       `json:"models"`
	Capacity        Capacity      `json:"capacity"`
	Limits          Limits        `json:"limits"`
	RegionHint      string        `json:"region_hint,omitempty"`
	LastRollback    *RollbackInfo `json:"last_rollback,omitempty"`
}

type NodeConfig struct {
	Enabled         bool   `json:"enabled"`
	RunOnBattery    bool   `json:"run_on_battery"`
	DiskPreset      string `json:"disk_preset,omitempty"`
	PausedUntil     int64  `json:"paused_until,omitempty"`
	EngineMode      string `json:"engine_mode,omitempty"`
	ServingProfile  string `json:"serving_profile,omitempty"`
	MaxLoadedModels int64  `json:"max_loaded_models,omitempty"`
}

type RegisterAckPayload struct {
	Accepted        bool              `json:"accepted"`
	Reason          string            `json:"reason,omitempty"`
	HeartbeatMS     int64             `json:"heartbeat_ms"`
	ConfigOverrides map[string]string `json:"config_overrides,omitempty"`
	Config          *NodeConfig       `json:"config,omitempty"`
	Credential      string            `json:"credential,omitempty"`
}

type HeartbeatPayload struct {
	NodeID       string       `json:"node_id"`
	Inflight     int64        `json:"inflight"`
	Queue        int64        `json:"queue"`
	CPU          float64      `json:"cpu"`
	VRAMFreeMB   int64        `json:"vram_free_mb"`
	DiskFreeMB   int64        `json:"disk_free_mb,omitempty"`
	Loaded       []string     `json:"loaded"`
	Resident     []string     `json:"resident,omitempty"`
	Models       []Model      `json:"models,omitempty"`
	Provisioning []ProvStatus `json:"provisioning,omitempty"`
	Reason       string       `json:"reason,omitempty"`
	AgentVersion string       `json:"agent_version,omitempty"`
}

type DesiredModel struct {
	ID              string `json:"id"`
	DownloadRef     string `json:"download_ref,omitempty"`
	SizeMB          int64  `json:"size_mb,omitempty"`
	ProjectorRef    string `json:"projector_ref,omitempty"`
	ProjectorSizeMB int64  `json:"projector_size_mb,omitempty"`
	Type            string `json:"type,omitempty"`
	Pooling         string `json:"pooling,omitempty"`
}

type UpdateDirective struct {
	TargetVersion  string `json:"target_version"`
	AllowDowngrade bool   `json:"allow_downgrade,omitempty"`
}

type HeartbeatAckPayload struct {
	Desired []DesiredModel   `json:"desired,omitempty"`
	Config  *NodeConfig      `json:"config,omitempty"`
	Update  *UpdateDirective `json:"update,omitempty"`
}

type Dispatch struct {
	RequestID  string             `json:"request_id"`
	Model      string             `json:"model"`
	Kind       string             `json:"kind"`
	Chat       *ChatRequest       `json:"chat,omitempty"`
	Embeddings *EmbeddingsRequest `json:"embeddings,omitempty"`
	Image      *ImageRequest      `json:"image,omitempty"`
}

type JobError struct {
	Code    string `json:"code"`
	Message string `json:"message"`
}

type Trailer struct {
	RequestID    string          `json:"request_id"`
	FinishReason string          `json:"finish_reason,omitempty"`
	Usage        *Usage          `json:"usage,omitempty"`
	ToolCalls    json.RawMessage `json:"tool_calls,omitempty"`
	Error        *JobError       `json:"error,omitempty"`
}

// OpenAI-shaped records.

type ChatRequest struct {
	Model               string          `json:"model"`
	Messages            []Message       `json:"messages"`
	Stream              bool            `json:"stream,omitempty"`
	StreamOptions       *StreamOptions  `json:"stream_options,omitempty"`
	MaxTokens           int64           `json:"max_tokens,omitempty"`
	MaxCompletionTokens int64           `json:"max_completion_tokens,omitempty"`
	Temperature         *float64        `json:"temperature,omitempty"`
	TopP                *float64        `json:"top_p,omitempty"`
	Stop                json.RawMessage `json:"stop,omitempty"`
	Seed                *int64          `json:"seed,omitempty"`
	N                   *int64          `json:"n,omitempty"`
	Tools               json.RawMessage `json:"tools,omitempty"`
	ToolChoice          json.RawMessage `json:"tool_choice,omitempty"`
	ResponseFormat      json.RawMessage `json:"response_format,omitempty"`
	ChatTemplateKwargs  json.RawMessage `json:"chat_template_kwargs,omitempty"`
	User                string          `json:"user,omitempty"`
}

type Message struct {
	Role             string          `json:"role"`
	Content          json.RawMessage `json:"content,omitempty"`
	Name             string          `json:"name,omitempty"`
	ToolCalls        json.RawMessage `json:"tool_calls,omitempty"`
	ToolCallID       string          `json:"tool_call_id,omitempty"`
	ReasoningContent string          `json:"reasoning_content,omitempty"`
}

type StreamOptions struct {
	IncludeUsage bool `json:"include_usage,omitempty"`
}

type Chunk struct {
	ID      string        `json:"id"`
	Object  string        `json:"object"`
	Created int64         `json:"created"`
	Model   string        `json:"model"`
	Choices []ChunkChoice `json:"choices"`
	Usage   *Usage        `json:"usage,omitempty"`
}

type ChunkChoice struct {
	Index        int64           `json:"index"`
	Delta        json.RawMessage `json:"delta"`
	FinishReason *string         `json:"finish_reason"`
}

type Usage struct {
	PromptTokens     int64 `json:"prompt_tokens"`
	CompletionTokens int64 `json:"completion_tokens"`
	TotalTokens      int64 `json:"total_tokens"`
	XEstimated       bool  `json:"x_estimated,omitempty"`
}

type EmbeddingsRequest struct {
	Model string          `json:"model"`
	Input json.RawMessage `json:"input"`
	User  string          `json:"user,omitempty"`
}

type EmbeddingsResponse struct {
	Object string      `json:"object"`
	Data   []Embedding `json:"data"`
	Model  string      `json:"model"`
	Usage  Usage       `json:"usage"`
}

type Embedding struct {
	Object    string    `json:"object"`
	Index     int64     `json:"index"`
	Embedding []float32 `json:"embedding"`
}

type ImageRequest struct {
	Model          string `json:"model"`
	Prompt         string `json:"prompt"`
	N              int64  `json:"n,omitempty"`
	Size           string `json:"size,omitempty"`
	ResponseFormat string `json:"response_format,omitempty"`
	NegativePrompt string `json:"negative_prompt,omitempty"`
	Seed           *int64 `json:"seed,omitempty"`
	Steps          int64  `json:"steps,omitempty"`
	User           string `json:"user,omitempty"`
}

type ModelCard struct {
	ID            string   `json:"id"`
	Object        string   `json:"object"`
	Created       int64    `json:"created"`
	OwnedBy       string   `json:"owned_by"`
	Features      []string `json:"features,omitempty"`
	ContextLength int64    `json:"context_length,omitempty"`
	Tier          string   `json:"tier,omitempty"`
	Ready         bool     `json:"ready"`
}

// Enrollment bodies.

type EnrollRequest struct {
	EnrollmentToken string   `json:"enrollment_token"`
	PublicKey       string   `json:"public_key"`
	AgentVersion    string   `json:"agent_version"`
	OS              OS       `json:"os"`
	Hardware        Hardware `json:"hardware"`
}

type EnrollResponse struct {
	NodeID      string `json:"node_id"`
	Credential  string `json:"credential"`
	HeartbeatMS int64  `json:"heartbeat_ms"`
}

type DeviceCodeRequest struct {
	PublicKey    string   `json:"public_key"`
	AgentVersion string   `json:"agent_version"`
	OS           OS       `json:"os"`
	Hardware     Hardware `json:"hardware"`
}

type DeviceCodeResponse struct {
	DeviceCode              string `json:"device_code"`
	UserCode                string `json:"user_code"`
	VerificationURI         string `json:"verification_uri"`
	VerificationURIComplete string `json:"verification_uri_complete"`
	IntervalSeconds         int64  `json:"interval_seconds"`
	ExpiresInSeconds        int64  `json:"expires_in_seconds"`
}

type DeviceTokenRequest struct {
	DeviceCode string `json:"device_code"`
}

type DeviceTokenResponse struct {
	Status      string `json:"status"`
	NodeID      string `json:"node_id,omitempty"`
	Credential  string `json:"credential,omitempty"`
	HeartbeatMS int64  `json:"heartbeat_ms,omitempty"`
}

// Answers of the catalog and account calls, relayed unchanged by the agent's
// local control API.

type NodeCatalog struct {
	Data    []ModelView    `json:"data"`
	Offered []OfferedModel `json:"offered"`
}

type ModelView struct {
	LocalID     string `json:"local_id"`
	CanonicalID string `json:"canonical_id"`
	DisplayName string `json:"display_name"`
	Valid       bool   `json:"valid"`
	Loaded      bool   `json:"loaded"`
}

type OfferedModel struct {
	CanonicalID string `json:"canonical_id"`
	DisplayName string `json:"display_name"`
	Family      string `json:"family,omitempty"`
	MinVRAMMB   int64  `json:"min_vram_mb"`
	SizeMB      int64  `json:"size_mb"`
}

type AccountInfo struct {
	NodeID            string `json:"node_id"`
	Currency          string `json:"currency"`
	EarnedTodayMicros int64  `json:"earned_today_micros"`
	EarnedTotalMicros int64  `json:"earned_total_micros"`
}
