-- +goose Up
CREATE TABLE vision_configs (
    camera_id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 1,
    instruction TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- +goose Down
DROP TABLE vision_configs;
