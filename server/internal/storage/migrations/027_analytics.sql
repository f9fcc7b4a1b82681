-- +goose Up
CREATE TABLE analytics_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    address TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE analytics_configs (
    camera_id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES analytics_servers(id) ON DELETE CASCADE,
    config TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE analytics_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    camera_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    data TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- +goose Down
DROP TABLE analytics_events;
DROP TABLE analytics_configs;
DROP TABLE analytics_servers;
