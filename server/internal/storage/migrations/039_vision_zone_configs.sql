-- +goose Up
CREATE TABLE vision_zone_configs (
    group_id TEXT PRIMARY KEY REFERENCES camera_groups(id) ON DELETE CASCADE,
    enabled INTEGER NOT NULL DEFAULT 1,
    instruction TEXT NOT NULL DEFAULT '',
    fps INTEGER NOT NULL DEFAULT 1,
    frames INTEGER NOT NULL DEFAULT 5,
    max_edge INTEGER NOT NULL DEFAULT 512,
    interval_sec INTEGER NOT NULL DEFAULT 15,
    severity_threshold INTEGER NOT NULL DEFAULT 5,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- +goose Down
DROP TABLE vision_zone_configs;
