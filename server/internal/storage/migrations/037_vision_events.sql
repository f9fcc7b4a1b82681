-- +goose Up
CREATE TABLE vision_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL,
    camera_ids TEXT NOT NULL DEFAULT '[]',
    anchor_camera_id TEXT NOT NULL DEFAULT '',
    severity INTEGER NOT NULL DEFAULT 0,
    danger INTEGER NOT NULL DEFAULT 0,
    category TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    verdict TEXT NOT NULL DEFAULT '{}',
    node_id TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_vision_events_time ON vision_events(created_at DESC);
CREATE INDEX idx_vision_events_anchor_time ON vision_events(anchor_camera_id, created_at DESC);

-- +goose Down
DROP TABLE vision_events;
