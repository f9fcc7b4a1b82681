-- +goose Up
CREATE TABLE detection_scenarios (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    primitive_key TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'present' CHECK (mode IN ('present', 'absent')),
    severity INTEGER NOT NULL DEFAULT 5,
    schedule TEXT NOT NULL DEFAULT '',
    camera_ids TEXT NOT NULL DEFAULT '[]',
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- +goose Down
DROP TABLE detection_scenarios;
