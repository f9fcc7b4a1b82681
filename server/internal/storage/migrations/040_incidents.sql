-- +goose Up
CREATE TABLE incidents (
    id TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT '',
    severity INTEGER NOT NULL DEFAULT 0,
    level TEXT NOT NULL DEFAULT 'info',
    title TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    camera_id TEXT NOT NULL DEFAULT '',
    camera_ids TEXT NOT NULL DEFAULT '[]',
    zone TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'open',
    acked_by TEXT NOT NULL DEFAULT '',
    acked_at TEXT NOT NULL DEFAULT '',
    resolved_by TEXT NOT NULL DEFAULT '',
    resolved_at TEXT NOT NULL DEFAULT '',
    resolution TEXT NOT NULL DEFAULT '',
    event_time TEXT NOT NULL,
    media TEXT NOT NULL DEFAULT '{}',
    dedup_key TEXT NOT NULL DEFAULT '',
    ref_type TEXT NOT NULL DEFAULT '',
    ref_id TEXT NOT NULL DEFAULT '',
    origin_node TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_incidents_created ON incidents(created_at DESC);
CREATE INDEX idx_incidents_camera ON incidents(camera_id, created_at DESC);
CREATE INDEX idx_incidents_dedup ON incidents(dedup_key, status);

-- +goose Down
DROP TABLE incidents;
